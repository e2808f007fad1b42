// A new user's first transcription: no model on disk, so the job fetches the
// speech model and the two speaker models from their download addresses
// (here a loopback server) into the cache once, and never again. A fetch
// that breaks ends the job with a clear error and leaves no partial file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "engine/store/audio.h"
#include "running_backend.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/wav.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;

// The process that holds `file` open, or 0.
pid_t writer_of(const fs::path& file) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec))
      if (fs::read_symlink(fd.path(), fd_ec) == file) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

const char* const SPEECH = "/ggml-large-v3-turbo.bin";
const char* const SEGMENTATION = "/model.onnx";
const char* const VOICE = "/nemo_en_titanet_small.onnx";

class FirstTranscription : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path speech = stand_in_model("script-whisper.bin");
    const fs::path segmentation = stand_in_model("segmentation-two-voices.onnx");
    const fs::path voice = stand_in_model("embedding.onnx");
    if (meeting_wav().empty() || speech.empty() || segmentation.empty() || voice.empty())
      GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
    speech_ = read_bytes(speech);
    segmentation_ = read_bytes(segmentation);
    voice_ = read_bytes(voice);
    serve_all();
    // The first two turns of the meeting, one of each voice: enough for a job.
    std::vector<float> samples = engine::read_audio(meeting_wav());
    samples.resize(14 * 16000);
    write_wav(dir_.path() / "short.wav", samples);
    wav_ = read_bytes(dir_.path() / "short.wav");
    fs::create_directories(dir_.path() / "models");
  }

  void serve_all() {
    server_.serve(SPEECH, speech_);
    server_.serve(SEGMENTATION, segmentation_);
    server_.serve(VOICE, voice_);
  }
  void start_backend() {
    backend_ = std::make_unique<RunningBackend>(BackendFolders{dir_.path() / "data", dir_.path() / "models",
                                                               cache(), server_.url(SPEECH),
                                                               server_.url(SEGMENTATION), server_.url(VOICE)});
    ASSERT_TRUE(backend_->started());
  }
  fs::path cache() const { return dir_.path() / "home" / "cache"; }

  // Every file in the cache folder with its size.
  std::map<std::string, uintmax_t> cached() const {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(cache(), ec))
      if (e.is_regular_file()) out[fs::relative(e.path(), cache()).string()] = e.file_size();
    return out;
  }

  // Uploads the short recording as a new part and waits for its job.
  Json transcribe(const std::string& group, int part, std::vector<std::string>* seen_lines = nullptr) {
    const std::string sid = backend_->upload(wav_, group, part, 14.0 * (part - 1));
    if (sid.empty()) return nullptr;
    Json s = backend_->wait_settled(sid, std::chrono::seconds(240), [&](const Json& p) {
      if (!seen_lines || !p.contains("log")) return;
      for (const Json& l : p["log"]) {
        // Progress lines carry their time first: "12:00:01  text".
        std::string text = l.get<std::string>();
        text = text.substr(text.find("  ") + 2);
        if (std::find(seen_lines->begin(), seen_lines->end(), text) == seen_lines->end())
          seen_lines->push_back(text);
      }
    });
    last_sid_ = sid;
    return s;
  }

  TempDir dir_;
  LoopbackServer server_;
  std::string speech_, segmentation_, voice_, wav_;
  std::unique_ptr<RunningBackend> backend_;
  std::string last_sid_;
};

