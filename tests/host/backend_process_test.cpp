/*
 * Checks how the host prepares, launches and reports on its backend child process. The layout,
 * environment and log helpers are tested on their own, then combined to run a shell script that
 * stands in for the backend. Tests touching the disk work in a TempDir of their own. Children are
 * real processes, so a test that starts one must also reap it, and the raw wait status it gets
 * back is what the exit-line test feeds to the classifier.
 */
#include "core/backend_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(BackendLayout, PackagedFirstThenDevelopmentThenNone) {
  TempDir dir;
  fs::path host = dir.path() / "app";
  fs::path dev = dir.path() / "build" / "backend-bin";
  fs::create_directories(host);

  // An empty development folder means there is no fallback, so the result is empty rather than a
  // layout with blank paths.
  auto none = choose_backend_layout(host, "");
  EXPECT_FALSE(none);

  // The development folder is never created here, so the choice rests on the path being non-empty,
  // not on its existence.
  auto development = choose_backend_layout(host, dev);
  ASSERT_TRUE(development);
  EXPECT_EQ(development->executable, dev / "velatone-backend");
  EXPECT_EQ(development->folder, dev);
  EXPECT_FALSE(development->models);

  // An empty file is enough to switch the choice to the packaged layout, which wins although the
  // same development folder is still passed.
  write_text(host / "backend" / "velatone-backend", "");
  auto packaged = choose_backend_layout(host, dev);
  ASSERT_TRUE(packaged);
  EXPECT_EQ(packaged->executable, host / "backend" / "velatone-backend");
  EXPECT_EQ(packaged->folder, host / "backend");
  EXPECT_EQ(packaged->models, host / "models");
}

// The comparison is of whole vectors, so order matters: surviving parent entries come first in
// their own order, then the data folder, models, descriptors and starter. TALLOWMERE_PORTX proves
// that names are matched whole, not by prefix.
TEST(BackendEnvironment, DataSetPortRemovedModelsOnlyWhenPackaged) {
  struct Case {
    const char* name;
    std::vector<std::string> parent;
    std::optional<fs::path> models;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"plain", {"HOME=/h", "PATH=/bin"}, std::nullopt, {"HOME=/h", "PATH=/bin", "TALLOWMERE_DATA=/d"}},
      {"an inherited starter mark is replaced by this process's own",
       {"TALLOWMERE_HOST_PID=1"},
       std::nullopt,
       {"TALLOWMERE_DATA=/d"}},
      {"the port never reaches the backend",
       {"TALLOWMERE_PORT=9999", "TALLOWMERE_PORTX=1"},
       std::nullopt,
       {"TALLOWMERE_PORTX=1", "TALLOWMERE_DATA=/d"}},
      {"an inherited data folder is replaced", {"TALLOWMERE_DATA=/elsewhere"}, std::nullopt, {"TALLOWMERE_DATA=/d"}},
      {"development keeps an inherited model folder",
       {"TALLOWMERE_MODELS=/m0"},
       std::nullopt,
       {"TALLOWMERE_MODELS=/m0", "TALLOWMERE_DATA=/d"}},
      {"packaged sets the model folder",
       {"TALLOWMERE_MODELS=/m0"},
       fs::path("/app/models"),
       {"TALLOWMERE_DATA=/d", "TALLOWMERE_MODELS=/app/models"}},
  };
  // The backend recognises its starter by the last line.
  const std::string starter = "TALLOWMERE_HOST_PID=" + std::to_string(getpid());
  // Taken by copy because the expected list is extended with the starter line, whose pid is known
  // only at run time.
  for (Case c : cases) {
    c.want.push_back(starter);
    EXPECT_EQ(backend_environment(c.parent, "/d", c.models), c.want) << c.name;
  }
  // The sockets and the page channel after them are named only when handed.
  EXPECT_EQ(backend_environment({"TALLOWMERE_LISTEN_FDS=7", "TALLOWMERE_PAGE_FD=8"}, "/d", std::nullopt, 2, true),
            (std::vector<std::string>{"TALLOWMERE_DATA=/d", "TALLOWMERE_LISTEN_FDS=2", "TALLOWMERE_PAGE_FD=5", starter}));
  // Inherited descriptor variables are dropped even with nothing to hand over, since their numbers
  // would mean nothing in the new child. In the call above, two sockets occupy 3 and 4, which puts
  // the page channel at 5.
  EXPECT_EQ(backend_environment({"TALLOWMERE_LISTEN_FDS=7", "TALLOWMERE_PAGE_FD=8"}, "/d", std::nullopt),
            (std::vector<std::string>{"TALLOWMERE_DATA=/d", starter}));
}

