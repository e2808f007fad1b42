// Fetching the public model, against a loopback HTTP server.
#include "engine/transcription/model_download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <regex>
#include <thread>

#include "common/download.h"
#include "engine/store/environment.h"
#include "engine/transcription/whisper_recogniser.h"
#include "support/ggml_model.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A small whole ggml model.
const std::string MODEL_BYTES = testing::ggml_model_bytes();
// A ggml model whisper.cpp cannot decode with: all 32-bit floats.
const std::string F32_MODEL_BYTES = testing::ggml_model_bytes(0, 0);

// A server with the replies a fetch can meet.
class ModelServer {
 public:
  explicit ModelServer(const std::string& model) {
    server_.Get("/model.bin", [this, model](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(model, "application/octet-stream");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_redirect("/model.bin");
    });
    server_.Get("/f32.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(F32_MODEL_BYTES, "application/octet-stream");
    });
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>Sign in to continue</html>", "text/html");
    });
    server_.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Promises 100000 bytes and sends four.
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(MODEL_BYTES.data(), 4);
                                 return true;
                               });
    });
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // No size told, ten bytes a second for five seconds.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 50) {
          sink.done();
          return true;
        }
        if (offset > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        return sink.write("0123456789", 10);
      });
    });
    // One request per connection, so that a reply cut short ends it.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers one request with a size of `told` bytes, sends `sent` of them and
// resets the connection (as a peer that goes away does).
class ResettingServer {
 public:
  ResettingServer(size_t sent, size_t told) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no loopback socket";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, sent, told] {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(told) + "\r\n\r\n" + std::string(sent, 'm');
      (void)!write(c, reply.data(), reply.size());
      const linger reset{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
    });
  }
  ~ResettingServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The engine's folders as set-up forms them from the environment now.
void use_environment() { install_environment(form_environment()); }

// Whether something lies beside `dest` under a temporary name of it.
bool leftover_beside(const fs::path& dest) {
  return fs::exists(dest.string() + ".part") || testing::temporary_beside(dest);
}

// Counts the bytes the download reports.
struct Bytes {
  std::vector<long> totals;
  long done = 0;
  ProgressBarClass bar() {
    struct Bar : ProgressBar {
      explicit Bar(Bytes& b) : b(b) {}
      void update(long units) override { b.done += units; }
      Bytes& b;
    };
    return [this](long total) {
      totals.push_back(total);
      return std::make_unique<Bar>(*this);
    };
  }
};

TEST(ModelDownload, FetchesWholeFilesFollowingRedirects) {
  ModelServer server(MODEL_BYTES);
  TempDir dir;
  for (const char* path : {"/model.bin", "/moved"}) {
    Bytes bytes;
    fs::path dest = dir.path() / "cache" / (std::string(path + 1) + ".bin");
    detail::fetch_model(server.url(path), dest, bytes.bar());
    EXPECT_EQ(testing::read_text(dest), MODEL_BYTES) << path;
    EXPECT_FALSE(leftover_beside(dest)) << path;
    EXPECT_EQ(bytes.totals, std::vector<long>{static_cast<long>(MODEL_BYTES.size())}) << path;
    EXPECT_EQ(bytes.done, static_cast<long>(MODEL_BYTES.size())) << path;
  }
}

// The file being written is closed on exec: a program started meanwhile
// (an import's converter, the speaker models' unpacking) never inherits it.
TEST(ModelDownload, ThePartFileIsNotInheritedByPrograms) {
  ModelServer server(MODEL_BYTES);
  TempDir dir;
  const fs::path dest = dir.path() / "model.bin";
  const std::string part = dest.string() + ".tmp-";
  std::vector<int> flags;  // those of each descriptor open on the part file, as seen while it is written
  struct Bar : ProgressBar {
    Bar(const std::string& part, std::vector<int>& flags) : part(part), flags(flags) {}
    void update(long) override {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec))
        if (fs::read_symlink(entry.path(), ec).string().rfind(part, 0) == 0)
          flags.push_back(fcntl(std::stoi(entry.path().filename().string()), F_GETFD));
    }
    const std::string& part;
    std::vector<int>& flags;
  };
  detail::fetch_model(server.url("/model.bin"), dest,
                      [&](long) { return std::make_unique<Bar>(part, flags); });
  ASSERT_FALSE(flags.empty());
  for (int f : flags) EXPECT_TRUE(f >= 0 && (f & FD_CLOEXEC)) << f;
}