const std::map<std::string, uintmax_t> complete_cache(size_t speech, size_t segmentation, size_t voice) {
  return {{"velatone/models/whisper-large-v3-turbo/ggml-large-v3-turbo.bin", speech},
          {"velatone/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation},
          {"velatone/models/nemo_en_titanet_small.onnx", voice}};
}

TEST_F(FirstTranscription, FetchesEachModelOnceThenNeverAgain) {
  start_backend();
  std::vector<std::string> seen;
  Json s = transcribe("first", 1, &seen);
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["status"], "done") << s.dump();
  EXPECT_FALSE(s["segments"].empty());
  for (const char* path : {SPEECH, SEGMENTATION, VOICE}) EXPECT_EQ(server_.hits(path), 1) << path;
  EXPECT_EQ(cached(), complete_cache(speech_.size(), segmentation_.size(), voice_.size()));

  // Each fetch is announced and finished once, in this order; apart from
  // them the job's log is that of any job that found speech.
  const std::vector<std::string> fetch_lines = {
      "Downloading the speech model (16 MB), only this once",
      "Downloaded the speech model",
      "Downloading the speaker segmentation model (10 kB), only this once",
      "Downloaded the speaker segmentation model",
      "Downloading the speaker voice model (626 bytes), only this once",
      "Downloaded the speaker voice model",
  };
  std::vector<std::string> fetched, others;
  for (const std::string& line : backend_->progress_lines(last_sid_))
    (line.rfind("Download", 0) == 0 ? fetched : others).push_back(line);
  EXPECT_EQ(fetched, fetch_lines);
  expect_lines(others, SPEECH_JOB_LINES);
  // The progress route showed them while the job ran.
  for (const std::string& line : fetch_lines)
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;

  // A second job uses the cache, and so does the program started again.
  s = transcribe("first", 2);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  backend_->restart();
  ASSERT_TRUE(backend_->started());
  s = transcribe("again", 1);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  for (const char* path : {SPEECH, SEGMENTATION, VOICE}) EXPECT_EQ(server_.hits(path), 1) << path;
  for (const std::string& line : backend_->progress_lines(last_sid_))
    EXPECT_EQ(line.find("Download"), std::string::npos) << line;
  EXPECT_EQ(cached(), complete_cache(speech_.size(), segmentation_.size(), voice_.size()));
}

TEST_F(FirstTranscription, BrokenFetchEndsTheJobWithItsReasonAndLeavesNoPartialFile) {
  start_backend();
  struct Case {
    const char* name;
    const char* path;
    bool cut;             // else the server sends another model's file
    const char* message;  // the start of the job's error
    const char* reason;   // the cause, named inside it
    std::map<std::string, uintmax_t> left;  // what the cache holds afterwards
  };
  const auto all = complete_cache(speech_.size(), segmentation_.size(), voice_.size());
  auto only = [&](std::initializer_list<const char*> keep) {
    std::map<std::string, uintmax_t> out;
    for (const char* k : keep) out.emplace(*all.find(std::string("velatone/models/") + k));
    return out;
  };
  const std::vector<Case> cases = {
      {"speech model cut short", SPEECH, true, "Could not download the speech model (",
       "(the connection was cut after 8 MB of 16 MB)", {}},
      {"speech model is a voice model", SPEECH, false, "Could not download the speech model (",
       "not a ggml model", {}},
      {"segmentation model cut short", SEGMENTATION, true, "Could not download the speaker models (",
       "(the connection was cut after 5 kB of 10 kB)", only({"whisper-large-v3-turbo/ggml-large-v3-turbo.bin"})},
      {"voice model is a segmentation model", VOICE, false, "Could not download the speaker models (",
       "not the speaker embedding model",
       only({"whisper-large-v3-turbo/ggml-large-v3-turbo.bin", "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"})},
  };
  int group = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    serve_all();
    const std::string& body = std::string(c.path) == SPEECH ? speech_ : std::string(c.path) == VOICE ? voice_ : segmentation_;
    if (c.cut)
      server_.serve_cut(c.path, body, body.size() / 2);
    else
      server_.serve(c.path, std::string(c.path) == VOICE ? segmentation_ : voice_);
    Json s = transcribe("broken" + std::to_string(++group), 1);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["status"], "error");
    const std::string error = s.value("error", "");
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(cached(), c.left);
  }
}

// A slow connection is work, not silence: bytes arriving on a model's
// download keep the job alive for its watch (here held to 20 s of silence,
// while the voice model takes about 40 s to arrive).
TEST_F(FirstTranscription, ASlowDownloadIsNotSilence) {
  ScopedEnv quiet("VELATONE_JOB_QUIET_SECONDS", "20");
  server_.serve_slow(VOICE, voice_, voice_.size() / 40 + 1);
  start_backend();
  Json s = transcribe("slow", 1);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(server_.hits(VOICE), 1);
  EXPECT_EQ(cached(), complete_cache(speech_.size(), segmentation_.size(), voice_.size()));
}

