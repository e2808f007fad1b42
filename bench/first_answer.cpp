// Start of the backend program to its first answer (GET /api/record), with
// an empty data folder and with 501 stored sessions, each the median of a
// few starts. Usage: build/bench/bench_first_answer [starts] [lines per session]
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "server_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from the program's start to its first answer; -1 when it
// ended or did not answer within a minute.
double first_answer_ms(const std::filesystem::path& data) {
  const int port = velatone::testing::free_port();
  const auto start = Clock::now();
  const pid_t pid = velatone::bench::start_server_only(VELATONE_BACKEND_PROGRAM, data, port);
  if (pid < 0) return -1;
  double ms = -1;
  while (Clock::now() - start < std::chrono::minutes(1)) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(0, 200000);
    if (auto r = c.Get("/api/record"); r && r->status == 200) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ms;
}

double median_of(int starts, const std::filesystem::path& data) {
  std::vector<double> ms;
  for (int i = 0; i < starts; ++i) ms.push_back(first_answer_ms(data));
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int lines = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1500;
  velatone::testing::TempDir empty, full;
  velatone::bench::write_sessions(full.path(), 501, lines);
  std::printf("first answer, empty data folder:  %8.1f ms (median of %d starts)\n", median_of(starts, empty.path()), starts);
  std::printf("first answer, 501 sessions:       %8.1f ms (median of %d starts, %d lines each)\n",
              median_of(starts, full.path()), starts, lines);
  return 0;
}
