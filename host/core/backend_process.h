// Starting the backend as the host's child: which executable, its folder,
// arguments and environment, where its output goes, and how its end is
// logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velatone::host {

namespace fs = std::filesystem;

inline constexpr int kBackendPort = 5173;
// Routes are appended to this address.
inline constexpr const char* kBaseUrl = "http://127.0.0.1:5173/";
inline constexpr const char* kBackendExecutable = "velatone-backend";
inline constexpr std::uintmax_t kStderrLogLimit = 2000000;

struct BackendLayout {
  fs::path executable;
  fs::path folder;                    // working folder
  std::optional<fs::path> models;     // TALLOWMERE_MODELS, packaged layout only
};

// The packaged layout (host_folder/"backend"/velatone-backend, models in
// host_folder/"models") when its executable exists; else the development
// layout in `dev_folder` when one is given; else none.
std::optional<BackendLayout> choose_backend_layout(const fs::path& host_folder, const fs::path& dev_folder);

// The child's environment: `parent` ("NAME=value" lines) with
// TALLOWMERE_DATA and, when given, TALLOWMERE_MODELS set, TALLOWMERE_PORT
// removed (the host always talks to 5173), TALLOWMERE_LISTEN_FDS set to
// `listen_fds` when it is above 0 (else removed), TALLOWMERE_PAGE_FD set to
// the descriptor after them when `page_channel` (else removed), and
// STARTER_VARIABLE naming this process last.
std::vector<std::string> backend_environment(const std::vector<std::string>& parent, const fs::path& data,
                                             const std::optional<fs::path>& models, int listen_fds = 0,
                                             bool page_channel = false);

// The environment of this process as "NAME=value" lines.
std::vector<std::string> current_environment();

// Opens logs_folder/"engine-stderr.log" for appending, emptied first when it
// holds more than 2,000,000 bytes; -1 when it cannot be opened. The
// descriptor is close-on-exec; the caller closes it.
int open_stderr_log(const fs::path& logs_folder);

// Starts the layout's executable with "--server-only"; standard input and
// output are the null device, standard error `stderr_fd` (-1: nowhere), and
// `listen_fds` (descriptors above 9) become descriptors 3, 4, ...; nothing
// else is inherited. Returns the process id; throws ProcessStartError when
// it cannot start.
int start_backend(const BackendLayout& layout, const std::vector<std::string>& env, int stderr_fd,
                  const std::vector<int>& listen_fds = {});

// The "engine_exit" line for a wait status: its level and its fields
// `status` and `reason`.
struct ExitLine {
  std::string level;
  Json fields;
};
ExitLine engine_exit_line(int wait_status);

}  // namespace velatone::host