// A download that stalls ends by its own rule, as a failed download that
// names its cause and leaves nothing behind; no model is blamed.
TEST_F(FirstTranscription, AStalledDownloadFailsAsADownload) {
  server_.serve_stalled(VOICE, voice_, voice_.size() / 4);
  start_backend();
  Json s = transcribe("stalled", 1);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s.value("error", "").rfind("Could not download the speaker models (the download stalled: nothing arrived "
                                       "for 60 seconds). Connect to the internet and try again, or put the file "
                                       "\"nemo_en_titanet_small.onnx\" in ",
                                       0),
            0u)
      << s.dump();
  EXPECT_EQ(cached(), (std::map<std::string, uintmax_t>{
                          {"velatone/models/whisper-large-v3-turbo/ggml-large-v3-turbo.bin", speech_.size()},
                          {"velatone/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation_.size()}}));
}

// A trickle (a byte every ten seconds) is told as what it is: a stall in
// which a few bytes came, not one in which nothing did.
TEST_F(FirstTranscription, ATrickleIsToldAsOne) {
  server_.serve_slow(VOICE, voice_, 1, std::chrono::seconds(10));
  start_backend();
  Json s = transcribe("trickle", 1);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "error");
  const std::string error = s.value("error", "");
  EXPECT_TRUE(std::regex_search(error, std::regex(R"(^Could not download the speaker models \(the download stalled: )"
                                                  R"(only [4-7] bytes arrived in 60 seconds\)\. )")))
      << error;
  EXPECT_EQ(cached(), (std::map<std::string, uintmax_t>{
                          {"velatone/models/whisper-large-v3-turbo/ggml-large-v3-turbo.bin", speech_.size()},
                          {"velatone/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation_.size()}}));
}

// A server that tells no size: the job says it is downloading and, every
// ten seconds, how much has come; the model is used once all came.
TEST_F(FirstTranscription, ADownloadOfUntoldSizeSaysHowMuchCame) {
  server_.serve_untold(SPEECH, speech_, speech_.size() / 25 + 1);
  start_backend();
  std::vector<std::string> seen;
  Json s = transcribe("untold", 1, &seen);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  std::vector<std::string> fetched;
  for (const std::string& line : backend_->progress_lines(last_sid_))
    if (line.find("speech model") != std::string::npos) fetched.push_back(line);
  ASSERT_GE(fetched.size(), 3u);
  EXPECT_EQ(fetched.front(), "Downloading the speech model (its size is not known), only this once");
  EXPECT_EQ(fetched.back(), "Downloaded the speech model");
  // What came so far grows, in kB under a megabyte.
  long last = -1;
  for (size_t i = 1; i + 1 < fetched.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fetched[i], m, std::regex(R"(Downloaded (\d+) (kB|MB) of the speech model so far)")))
        << fetched[i];
    const long kb = std::stol(m[1]) * (m[2] == "MB" ? 1000 : 1);
    if (m[2] == "kB") EXPECT_LT(kb, 1000) << fetched[i];
    EXPECT_GT(kb, last);
    last = kb;
  }
  // The progress route showed them while the job ran.
  for (const std::string& line : fetched)
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end()) << line;
}

// A download so slow that the rest would take days says, once its pace is
// measured, how fast it goes, how long it would take and where the model can
// be put by hand; it goes on meanwhile.
TEST_F(FirstTranscription, AFetchThatWouldTakeDaysSaysSo) {
  server_.serve_slow(SPEECH, speech_, 50);
  start_backend();
  const std::string sid = backend_->upload(wav_, "days", 1, 0.0);
  ASSERT_FALSE(sid.empty());
  const std::regex told(R"(\d\d:\d\d:\d\d  The speech model arrives at \d+ bytes a second: at that pace the rest )"
                        R"(would take about \d+ days\. To use it sooner, download it another way, quit Velatone, )"
                        R"(put a ggml model file \(\.bin\) in the folder ".*/whisper-large-v3-turbo"( or in the )"
                        R"(folder "[^"]*")?, and start Velatone again\.)");
  Json progress;
  std::string line;
  ASSERT_TRUE(wait_until(
      [&] {
        progress = backend_->get_json("/api/sessions/" + sid + "/progress");
        if (progress.is_object())
          for (const Json& l : progress["log"])
            if (l.get<std::string>().find("arrives at") != std::string::npos) line = l;
        return !line.empty();
      },
      std::chrono::seconds(240)))
      << progress.dump();
  EXPECT_TRUE(std::regex_match(line, told)) << line;
  EXPECT_EQ(backend_->session(sid)["status"], "processing");
}

// A download cut off by the end of its job, killed or ended for its
// silence, leaves no partial file however often it happens: transcribing
// again starts one fresh file, never a second beside the first.
TEST_F(FirstTranscription, AJobEndedMidDownloadLeavesNoPartialFile) {
  ScopedEnv quiet("VELATONE_JOB_QUIET_SECONDS", "10");
  server_.serve_slow(SPEECH, speech_, speech_.size() / 300 + 1);  // five minutes
  start_backend();
  const fs::path folder = cache() / "velatone" / "models" / "whisper-large-v3-turbo";
  auto partials = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().rfind("ggml-large-v3-turbo.bin.tmp-", 0) == 0) out.push_back(e.path());
    return out;
  };
  const std::string sid = backend_->upload(wav_, "cut", 1, 0.0);
  ASSERT_FALSE(sid.empty());
  auto again = [&] {
    auto r = backend_->client().Post("/api/sessions/" + sid + "/retranscribe", "{}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    if (run > 1) again();
    pid_t writer = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = partials();
          EXPECT_LE(now.size(), 1u);
          writer = now.size() == 1 ? writer_of(now.front()) : 0;
          return writer > 0 && fs::file_size(now.front()) > 0;
        },
        std::chrono::seconds(120)));
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    Json s = backend_->wait_settled(sid);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(partials(), std::vector<fs::path>{});
  }
  // A download that stops sending ends its job for silence.
  server_.serve_stalled(SPEECH, speech_, speech_.size() / 4);
  again();
  Json s = backend_->wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "error");
  EXPECT_NE(s.value("error", "").find("reported no progress for 10 seconds"), std::string::npos) << s.dump();
  EXPECT_EQ(partials(), std::vector<fs::path>{});
  EXPECT_EQ(cached(), (std::map<std::string, uintmax_t>{}));
}

