// Launch of the application window to the first bridge message from the
// loaded page, and the memory of the host with its web view processes.
// Needs a display: xvfb-run -a dbus-run-session -- build/bench/bench_host_launch [runs]
// Port 5173 must be free. Uses the built backend when there is one, else the
// test stand-in.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "linux/gtk_platform.h"
#include "support/temp_dir.h"

using namespace velatone::host;
namespace fs = std::filesystem;

namespace {

// Gives 0 when the process has ended or its status has no VmRSS line, so it adds nothing to a sum.
long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Skips the rest of the line, so the next word read is again a key.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The process name stands in parentheses and may itself hold spaces or ")", so parsing starts
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid = -1;
  sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// The host and every process below it except the backend.
long host_memory_kb(int self, int backend) {
  long total = rss_kb(self);
  std::vector<int> parents = {self};
  // The list grows while it is walked, hence the index instead of iterators. With host 100, child
  // 120 and grandchild 130 it becomes {100, 120, 130}. The backend is never added, so its own
  // children are left out too.
  for (size_t i = 0; i < parents.size(); ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (pid == backend || parent_of(pid) != parents[i]) continue;
      total += rss_kb(pid);
      parents.push_back(pid);
    }
  }
  return total;
}

// Runs the GTK main loop on this thread, testing done() between iterations so that it sees what
// the handlers just changed. It does not report whether done() or the time limit ended it; callers
// that care must test again.
void spin(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
}

// One launch in a child process; prints "seconds kilobytes".
int one_launch() {
  velatone::testing::TempDir home;
  // The folders must be set before GTK starts and before host_folders_from_env() reads them, so
  // each launch begins with an empty profile. The temporary folder is declared first and thus
  // outlives the platform and the app.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  // The clock includes GTK's initialisation but not the start of the process itself.
  auto t0 = std::chrono::steady_clock::now();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  AppOptions o;
  o.folders = host_folders_from_env();
  o.home = home.path().string();
  fs::path real = VELATONE_BACKEND_DIR;
  o.dev_backend = fs::exists(real / kBackendExecutable) ? real : fs::path(VELATONE_STAND_IN_DIR);
  GtkPlatform platform(UserDefaults(home.path() / "defaults.ini"));
  App app(platform, o);
  platform.attach(&app);
  if (!app.launch()) return 1;
  double launched = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  spin([&] {
    const char* uri = webkit_web_view_get_uri(platform.web_view());
    return uri && std::string(uri) == kBaseUrl;
  }, 30);
  double loading = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  spin([&] { return app.page_ready(); }, 30);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Covers a timeout in either wait above; no figures are printed, which the parent counts as a
  // failed run.
  if (!app.page_ready()) return 2;
  // Let the page settle before reading memory.
  auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  spin([&] { return std::chrono::steady_clock::now() >= settle; }, 1);
  // Must come before will_terminate(), while the processes to be measured are still running.
  long kb = host_memory_kb(getpid(), app.backend_pid());
  // The order must match the fscanf in main: total seconds, kilobytes, window up, page requested.
  printf("%.3f %ld %.3f %.3f\n", seconds, kb, launched, loading);
  // Output to a pipe is buffered, so it is sent before the shutdown begins.
  fflush(stdout);
  app.will_terminate();
  NativeLog::flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--once") return one_launch();
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::vector<double> times;
  std::vector<long> memory;
  for (int i = 0; i < runs; ++i) {
    // Each run is a fresh process, so no GTK or web view state carries over; the quotes keep a
    // path with spaces whole.
    std::string cmd = std::string("'") + argv[0] + "' --once";
    FILE* p = popen(cmd.c_str(), "r");
    double s = 0;
    long kb = 0;
    double launched = 0, loading = 0;
    if (!p || fscanf(p, "%lf %ld %lf %lf", &s, &kb, &launched, &loading) != 4) {
      fprintf(stderr, "run %d failed\n", i);
      if (p) pclose(p);
      return 1;
    }
    // Waits for the child to exit before the next launch.
    pclose(p);
    printf("run %d: window up %.3f s, page requested %.3f s, first message %.3f s\n", i, launched, loading, s);
    times.push_back(s);
    memory.push_back(kb);
    usleep(300000);  // let the port be released
  }
  std::sort(times.begin(), times.end());
  std::sort(memory.begin(), memory.end());
  // For 5 runs this is index 2, the middle one; for 4 it is also index 2, the upper of the two
  // middle values.
  printf("launch to first page message: median %.3f s, min %.3f s, max %.3f s over %d runs\n", times[runs / 2],
         times.front(), times.back(), runs);
  printf("host plus web view memory (RSS): median %.1f MB\n", memory[runs / 2] / 1024.0);
  return 0;
}