TEST(BackendStderrLog, EmptiedOnlyAboveTwoMillionBytes) {
  struct Case {
    std::uintmax_t size;
    std::uintmax_t after;  // size once "x" was appended
  };
  // The limit is inclusive: 2000000 bytes are kept and grow to 2000001, while a file already at
  // 2000001 is emptied and ends at 1.
  for (Case c : {Case{2000000, 2000001}, Case{2000001, 1}, Case{0, 1}}) {
    TempDir dir;
    fs::path logs = dir.path() / "logs";
    // For size 0 neither the file nor its folder is written, so that case also requires
    // open_stderr_log to create both.
    if (c.size) write_text(logs / "engine-stderr.log", std::string(c.size, 'a'));
    int fd = open_stderr_log(logs);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_EQ(fs::file_size(logs / "engine-stderr.log"), c.after) << c.size;
  }
}

TEST(BackendStderrLog, UnopenableGivesMinusOne) {
  TempDir dir;
  write_text(dir.path() / "logs", "a file where the folder should be");
  EXPECT_EQ(open_stderr_log(dir.path() / "logs"), -1);
}

// Blocks until the child ends and reaps it. The result is the raw status, to be decoded with the
// W* macros or engine_exit_line.
int wait_status(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(BackendStart, ArgumentsFolderEnvironmentAndOutput) {
  TempDir dir;
  fs::path folder = dir.path() / "bin";
  write_text(folder / "velatone-backend",
             "#!/bin/sh\necho \"args=$* cwd=$(pwd) data=$TALLOWMERE_DATA\" >&2\necho to-stdout\nexit 3\n");
  fs::permissions(folder / "velatone-backend", fs::perms::owner_all);
  int err = open_stderr_log(dir.path() / "logs");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TALLOWMERE_DATA=/data"};
  int pid = start_backend({folder / "velatone-backend", folder, std::nullopt}, env, err);
  close(err);
  // Waiting before reading the log ensures the script has finished writing. The exact match
  // afterwards also shows that its stdout line does not land in the stderr log.
  int status = wait_status(pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_text(dir.path() / "logs" / "engine-stderr.log"),
            "args=--server-only cwd=" + folder.string() + " data=/data\n");
}

TEST(BackendStart, MissingExecutableThrows) {
  TempDir dir;
  std::vector<std::string> env;
  // A failed launch must surface in the parent as an exception, not as a pid whose child exits at
  // once.
  EXPECT_THROW(start_backend({dir.path() / "velatone-backend", dir.path(), std::nullopt}, env, -1),
               ProcessStartError);
}

// Code 15 and signal 15 share a status number and the info level, so only the reason tells them
// apart. On Linux their raw values are 3840 (15 * 256) and 15.
TEST(EngineExit, StatusSignalAndLevel) {
  struct Case {
    const char* script;
    int status;
    const char* reason;
    const char* level;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, "exit", "info"},
      {"exit 1", 1, "exit", "error"},
      {"exit 15", 15, "exit", "info"},
      {"kill -TERM $$", 15, "signal", "info"},
      {"kill -KILL $$", 9, "signal", "error"},
      {"kill -SEGV $$", 11, "signal", "error"},
  };
  for (const Case& c : cases) {
    SpawnOptions o;
    // In the kill scripts $$ is the shell's own pid, so the process being waited for is the one
    // that dies from the signal.
    o.argv = {"/bin/sh", "-c", c.script};
    ExitLine line = engine_exit_line(wait_status(spawn_process(o)));
    EXPECT_EQ(line.fields["status"], c.status) << c.script;
    EXPECT_EQ(line.fields["reason"], c.reason) << c.script;
    EXPECT_EQ(line.level, c.level) << c.script;
  }
}

}  // namespace
}  // namespace velatone::host