// A speech model cut to half its length in the cache is named as damaged,
// with what is wrong and how to replace it, while no new copy can be had;
// once one can, it replaces the damaged file.
TEST_F(FirstTranscription, ADamagedSpeechModelInTheCacheIsNamed) {
  const fs::path model = cache() / "velatone" / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  fs::create_directories(model.parent_path());
  std::ofstream(model, std::ios::binary) << speech_.substr(0, speech_.size() / 2);
  server_.serve_cut(SPEECH, speech_, 0);  // the server hangs up: no copy today
  start_backend();
  Json s = transcribe("damaged", 1);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "error");
  const std::string error = s.value("error", "");
  EXPECT_EQ(error.rfind("The speech model file \"" + model.string() + "\" is damaged (the data of ", 0), 0u) << error;
  EXPECT_NE(error.find("runs past the end of the file) and a new copy could not be downloaded ("), std::string::npos)
      << error;
  EXPECT_TRUE(error.ends_with("Connect to the internet and try again, or replace that file with a whole ggml model "
                              "file (.bin)."))
      << error;
  EXPECT_EQ(fs::file_size(model), speech_.size() / 2);

  server_.serve(SPEECH, speech_);
  s = transcribe("damaged", 2);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(read_bytes(model), speech_);
}

}  // namespace
}  // namespace velatone::testing
