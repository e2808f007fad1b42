/*
 * Starts a daemonized PulseAudio server inside a temporary folder and points this process at it
 * through environment variables, which later clients and the pactl and pacat child processes pick
 * up. It also makes test tones as WAV files and measures how strongly a frequency is present in
 * recorded samples. The environment stays changed after the server is gone, so a later test has to
 * set its own.
 */
#include "pulse_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "recording/part_file.h"

namespace velatone::host::testing {

// Looks in three fixed folders and does not consult PATH.
bool pulseaudio_available() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/pulseaudio").c_str(), X_OK) == 0) return true;
  return false;
}

PulseServer::PulseServer(const std::vector<std::string>& modules) {
  auto runtime = dir_.path() / "runtime";
  auto home = dir_.path() / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home);
  // The XDG rules require a runtime folder that its owner alone can enter.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);
  // With -n the default script is skipped, so just the modules named here are loaded. The negative
  // idle time keeps the server up while no client is connected.
  std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1",
                                "--disable-shm=yes", "--use-pid-file=yes",
                                "--log-target=file:" + (dir_.path() / "server.log").string(),
                                "-L", "module-native-protocol-unix auth-anonymous=1"};
  // The caller's order is kept, since a module may name a sink that an earlier one creates.
  for (const auto& m : modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  auto result = run_process(argv);
  if (result.status != 0) throw std::runtime_error("pulseaudio did not start: " + result.err);
  // The daemon is not the process that was launched, so its pid comes from the server's own pid
  // file.
  pid_ = std::stoi(read_file(runtime / "pulse" / "pid"));
}

namespace {
// Whether `pid` still runs (an ended process that nobody reaped yet does not).
bool running(int pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  // The program name in parentheses may itself contain spaces or parentheses, so the last one is
  // searched for. In "12 (pulseaudio) S 1" the state is two characters after it; Z marks an ended
  // process.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}
}  // namespace

PulseServer::~PulseServer() {
  // Waits at most 500 times 10 ms, five seconds. The temporary folder is a member and is removed
  // after this body, when the server should no longer be writing there.
  if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
    // Not our child (it daemonized): wait until it is gone.
    for (int i = 0; i < 500 && running(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = run_process(argv);
  if (result.status != 0) throw std::runtime_error("pactl failed: " + result.err);
  return result.out;
}

void PulseServer::play_tone(const std::string& sink, double hz, double seconds) {
  std::size_t n = static_cast<std::size_t>(seconds * 16000);
  // Sink and frequency both go into the file name, since tests play two tones at once from
  // separate threads.
  std::size_t id = std::hash<std::string>{}(sink) ^ static_cast<std::size_t>(hz);
  auto path = dir_.path() / ("tone-" + std::to_string(id) + ".wav");
  auto header = wav_header(static_cast<std::uint32_t>(n * 2));
  std::string bytes(header.begin(), header.end());
  for (std::size_t i = 0; i < n; ++i) {
    // Half of full scale, written as 16-bit little-endian mono: 1.6 seconds become 25,600 samples
    // and 51,200 bytes.
    auto v = static_cast<std::int16_t>(16383 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  replace_file(path, bytes);
  auto result = run_process({"pacat", "--playback", "--file-format=wav", "--device=" + sink, path.string()});
  if (result.status != 0) throw std::runtime_error("pacat failed: " + result.err);
}

double tone_power(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count, double hz) {
  double coeff = 2 * std::cos(2 * std::numbers::pi * hz / 16000.0);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    double s0 = samples[i] / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // A tone of amplitude A over N samples gives about A * A * N / 4, so 0.5 over 8000 samples gives
  // about 500. The value grows with the count: compare results of equal counts. The divisor is the
  // full count even when the samples end early.
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(count);
}

}  // namespace velatone::host::testing