// Bytes that arrive slowly, from a server that never tells the size, are
// still reported as they come: for a watcher they are life. At the end the
// size is what arrived.
TEST(ModelDownload, SlowBytesOfAnUntoldSizeAreReported) {
  ModelServer server(MODEL_BYTES);
  TempDir dir;
  std::vector<std::pair<long long, long long>> seen;
  DownloadOptions options;
  options.on_progress = [&](long long done, long long total) { seen.emplace_back(done, total); };
  download_file(server.url("/trickle"), dir.path() / "slow.bin", options);
  EXPECT_EQ(testing::read_text(dir.path() / "slow.bin").size(), 50u);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.back(), std::make_pair(50LL, 50LL));
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, 0) << "no size was told";
    if (i > 0) EXPECT_GT(seen[i].first, seen[i - 1].first);
  }
}

// A transfer is given up after a stall period with less than a byte a
// second, and the message says how much came in it; one that keeps a byte
// a second or more goes on.
TEST(ModelDownload, AStallSaysHowMuchCame) {
  testing::LoopbackServer server;
  const std::string body(40, 'b');
  server.serve_stalled("/silent", body, 4);
  server.serve_slow("/trickle", body, 1, std::chrono::milliseconds(1500));
  server.serve_slow("/steady", std::string(12, 'b'), 2, std::chrono::seconds(1));
  struct Case {
    const char* path;
    const char* error;  // a pattern; "" when it completes
  } cases[] = {
      {"/silent", "^the download stalled: nothing arrived for 4 seconds$"},
      {"/trickle", "^the download stalled: only [1-3] bytes? arrived in 4 seconds$"},
      {"/steady", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path dest = dir.path() / (std::string(c.path + 1) + ".bin");
    DownloadOptions options;
    options.stall = std::chrono::seconds(4);
    try {
      download_file(server.url(c.path), dest, options);
      EXPECT_STREQ(c.error, "") << c.path;
      EXPECT_TRUE(fs::exists(dest)) << c.path;
    } catch (const DownloadError& e) {
      EXPECT_TRUE(std::regex_search(e.what(), std::regex(c.error)) && *c.error) << c.path << ": " << e.what();
      EXPECT_FALSE(fs::exists(dest)) << c.path;
    }
    EXPECT_FALSE(leftover_beside(dest)) << c.path;
  }
}

// Time in which the fetching process did not run (another program held it
// stopped) is no stall: stopped for longer than the stall period while the
// server waits, it goes on to the end once continued.
TEST(ModelDownload, TimeStoppedIsNoStall) {
  std::atomic<bool> gate{false};
  httplib::Server server;
  server.Get("/gated", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(20, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0)
        while (!gate) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return sink.write("0123456789", 10);
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  TempDir dir;
  const fs::path dest = dir.path() / "gated.bin", started = dir.path() / "started", failed = dir.path() / "failed";
  const auto stall = std::chrono::seconds(6);
  const pid_t child = fork();
  if (child == 0) {
    DownloadOptions options;
    options.stall = stall;
    options.on_progress = [&](long long, long long) { std::ofstream{started}; };
    try {
      download_file("http://127.0.0.1:" + std::to_string(port) + "/gated", dest, options);
      _exit(0);
    } catch (const std::exception& e) {
      std::ofstream(failed) << e.what();
      _exit(1);
    }
  }
  ASSERT_GT(child, 0);
  const bool arrived = testing::wait_until([&] { return fs::exists(started); });
  if (arrived) {
    kill(child, SIGSTOP);
    // Held for longer than the stall period, then let go: the server's
    // next bytes come a moment after the fetch runs again.
    std::this_thread::sleep_for(stall + std::chrono::seconds(2));
    kill(child, SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  gate = true;
  int status = 0;
  waitpid(child, &status, 0);
  server.stop();
  serving.join();
  ASSERT_TRUE(arrived) << "the first bytes never came";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << testing::read_text(failed);
  EXPECT_EQ(testing::read_text(dest), "01234567890123456789");
}

// Each kind of failure is said in the program's words, from what is known
// of it; the transfer library's own words are never the message.
TEST(ModelDownload, FailuresAreToldInOurWords) {
  using velatone::detail::TransferFailure;
  const std::string hub = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
  struct Case {
    TransferFailure failure;
    std::string text;
  } cases[] = {
      {{.code = CURLE_COULDNT_RESOLVE_HOST, .url = hub}, "the name huggingface.co is not known"},
      {{.code = CURLE_COULDNT_CONNECT, .url = "http://127.0.0.1:9/model.bin"}, "could not connect to 127.0.0.1:9"},
      {{.code = CURLE_COULDNT_CONNECT, .url = "http://[::1]:8080/m"}, "could not connect to [::1]:8080"},
      {{.code = CURLE_COULDNT_CONNECT, .url = hub}, "could not connect to huggingface.co"},
      {{.code = CURLE_OPERATION_TIMEDOUT, .url = hub}, "could not connect to huggingface.co: it did not answer"},
      {{.code = CURLE_OPERATION_TIMEDOUT, .url = hub, .connected = true}, "huggingface.co stopped answering"},
      {{.code = CURLE_PEER_FAILED_VERIFICATION, .url = hub},
       "the server's certificate could not be verified (huggingface.co)"},
      {{.code = CURLE_SSL_CACERT_BADFILE, .url = hub}, "this computer's list of trusted certificates could not be read"},
      {{.code = CURLE_SSL_CONNECT_ERROR, .url = hub}, "a secure connection to huggingface.co could not be made"},
      {{.code = CURLE_HTTP_RETURNED_ERROR, .url = hub, .status = 503}, "the server answered with status 503"},
      {{.code = CURLE_RECV_ERROR, .url = hub, .connected = true, .arrived = 12'300'000, .told = 1'624'000'000},
       "the connection was cut after 12 MB of 1624 MB"},
      {{.code = CURLE_RECV_ERROR, .url = hub, .connected = true, .arrived = 20'480}, "the connection was cut after 20 kB"},
      {{.code = CURLE_PARTIAL_FILE, .url = hub, .connected = true, .arrived = 1, .told = 999},
       "the connection was cut after 1 byte of 999 bytes"},
      {{.code = CURLE_RECV_ERROR, .url = hub, .connected = true},
       "the connection to huggingface.co was cut before anything arrived"},
      {{.code = CURLE_GOT_NOTHING, .url = hub, .connected = true},
       "huggingface.co closed the connection without answering"},
      {{.code = CURLE_TOO_MANY_REDIRECTS, .url = hub}, "the server sent the download on to other addresses too many times"},
      {{.code = CURLE_UNSUPPORTED_PROTOCOL, .url = "ftp://h/m.bin"},
       "the address \"ftp://h/m.bin\" is not an http or https address"},
      {{.code = CURLE_WRITE_ERROR, .url = hub, .write_errno = ENOSPC, .folder = "/c/models"},
       "the disk is full: there is no room for it in the folder \"/c/models\""},
      {{.code = CURLE_WRITE_ERROR, .url = hub, .write_errno = EACCES, .folder = "/c/models"},
       "it could not be written in the folder \"/c/models\" (Permission denied)"},
      {{.code = CURLE_RANGE_ERROR, .url = hub}, "the transfer failed (error 33)"},
  };
  for (const Case& c : cases) EXPECT_EQ(velatone::detail::failure_text(c.failure), c.text) << c.failure.code;

  // The library's own words go with the error, for the activity log.
  TempDir dir;
  try {
    download_file(testing::closed_url(), dir.path() / "m.bin");
    ADD_FAILURE() << "a closed port answered";
  } catch (const DownloadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("could not connect to 127.0.0.1:")) << e.what();
    EXPECT_NE(e.detail.find("127.0.0.1"), std::string::npos) << e.detail;
    EXPECT_NE(e.detail, e.what());
  }
}

// Sizes and long times as every message shows them.
TEST(ModelDownload, SizesAndTimesAsShown) {
  const std::pair<long long, const char*> sizes[] = {
      {0, "0 bytes"},       {1, "1 byte"},          {999, "999 bytes"},      {1000, "1 kB"},
      {20'480, "20 kB"},    {999'499, "999 kB"},    {999'500, "1 MB"},       {1'500'000, "2 MB"},
      {16'000'000, "16 MB"}, {1'624'000'000, "1624 MB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  const std::pair<double, const char*> times[] = {
      {10, "about 1 minute"},       {90, "about 2 minutes"},   {30 * 3600, "about 30 hours"},
      {12 * 86400, "about 12 days"}, {400 * 86400.0, "about 400 days"}, {1.624e9 / 3, "about 17 years"},
  };
  for (const auto& [seconds, text] : times) EXPECT_EQ(long_duration_text(seconds), text) << seconds;
}

// A fetch whose rest would take more than a day at the pace of its last
// minute is told so, once a minute has been measured; a quick one, or one
// of a size not known, is not.
TEST(ModelDownload, ASlowFetchIsToldHowLongItWouldTake) {
  using namespace std::chrono_literals;
  const auto t0 = SlowTransfer::Clock::time_point{} + 1000h;
  struct Case {
    const char* name;
    long long total, per_second;
    bool slow;
  } cases[] = {
      {"3 bytes a second of 1.6 GB", 1'624'000'000, 3, true},
      {"1 MB a second of 1.6 GB", 1'624'000'000, 1'000'000, false},
      {"10 kB a second of 1.6 GB (two days)", 1'624'000'000, 10'000, true},
      {"20 kB a second of 1.6 GB (a day)", 1'624'000'000, 20'000, false},
      {"3 bytes a second of a size not known", 0, 3, false},
  };
  for (const Case& c : cases) {
    SlowTransfer watch;
    EXPECT_FALSE(watch.add(0, c.total, t0)) << c.name;
    EXPECT_FALSE(watch.add(30 * c.per_second, c.total, t0 + 30s)) << c.name << ": before a minute";
    const auto verdict = watch.add(60 * c.per_second, c.total, t0 + 60s);
    ASSERT_EQ(verdict.has_value(), c.slow) << c.name;
    if (!verdict) continue;
    EXPECT_DOUBLE_EQ(verdict->rate, static_cast<double>(c.per_second)) << c.name;
    EXPECT_DOUBLE_EQ(verdict->seconds_left, static_cast<double>(c.total - 60 * c.per_second) / c.per_second) << c.name;
  }
  EXPECT_EQ(slow_fetch_text("speech model", {3, 1.624e9 / 3}, "put a ggml model file (.bin) in the folder \"/m\""),
            "The speech model arrives at 3 bytes a second: at that pace the rest would take about 17 years. To use it "
            "sooner, download it another way, quit Velatone, put a ggml model file (.bin) in the folder \"/m\", and "
            "start Velatone again.");
  EXPECT_EQ(slow_fetch_text("speaker voice model", {10'000, 2 * 86400}, "put the file \"v.onnx\" in the model folder"),
            "The speaker voice model arrives at 10 kB a second: at that pace the rest would take about 2 days. To use "
            "it sooner, download it another way, quit Velatone, put the file \"v.onnx\" in the model folder, and start "
            "Velatone again.");
}

TEST(ModelDownload, FailuresLeaveNothingBehindAndSaySo) {
  use_environment();
  ModelServer server(MODEL_BYTES);
  ResettingServer resetting(20000, 100000);
  const std::string closed = testing::closed_url("/model.bin");
  const std::string closed_address = closed.substr(7, closed.find('/', 7) - 7);  // after "http://"
  struct Case {
    std::string url;
    std::string reason;  // a pattern of the part in brackets
  } cases[] = {
      {server.url("/nothing-here"), "the server answered with status 404"},
      {server.url("/page"), "the server sent something that is not a ggml model this version can run"},
      {server.url("/f32.bin"), "the server sent something that is not a ggml model this version can run"},
      {server.url("/short"), "the connection was cut after 4 bytes of 100 kB"},
      {resetting.url(), "the connection (was cut after [0-9]+ (bytes|kB) of 100 kB|to 127\\.0\\.0\\.1:[0-9]+ was cut "
                        "before anything arrived)"},
      {closed, "could not connect to " + closed_address},
      {"ftp://127.0.0.1/model.bin", "the address \"ftp://127\\.0\\.0\\.1/model\\.bin\" is not an http or https address"},
  };
  TempDir dir;
  fs::path dest = dir.path() / "model.bin";
  for (const auto& c : cases) {
    Bytes bytes;
    try {
      detail::fetch_model(c.url, dest, bytes.bar());
      ADD_FAILURE() << c.url << " did not fail";
    } catch (const ModelDownloadError& e) {
      std::string what = e.what();
      // The reason in the program's words, then the folder the user can put a model in.
      EXPECT_TRUE(std::regex_match(
          what, std::regex("Could not download the speech model \\(" + c.reason +
                           "\\)\\. Connect to the internet and try again, or put a ggml model file \\(\\.bin\\) in the "
                           "folder \".*\"\\.")))
          << what;
      EXPECT_TRUE(what.ends_with("folder \"" + (detail::model_cache_dir() / "whisper-large-v3-turbo").string() + "\"."))
          << what;
    }
    EXPECT_FALSE(fs::exists(dest)) << c.url;
    EXPECT_FALSE(leftover_beside(dest)) << c.url;
  }

  // To the recogniser's caller a failed fetch is a model it cannot have.
  TempDir home;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  use_environment();
  ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/nothing-here"));
  RecogniserModule module(detail::whisper_decoding_options);
  EXPECT_THROW(locate_model(WHISPER_PUBLIC_ID, module), RecogniserError);
}

TEST(ModelDownload, ThePublicModelIsFetchedOnceIntoTheCacheAndReused) {
  ModelServer server(MODEL_BYTES);
  TempDir home;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/model.bin"));
  use_environment();
  RecogniserModule module(detail::whisper_decoding_options);
  // Where a model the user puts in the cache is looked for.
  fs::path want = home.path() / "velatone" / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";

  EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), want);
  EXPECT_EQ(testing::read_text(want), MODEL_BYTES);
  EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), want);
  EXPECT_EQ(server.hits, 1);

  // A damaged copy, or one whisper.cpp cannot run or load, is fetched again.
  int hits = 1;
  for (const std::string& bad : {std::string("garbage"), F32_MODEL_BYTES,
                                 testing::read_text(testing::fuzz_input("speech_model", "tensor-of-nine-dimensions.bin"))}) {
    testing::write_text(want, bad);
    EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), want);
    EXPECT_EQ(server.hits, ++hits);
    EXPECT_EQ(testing::read_text(want), MODEL_BYTES);
  }
}

// A damaged copy that no fetch can replace is named, with what is wrong
// with it and how to replace it, at every attempt.
TEST(ModelDownload, ADamagedCopyThatCannotBeReplacedIsNamed) {
  TempDir home;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  ScopedEnv url(WHISPER_URL_VARIABLE, testing::closed_url());
  use_environment();
  RecogniserModule module(detail::whisper_decoding_options);
  const fs::path want = home.path() / "velatone" / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  const std::string half = MODEL_BYTES.substr(0, MODEL_BYTES.size() / 2);
  testing::write_text(want, half);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      locate_model(WHISPER_PUBLIC_ID, module);
      ADD_FAILURE() << "a damaged copy was taken";
    } catch (const ModelDownloadError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("The speech model file \"" + want.string() + "\" is damaged (the data of ", 0), 0u) << what;
      EXPECT_NE(what.find(" runs past the end of the file) and a new copy could not be downloaded ("), std::string::npos)
          << what;
      EXPECT_TRUE(what.ends_with("). Connect to the internet and try again, or replace that file with a whole ggml "
                                 "model file (.bin).")) << what;
    }
    EXPECT_EQ(testing::read_text(want), half);
  }
}

TEST(ModelDownload, AModelPutInTheCacheIsFoundAsInTheModelFolderAndAFormerFetchStillCounts) {
  ModelServer server(MODEL_BYTES);
  TempDir home;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/model.bin"));
  use_environment();
  RecogniserModule module(detail::whisper_decoding_options);
  const fs::path folder = home.path() / "velatone" / "models" / "whisper-large-v3-turbo";
  // One fetched by an earlier version, beside the folder, is still used.
  const fs::path former = home.path() / "velatone" / "models" / "ggml-large-v3-turbo.bin";
  testing::write_text(former, MODEL_BYTES);
  EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), former);
  EXPECT_EQ(server.hits, 0);
  // One there that cannot be run is not; nor is an empty folder: the public
  // model is fetched into the folder.
  testing::write_text(former, "garbage");
  fs::create_directories(folder);
  EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), folder / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(server.hits, 1);
  fs::remove(folder / "ggml-large-v3-turbo.bin");
  // The first ".bin" by name, and the usual name before any other, as in the model folder.
  for (const char* name : {"b-model.bin", "a-model.bin", "ggml-large-v3-turbo.bin"}) {
    testing::write_text(folder / name, MODEL_BYTES);
    EXPECT_EQ(locate_model(WHISPER_PUBLIC_ID, module), folder / name) << name;
  }
  EXPECT_EQ(server.hits, 1) << "nothing fetched for a model the user put there";
}

