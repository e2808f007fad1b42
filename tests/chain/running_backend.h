// The backend program itself, started server-only on a free loopback port
// with folders and download addresses chosen by the test, and driven over
// HTTP as the page and the host drive it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace velatone::testing {

struct BackendFolders {
  std::filesystem::path data;    // TALLOWMERE_DATA
  std::filesystem::path models;  // TALLOWMERE_MODELS
  std::filesystem::path cache;   // XDG_CACHE_HOME (and HOME beside it)
  // The three model download addresses; each defaults to a closed loopback port.
  std::string whisper_url, seg_url, emb_url;
};

std::string read_bytes(const std::filesystem::path& file);

// The progress log of a job that found speech, and of one that found none,
// with numbers and durations written as patterns.
extern const std::vector<std::string> SPEECH_JOB_LINES;
extern const std::vector<std::string> NO_SPEECH_JOB_LINES;
// Checks each line against the pattern in the same place.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns);

class RunningBackend {
 public:
  // Starts the program and waits until it answers; fails the test (fatal
  // assertion in the caller's check of started()) when it does not.
  explicit RunningBackend(BackendFolders folders);
  ~RunningBackend();
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the program and starts it again on the same folders.
  void restart();
  // Asks the program to end (SIGTERM) as the application does when it
  // quits, and waits for it; its wait status. restart() starts it again.
  int terminate();
  int port() const { return port_; }
  httplib::Client client() const;

  // POST /api/upload-recording with `wav` as a part of recording `group`;
  // returns the session id ("" on failure, with the test failed).
  std::string upload(const std::string& wav, const std::string& group, int part = 1, double offset = 0.0);
  Json get_json(const std::string& path);
  Json session(const std::string& sid) { return get_json("/api/sessions/" + sid); }

  // Polls the session until its job has ended, calling `on_progress` with
  // every progress record seen on the way; the record, or null when the job
  // was still running at the deadline.
  Json wait_settled(const std::string& sid, std::chrono::seconds deadline = std::chrono::seconds(240),
                    const std::function<void(const Json&)>& on_progress = {});
  // The texts of the progress log lines of one session's jobs, in order, as
  // the activity log holds them.
  std::vector<std::string> progress_lines(const std::string& sid) const;
  std::vector<Json> log_events(const std::string& ev) const;

  const BackendFolders& folders() const { return folders_; }

 private:
  void start();
  void stop();

  BackendFolders folders_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A test on the backend program with the stand-in models laid out in its
// model folder; skipped when the shared models or the meeting recording
// are absent.
class StandInBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lay_stand_in_models(dir_.path() / "models") || meeting_wav().empty())
      GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
    backend_ = std::make_unique<RunningBackend>(
        BackendFolders{dir_.path() / "data", dir_.path() / "models", dir_.path() / "cache", "", "", ""});
    ASSERT_TRUE(backend_->started());
  }

  RunningBackend& backend() { return *backend_; }

  TempDir dir_;
  std::unique_ptr<RunningBackend> backend_;
};

}  // namespace velatone::testing
