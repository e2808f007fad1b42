/*
 * Prepares and starts the engine process, and turns its wait status into a log line. A caller
 * picks a layout, builds the environment, opens the error log and passes all three to
 * `start_backend`. Nothing is kept between these calls, so the descriptor numbers named in the
 * environment hold only if the list of handed descriptors has the matching order.
 */
#include "core/backend_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/files.h"
#include "common/process.h"
#include "core/engine_supervisor.h"

extern char** environ;

namespace velatone::host {

std::optional<BackendLayout> choose_backend_layout(const fs::path& host_folder, const fs::path& dev_folder) {
  std::error_code ec;
  fs::path packaged = host_folder / "backend" / kBackendExecutable;
  // An empty `host_folder` would leave a path relative to the working directory, so it never
  // counts as packaged. A failed lookup counts as absent.
  if (!host_folder.empty() && fs::exists(packaged, ec))
    return BackendLayout{packaged, host_folder / "backend", host_folder / "models"};
  if (!dev_folder.empty()) return BackendLayout{dev_folder / kBackendExecutable, dev_folder, std::nullopt};
  return std::nullopt;
}

std::vector<std::string> backend_environment(const std::vector<std::string>& parent, const fs::path& data,
                                             const std::optional<fs::path>& models, int listen_fds,
                                             bool page_channel) {
  auto named = [](const std::string& line, const char* name) {
    // The length test keeps `line[n]` in bounds, and the '=' demands the whole name:
    // "TALLOWMERE_DATA_X=1" does not match "TALLOWMERE_DATA".
    size_t n = std::char_traits<char>::length(name);
    return line.size() > n && line.compare(0, n, name) == 0 && line[n] == '=';
  };
  std::vector<std::string> env;
  for (const std::string& line : parent) {
    if (named(line, "TALLOWMERE_PORT") || named(line, "TALLOWMERE_DATA") || named(line, STARTER_VARIABLE)) continue;
    // Without `models`, the parent's own value passes through to the child.
    if (models && named(line, "TALLOWMERE_MODELS")) continue;
    if (named(line, kListenFdsVariable) || named(line, kPageFdVariable)) continue;
    env.push_back(line);
  }
  env.push_back("TALLOWMERE_DATA=" + data.string());
  if (models) env.push_back("TALLOWMERE_MODELS=" + models->string());
  if (listen_fds > 0) env.push_back(std::string(kListenFdsVariable) + "=" + std::to_string(listen_fds));
  // Numbers start after the three standard streams: two sockets take 3 and 4, so the page channel
  // is 5; with none it is 3.
  if (page_channel) env.push_back(std::string(kPageFdVariable) + "=" + std::to_string(3 + std::max(listen_fds, 0)));
  // The backend ends with this process only when it finds itself marked.
  env.push_back(std::string(STARTER_VARIABLE) + "=" + std::to_string(getpid()));
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

int open_stderr_log(const fs::path& logs_folder) {
  // A failure here is not reported by itself; if the folder is unusable, the `open` below returns
  // -1.
  try {
    make_private_folder(logs_folder);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  fs::path file = logs_folder / "engine-stderr.log";
  std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > kStderrLogLimit) fs::remove(file, ec);
  return open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
}

int start_backend(const BackendLayout& layout, const std::vector<std::string>& env, int stderr_fd,
                  const std::vector<int>& listen_fds) {
  SpawnOptions options;
  options.argv = {layout.executable.string(), "--server-only"};
  options.cwd = layout.folder.string();
  options.env = &env;
  options.stderr_fd = stderr_fd;
  options.handed_fds = listen_fds;
  return spawn_process(options);
}

ExitLine engine_exit_line(int wait_status) {
  bool signalled = WIFSIGNALED(wait_status);
  // The signal number and the exit code share one field, told apart by `reason`: death by signal 9
  // gives 9, "signal" and level "error".
  int status = signalled ? WTERMSIG(wait_status) : WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  ExitLine line;
  line.level = status == 0 || status == 15 ? "info" : "error";
  line.fields = Json::object();
  line.fields["status"] = status;
  line.fields["reason"] = signalled ? "signal" : "exit";
  return line;
}

}  // namespace velatone::host