// A cache others can change stops nothing at start: a model in the model
// folder goes on working, and a use of the cache is refused with the folder
// at fault and how to mend it, although the model lies in it.
TEST(ModelDownload, AnUnsafeCacheIsRefusedOnlyWhenUsed) {
  struct Case {
    const char* name;
    const char* open;  // below the cache's home
  } cases[] = {
      {"the folder above the cache open to all", ""},
      {"the cache itself open to all", "velatone/models"},
      {"a folder between them open to all", "velatone"},
  };
  for (const Case& c : cases) {
    ModelServer server(MODEL_BYTES);
    TempDir home, root;
    const fs::path top = fs::canonical(home.path()) / "cache";
    const fs::path cache = top / "velatone" / "models";
    fs::create_directories(cache / "whisper-large-v3-turbo");
    testing::write_text(cache / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin", MODEL_BYTES);
    const fs::path open = *c.open ? top / c.open : top;
    fs::permissions(open, fs::perms(0777));
    ScopedEnv cache_env("XDG_CACHE_HOME", top.string());
    ScopedEnv models("TALLOWMERE_MODELS", (root.path() / "models").string());
    ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/model.bin"));
    ASSERT_NO_THROW(use_environment()) << c.name;
    RecogniserModule module(detail::whisper_decoding_options);
    try {
      locate_model(WHISPER_PUBLIC_ID, module);
      ADD_FAILURE() << c.name << ": the cache was used";
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The model cache \"" + cache.string() + "\" cannot be used: " + open.string() +
                    " can be changed by other users. Remove their write access (chmod go-w \"" + open.string() +
                    "\") and try again.")
          << c.name;
    }
    EXPECT_EQ(server.hits, 0) << c.name;
    const fs::path local = root.path() / "models" / "whisper-large-v3-turbo";
    testing::write_text(local / "ggml-large-v3-turbo.bin", MODEL_BYTES);
    use_environment();
    EXPECT_EQ(env().whisper_repo, local.string()) << c.name;
    EXPECT_EQ(locate_model(env().whisper_repo, module), local / "ggml-large-v3-turbo.bin") << c.name;
    fs::permissions(open, fs::perms(0700));
  }
}

