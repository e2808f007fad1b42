// The backend program as benchmarks start it: serving only, its output thrown
// away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace velatone::bench {

// Starts `program --server-only` on the data folder `data` and `port`
// (TALLOWMERE_DATA and TALLOWMERE_PORT are set in this process for it);
// its pid, or -1 when it cannot be started.
inline pid_t start_server_only(const char* program, const std::filesystem::path& data, int port) {
  setenv("TALLOWMERE_DATA", data.c_str(), 1);
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  std::string path = program, flag = "--server-only";
  char* argv[] = {path.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

}  // namespace velatone::bench
