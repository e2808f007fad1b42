// Sending finished part files to the backend ("api/upload-recording"), with
// retries, and re-sending the parts an earlier run left on disk. A part file
// is deleted only once the backend has answered with its session id.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "recording/part_file.h"

namespace velatone::host {

// No reply came (the backend is not running, the time-out passed).
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection reached a server that is not this user's: nothing of the
// part was sent.
class ForeignServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kRejectedUpload = "The transcription engine rejected the upload.";
// A refusal for want of room (status 507) that names no folder.
inline constexpr const char* kEngineDiskFull = "The transcription engine's disk is full.";
// The status the engine answers when its disk has no room for the part.
inline constexpr long kInsufficientStorage = 507;

// The part named by a part file ("<group>_p<index>_o<offset>.wav"), never
// final; none for any other name.
std::optional<Part> parse_part(const fs::path& file);

// The recording's start in seconds since 1970: the group's text before its
// first "-", or 0 when that is not a number.
double part_started(const Part& part);

// The upload address for `part` below `base` (which ends with "/").
std::string upload_url(const std::string& base, const Part& part, bool recovered);

// Posts the file at `url` as "audio/wav", streamed from disk with its
// length; answers the session id. Throws ForeignServer, before a byte of
// the request is sent, when the server end of the connection is not this
// user's (only_own_server); TransportError when no reply came,
// nlohmann::json::parse_error for a 200 reply that is not JSON, RecError 3
// for any other refusal (with the engine's own "error" text, or
// kEngineDiskFull, when its disk is full), std::system_error when the file
// cannot be read.
// `cancelled` (may be empty) is polled and ends the transfer when true.
std::string send_part_file(const std::string& url, const fs::path& file, long timeout_seconds,
                           const std::function<bool()>& cancelled = {});

struct UploaderHooks {
  std::function<void(std::string_view ev, std::string_view level, const Json& fields)> log;
  std::function<void(const Json& event)> send_to_page;
  // Sends one part and answers its session id (default: send_part_file
  // with the upload address and timeout_seconds).
  std::function<std::string(const Part& part, bool recovered)> send;
  // Waits before the second to fifth tries (default: a real wait that the
  // uploader's end and retry_waiting() cut short).
  std::function<void(double seconds)> wait;
  // Before every try: waits until the backend is our own checked engine
  // (the application's engine gate); false when `stopping` holds first, and
  // the part then stays on disk. Default: no wait.
  std::function<bool(const std::function<bool()>& stopping)> wait_for_engine;
  // A try reached a server that is not ours (ForeignServer): the engine is
  // to be checked again. With wait_for_engine set the try does not count and
  // the upload waits for the engine again.
  std::function<void()> engine_refused;
  // The time limit of one try; a try without a reply by then is a
  // TransportError, retried like any other.
  long timeout_seconds = 600;
  // After its fifth failed try a part is tried again this often, or at once
  // when retry_waiting() is called, until it is taken or the uploader ends.
  double retry_every = 60;
};

// What the page is told when part `index` failed its fifth try with `error`
// (the text for the user): it is kept on disk and tried again.
std::string upload_failed_message(std::int64_t index, const std::string& error);

class PartUploader {
 public:
  // `base` is the backend's address ending with "/"; `folder` the
  // recordings folder.
  PartUploader(std::string base, fs::path folder, UploaderHooks hooks = {});
  // Ends waits and transfers in progress (no further tries) and waits for
  // their threads; their files stay on disk.
  ~PartUploader();
  PartUploader(const PartUploader&) = delete;
  PartUploader& operator=(const PartUploader&) = delete;

  // Starts sending `part` on a thread of its own and returns at once: five
  // tries, 10, 20, 30 and 40 seconds apart, then one every retry_every, each
  // once the engine may be sent to (wait_for_engine). Only the fifth failure
  // is reported ("upload_failed" and the page's "error").
  void upload(const Part& part, bool recovered);

  // Every part waiting for its next try is tried at once (writing to disk
  // works again, a recording stopped); also called whenever a part is taken.
  // A part whose try is under way tries again at once if that one fails.
  void retry_waiting();

  // Starts, side by side, the upload of every part file in the folder, in
  // the order of their names, except a part a running recorder holds.
  void retry_stored();

  // Waits until every upload started so far has ended or failed five
  // times (and waits for its next try).
  void wait_idle();

 private:
  void run(Part part, bool recovered);
  // Waits before a try unless retry_waiting() has been called since
  // rounds() was `since`; `parked` marks a wait past the fifth failure (see
  // wait_idle).
  void wait(double seconds, unsigned since, bool parked);
  unsigned rounds();

  std::string base_;
  fs::path folder_;
  UploaderHooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int running_ = 0;
  int parked_ = 0;      // uploads waiting after their fifth failure
  unsigned rounds_ = 0;  // calls of retry_waiting()
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended, to be joined
};

}  // namespace velatone::host