TEST(ModelDownload, TheMessageNamesTheFoldersTheUserCanWrite) {
  TempDir home, root;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  ScopedEnv url(WHISPER_URL_VARIABLE, testing::closed_url("/model.bin"));
  const fs::path own = home.path() / "velatone" / "models" / "whisper-large-v3-turbo";
  const fs::path models = root.path() / "models";
  fs::create_directories(models);
  const std::string start = "Connect to the internet and try again, or put a ggml model file (.bin) in the folder \"";
  struct Case {
    const char* name;
    fs::path models;
    std::string tail;
  } cases[] = {
      {"a model folder the user may write", models,
       start + own.string() + "\" or in the folder \"" + (models / "whisper-large-v3-turbo").string() +
           "\" and restart Velatone (it looks for that folder when it starts)."},
      // As an installed one the user cannot write.
      {"a model folder that is not there", root.path() / "missing", start + own.string() + "\"."},
  };
  for (const Case& c : cases) {
    Environment e;
    e.root = root.path();
    e.data = root.path() / "data";
    e.models = c.models;
    e.model_cache = home.path() / "velatone" / "models";
    install_environment(e);
    RecogniserModule module(detail::whisper_decoding_options);
    try {
      locate_model(WHISPER_PUBLIC_ID, module);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const ModelDownloadError& err) {
      const std::string what = err.what();
      EXPECT_TRUE(what.ends_with(c.tail)) << c.name << ": " << what;
    }
  }
}

TEST(ModelDownload, CacheFolderAndAddress) {
  TempDir home;
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "");
    ScopedEnv h("HOME", home.path().string());
    use_environment();
    EXPECT_EQ(detail::model_cache_dir(), home.path() / ".cache" / "velatone" / "models");
  }
  {
    ScopedEnv url(WHISPER_URL_VARIABLE, "");
    EXPECT_EQ(detail::model_url(), WHISPER_DEFAULT_URL);
  }
}

// A link planted where the fetch once wrote its part file leads nowhere:
// the fetch writes a file of its own, and the link's target stays as it was.
TEST(ModelDownload, APlantedLinkAtTheTemporaryNameChangesNothing) {
  ModelServer server(MODEL_BYTES);
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  testing::write_text(victim, "keep me");
  const fs::path dest = dir.path() / "cache" / "model.bin";
  fs::create_directories(dest.parent_path());
  fs::create_symlink(victim, dest.string() + ".part");
  detail::fetch_model(server.url("/model.bin"), dest, Bytes().bar());
  EXPECT_EQ(testing::read_text(dest), MODEL_BYTES);
  EXPECT_EQ(testing::read_text(victim), "keep me");
  EXPECT_FALSE(testing::temporary_beside(dest));
}

// The cache is the user's link resolved once; what the fetch makes in it
// is private whatever the umask.
TEST(ModelDownload, TheCacheMayBeTheUsersLinkAndIsPrivate) {
  ModelServer server(MODEL_BYTES);
  TempDir home;
  const fs::path other_disk = fs::canonical(home.path()) / "disk";
  fs::create_directories(other_disk);
  fs::create_directory_symlink(other_disk, home.path() / "cache");
  ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
  ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/model.bin"));
  const mode_t old_mask = umask(022);
  use_environment();
  RecogniserModule module(detail::whisper_decoding_options);
  const fs::path got = locate_model(WHISPER_PUBLIC_ID, module);
  umask(old_mask);
  EXPECT_EQ(got, other_disk / "velatone" / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin");
  EXPECT_EQ(testing::read_text(got), MODEL_BYTES);
  for (const fs::path& folder : {other_disk / "velatone", other_disk / "velatone" / "models", got.parent_path()})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  EXPECT_EQ(fs::status(got).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ModelDownload, TheRecogniserRunsOnTheFetchedTestModel) {
  fs::path model = testing::zero_tiny_model();
  if (model.empty() || !fs::exists(model)) GTEST_SKIP() << "the shared test model is absent";
  ModelServer server(testing::read_text(model));
  TempDir home;
  ScopedEnv cache("XDG_CACHE_HOME", home.path().string());
  ScopedEnv url(WHISPER_URL_VARIABLE, server.url("/model.bin"));
  use_environment();

  WhisperRecogniser rec;
  Bytes bytes;
  rec.module().set_progress_bar(bytes.bar());
  std::vector<float> audio(5 * 16000, 0.0f);
  Json res = rec.transcribe(audio, {WHISPER_PUBLIC_ID, "en", std::nullopt});
  EXPECT_EQ(res["segments"], Json::array());
  // One progress object for the download (bytes), one for the decoding (10 ms units).
  EXPECT_EQ(bytes.totals, (std::vector<long>{static_cast<long>(fs::file_size(model)), 500}));
  EXPECT_EQ(server.hits, 1);
}

}  // namespace
}  // namespace velatone::engine
