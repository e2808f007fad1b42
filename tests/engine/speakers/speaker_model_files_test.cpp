// Fetching the speaker models once into the cache, against a loopback HTTP
// server; the model folder's files win when present.
#include "engine/speakers/speaker_model_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/process.h"
#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/speaker_models.h"
#include "engine/store/environment.h"
#include "support/engine_fixture.h"
#include "support/loopback.h"
#include "support/onnx_model.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

// Serves fixed bodies by path, counting requests.
class LoopbackServer {
 public:
  // The constructor returns only once the server is running, so a test can send a request at once
  // and the destructor's stop() meets a server that is already listening.
  LoopbackServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so a request answered with 404 is a hit as well. A test that
      // expects 0 hits therefore rules out failed attempts too.
      ++hits;
      // The map is read here on a server thread without a lock. Change `bodies` only between
      // fetches, as the tests do, never while a request may be running.
      auto it = bodies.find(req.path);
      if (it == bodies.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The system picks a free port, so test runs side by side do not collide. It must be bound
    // before the thread starts, because url() puts port_ into the addresses the fixture hands out.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
    // destroying a thread that is still joinable would end the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::map<std::string, std::string> bodies;
  // Atomic because the server's threads raise it while the test thread reads it.
  std::atomic<int> hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A .tar.bz2 archive of `files` (relative path -> bytes), made with tar.
std::string archive(const std::map<std::string, std::string>& files) {
  testing::TempDir dir;
  // The archive lies beside the folder "in", not inside it. With -C, tar stores each name relative
  // to "in", so the key "other/model.onnx" becomes exactly that member name, without the temporary
  // folder in front.
  std::vector<std::string> argv = {"tar", "-cjf", (dir.path() / "a.tar.bz2").string(), "-C", (dir.path() / "in").string()};
  for (const auto& [name, bytes] : files) {
    testing::write_text(dir.path() / "in" / name, bytes);
    argv.push_back(name);
  }
  // An ASSERT_ macro cannot stand in a function that returns a value, so a failing tar marks the
  // test as failed and the code carries on to the read below.
  EXPECT_EQ(run_process(argv).status, 0);
  return testing::read_text(dir.path() / "a.tar.bz2");
}

// The same relative path serves twice: as the member's name in the archive and as the model's
// place below the cache's model folder.
const std::string SEG_MEMBER = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";

// Every test gets a fresh fixture, hence its own server, hit count and empty folders. The server
// is a member, so it already has its port when SetUp() builds the two addresses.
class SpeakerModelFetch : public testing::EngineTest {
 protected:
  void SetUp() override {
    // The variables are set before the base class sets up, so that whatever it starts finds the
    // temporary folders and the loopback addresses, not the user's own.
    setenv("TALLOWMERE_MODELS", models_.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    setenv(SEG_MODEL_URL_VARIABLE, server_.url("/seg.tar.bz2").c_str(), 1);
    setenv(EMB_MODEL_URL_VARIABLE, server_.url("/emb.onnx").c_str(), 1);
    EngineTest::SetUp();
    server_.bodies["/seg.tar.bz2"] =
        archive({{SEG_MEMBER, seg_}, {"sherpa-onnx-pyannote-segmentation-3-0/README.md", "read me"}});
    server_.bodies["/emb.onnx"] = emb_;
  }
  void TearDown() override {
    // The base class is torn down while the variables still hold; only then are they removed, so
    // that later tests in the same process do not inherit them.
    EngineTest::TearDown();
    for (const char* v : {"TALLOWMERE_MODELS", "XDG_CACHE_HOME", SEG_MODEL_URL_VARIABLE, EMB_MODEL_URL_VARIABLE})
      unsetenv(v);
  }
  fs::path cached_seg() const { return cache_.path() / "velatone" / "models" / SEG_MEMBER; }
  fs::path cached_emb() const { return cache_.path() / "velatone" / "models" / "nemo_en_titanet_small.onnx"; }
  // The files left in the cache folder, by relative path.
  std::vector<std::string> cache_listing() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty listing instead of an
    // exception.
    for (const auto& e : fs::recursive_directory_iterator(cache_.path(), ec))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), cache_.path()).string());
    // Directory iteration has no fixed order; sorting lets a test compare the listing with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the text of a SpeakerModelError, or "" when the models are in place. Exceptions of other
  // types pass through, which is why the test of a throwing progress function calls
  // ensure_speaker_models() directly.
  std::string failure(const ModelFetchProgress& progress = {}) {
    try {
      ensure_speaker_models(progress);
    } catch (const SpeakerModelError& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir models_, cache_;
  LoopbackServer server_;
  std::string seg_ = testing::onnx_model(testing::SEGMENTATION_METADATA);
  std::string emb_ = testing::onnx_model(testing::EMBEDDING_METADATA, 200000);
};

TEST_F(SpeakerModelFetch, MissingModelsAreFetchedOnceIntoTheCache) {
  EXPECT_EQ(speaker_model_files().segmentation, env().seg_model) << "nothing fetched yet: the model folder's path";
  std::map<std::string, std::pair<long long, long long>> last;
  SpeakerModelFiles files = ensure_speaker_models([&](const std::string& model, long long done, long long total) {
    // Each report overwrites the one before, so after the fetch the map holds the final report for
    // each model, keyed by bare file name.
    last[model] = {done, total};
  });
  EXPECT_EQ(files.segmentation, cached_seg());
  EXPECT_EQ(files.embedding, cached_emb());
  EXPECT_EQ(testing::read_text(files.segmentation), seg_);
  EXPECT_EQ(testing::read_text(files.embedding), emb_);
  // One request for the archive and one for the embedding model.
  EXPECT_EQ(server_.hits, 2);
  const auto emb_size = static_cast<long long>(emb_.size());
  EXPECT_EQ(last["nemo_en_titanet_small.onnx"], std::make_pair(emb_size, emb_size));
  // What is downloaded here is the archive, so its byte count is not the size of seg_; the test
  // only asks that the last report is a complete one.
  EXPECT_EQ(last["model.onnx"].first, last["model.onnx"].second);
  // The exact list also shows that the archive's README.md is not unpacked into the cache and that
  // the archive itself does not stay there.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"velatone/models/nemo_en_titanet_small.onnx",
                                                       "velatone/models/" + SEG_MEMBER}));
  // From now on the speaker steps load the cached copies, and nothing is fetched again.
  EXPECT_EQ(speaker_model_files().segmentation, cached_seg());
  EXPECT_EQ(speaker_model_files().embedding, cached_emb());
  ensure_speaker_models();
  EXPECT_EQ(server_.hits, 2);
}

TEST_F(SpeakerModelFetch, TheModelFoldersFilesWinAndAreNeverFetched) {
  // These bytes are no valid model, yet the files are accepted: at this step a file in the model
  // folder counts by being present, and its content is not a reason to fetch.
  testing::write_text(env().seg_model, "anything");
  testing::write_text(env().emb_model, "anything");
  SpeakerModelFiles files = ensure_speaker_models();
  EXPECT_EQ(files.segmentation, env().seg_model);
  EXPECT_EQ(files.embedding, env().emb_model);
  EXPECT_EQ(server_.hits, 0);
  // One in the folder, the other fetched.
  fs::remove(env().emb_model);
  files = ensure_speaker_models();
  EXPECT_EQ(files.segmentation, env().seg_model);
  EXPECT_EQ(files.embedding, cached_emb());
  EXPECT_EQ(server_.hits, 1);
}

// Models in a cache that others can change are not used: the message names
// that folder and how to mend it, and nothing is fetched.
TEST_F(SpeakerModelFetch, ACacheOthersCanChangeIsRefusedWithItsRemedy) {
  // Both cached models are good, so the refusal can only come from the folder's permissions.
  testing::write_text(cached_seg(), seg_);
  testing::write_text(cached_emb(), emb_);
  // The message gives the folder with symbolic links resolved, so the expected text must be built
  // from the canonical path or it would differ where the temporary folder is reached through a
  // link.
  const fs::path cache = fs::canonical(cache_.path()) / "velatone" / "models";
  fs::permissions(cache, fs::perms(0777));
  EXPECT_EQ(failure(), "The model cache \"" + cache.string() + "\" cannot be used: " + cache.string() +
                           " can be changed by other users. Remove their write access (chmod go-w \"" +
                           cache.string() + "\") and try again.");
  EXPECT_EQ(server_.hits, 0);
  // With write access back to the owner alone, the very same files are accepted.
  fs::permissions(cache, fs::perms(0700));
  EXPECT_EQ(ensure_speaker_models().embedding, cached_emb());
}

TEST_F(SpeakerModelFetch, AnOnnxFileForTheSegmentationAddressIsTakenAsTheModel) {
  // The address still ends in .tar.bz2 while the body is a bare model, so the name in the address
  // does not decide how the download is treated.
  server_.bodies["/seg.tar.bz2"] = seg_;
  EXPECT_EQ(ensure_speaker_models().segmentation, cached_seg());
  EXPECT_EQ(testing::read_text(cached_seg()), seg_);
}

TEST_F(SpeakerModelFetch, ABrokenCachedCopyIsFetchedAgain) {
  // Two kinds of broken copy: one is not ONNX at all, the other is well formed but has only one of
  // the metadata entries a segmentation model needs.
  testing::write_text(cached_emb(), "half a file");
  testing::write_text(cached_seg(), testing::onnx_model({{"sample_rate", "16000"}}));
  ensure_speaker_models();
  EXPECT_EQ(testing::read_text(cached_emb()), emb_);
  EXPECT_EQ(testing::read_text(cached_seg()), seg_);
}

// A broken cached copy that cannot be replaced is named first, with what
// is wrong with it; the next attempt, with the copy gone, is a plain fetch.
TEST_F(SpeakerModelFetch, ABrokenCachedCopyThatCannotBeReplacedIsNamed) {
  // The segmentation model is good, so the embedding model is the only one to be fetched, and its
  // address answers 404.
  testing::write_text(cached_seg(), seg_);
  testing::write_text(cached_emb(), emb_.substr(0, emb_.size() / 2));
  server_.bodies.erase("/emb.onnx");
  const std::string message = failure();
  const std::string named = "The speaker model file \"" + cached_emb().string() + "\" was damaged (it ";
  // rfind with position 0 can match only at the start, so 0 means "begins with". The reason after
  // "(it " is left open here.
  EXPECT_EQ(message.rfind(named, 0), 0u) << message;
  EXPECT_NE(message.find(") and has been removed, and a new copy could not be downloaded (the server answered with status 404). "
                         "Connect to the internet and try again, or put the file \"nemo_en_titanet_small.onnx\" in "),
            std::string::npos)
      << message;
  // The damaged copy goes even though no new one arrived. That is why the second attempt below
  // reports a plain failed download and no damage.
  EXPECT_FALSE(fs::exists(cached_emb()));
  EXPECT_EQ(failure().rfind("Could not download the speaker models (the server answered with status 404). ", 0), 0u);
}

// A failed fetch asks the user to put in place only the models that are
// in neither the model folder nor the cache.
TEST_F(SpeakerModelFetch, AFailedFetchNamesOnlyWhatIsMissing) {
  const std::string places = " in the folder \"" + (cache_.path() / "velatone" / "models").string() +
                             "\" or in the folder \"" + models_.path().string() + "\".";
  const std::string both = "the files \"" + SEG_MEMBER + "\" and \"nemo_en_titanet_small.onnx\"";
  const std::string voice = "the file \"nemo_en_titanet_small.onnx\"";
  const std::string segmentation = "the file \"" + SEG_MEMBER + "\"";
  struct Case {
    const char* name;
    std::vector<fs::path> present;
    std::string named;
  } cases[] = {
      {"neither anywhere", {}, both},
      {"the segmentation model cached", {cached_seg()}, voice},
      {"the segmentation model in the model folder", {env().seg_model}, voice},
      {"the voice model cached", {cached_emb()}, segmentation},
      {"the voice model in the model folder", {env().emb_model}, segmentation},
  };
  // With no bodies every request gets a 404, so each case differs only in which files are already
  // present.
  server_.bodies.clear();
  for (const Case& c : cases) {
    for (const fs::path& file : c.present)
      testing::write_text(file, file.filename() == "model.onnx" ? seg_ : emb_);
    // For example, with only the segmentation model cached, the message asks for "the file" and
    // the embedding model alone; with nothing present it says "the files" and joins both names
    // with "and".
    EXPECT_EQ(failure(), "Could not download the speaker models (the server answered with status 404). Connect to the internet "
                         "and try again, or put " + c.named + places)
        << c.name;
    // Both places are emptied, or a model from one case would count as present in the next.
    fs::remove_all(cache_.path() / "velatone");
    for (const fs::path& file : c.present) fs::remove(file);
  }
}

// A model file its checks refuse is named with its problem and how to
// replace it; a problem that is not the file's own is told as it is.
TEST(DamagedModelMessage, NamesTheFileAndHowToReplaceIt) {
  // The function is given a path and a text, and the expected message follows from these two
  // alone.
  const fs::path seg = "/opt/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
  const fs::path emb = "/opt/models/nemo_en_titanet_small.onnx";
  const std::string remedy = " in its place, or remove it so that Velatone downloads a new copy.";
  struct Case {
    fs::path file;
    std::string problem, message;
  } cases[] = {
      {emb, "the speaker model " + emb.string() + " is not a speaker embedding model: its metadata has no \"language\"",
       "The speaker model file \"" + emb.string() +
           "\" is damaged (it is not a speaker embedding model: its metadata has no \"language\"). Put a working copy of "
           "\"nemo_en_titanet_small.onnx\"" + remedy},
      {seg, "the speaker model " + seg.string() + " is not an ONNX model",
       "The speaker model file \"" + seg.string() + "\" is damaged (it is not an ONNX model). Put a working copy of \"" +
           SEG_MEMBER + "\"" + remedy},
      {"/tmp/model.onnx", "the speaker model /tmp/model.onnx cannot be used: its output is 40 wide",
       "The speaker model file \"/tmp/model.onnx\" is damaged (it cannot be used: its output is 40 wide). Put a working "
       "copy of \"model.onnx\"" + remedy},
      {emb, "cannot read the speaker model " + emb.string(), "cannot read the speaker model " + emb.string()},
      {emb, "the speaker model /elsewhere.onnx is not an ONNX model", "the speaker model /elsewhere.onnx is not an ONNX model"},
  };
  // A problem that starts with "the speaker model", this file's path and a space is rewritten, its
  // remainder following "(it ". The last two cases do not start so, one being a read error and one
  // naming another file, and come back unchanged.
  for (const Case& c : cases) EXPECT_EQ(damaged_model_message(c.file, c.problem), c.message) << c.problem;
}

TEST_F(SpeakerModelFetch, WrongOrMissingFilesFailClearlyAndLeaveNothingBehind) {
  // Each variant spoils a single metadata entry of an otherwise complete model, so a refusal can
  // be traced to that entry.
  auto no_dim = testing::EMBEDDING_METADATA;
  no_dim.erase("output_dim");
  auto no_window = testing::SEGMENTATION_METADATA;
  no_window.erase("window_size");
  auto no_language = testing::EMBEDDING_METADATA;
  no_language.erase("language");
  auto three_at_once = testing::SEGMENTATION_METADATA;
  three_at_once["powerset_max_classes"] = "3";
  struct Case {
    const char* name;
    std::string seg_body, emb_body;
    std::string why;
  } cases[] = {
      {"an embedding model without its metadata", seg_, testing::onnx_model(no_dim),
       "the server sent something that is not the speaker embedding model"},
      {"an embedding model the speaker library cannot load", seg_, testing::onnx_model(no_language),
       "the server sent something that is not the speaker embedding model"},
      {"a web page instead of the embedding model", seg_, "<html>Sign in</html>",
       "the server sent something that is not the speaker embedding model"},
      {"an archive without the model", archive({{"other/model.onnx", seg_}}), emb_,
       "the archive holds no " + SEG_MEMBER},
      {"an archive with a model of the wrong kind", archive({{SEG_MEMBER, testing::onnx_model(no_window)}}), emb_,
       "the server sent something that is not the speaker segmentation model"},
      {"an archive with a segmentation model the speaker library cannot load",
       archive({{SEG_MEMBER, testing::onnx_model(three_at_once)}}), emb_,
       "the server sent something that is not the speaker segmentation model"},
      {"a web page instead of the archive", "<html>Sign in</html>", emb_,
       "the server sent something that is not the speaker segmentation model"},
  };
  // In each case one body is bad and the other good, so the reason in the message must belong to
  // the bad one.
  for (const Case& c : cases) {
    server_.bodies["/seg.tar.bz2"] = c.seg_body;
    server_.bodies["/emb.onnx"] = c.emb_body;
    std::string message = failure();
    EXPECT_TRUE(message.starts_with("Could not download the speaker models (" + c.why + ")")) << c.name << ": " << message;
    // The good model of the pair may already be in the cache, so .onnx files are allowed; an
    // archive or a partial download under another ending is not.
    for (const std::string& left : cache_listing())
      EXPECT_TRUE(left.ends_with(".onnx")) << c.name << " left " << left;
    // A seg_body equal to seg_ marks the cases where the embedding model is the bad one. In the
    // others the segmentation body is an archive or a web page, so the cached segmentation model
    // must be absent.
    EXPECT_FALSE(fs::exists(c.seg_body == seg_ ? cached_emb() : cached_seg())) << c.name;
    // Otherwise a good model kept from this case would spare the next one its fetch, and a bad
    // body there would go unnoticed.
    fs::remove_all(cache_.path() / "velatone");
  }
  server_.bodies.clear();
  EXPECT_TRUE(failure().starts_with("Could not download the speaker models (")) << "a 404";
  // Here no server answers at all, a different failure from the 404 above, but the message opens
  // the same way.
  setenv(SEG_MODEL_URL_VARIABLE, testing::closed_url("/seg").c_str(), 1);
  EXPECT_TRUE(failure().starts_with("Could not download the speaker models (")) << "a closed port";
  // It names the folders the user can put the files in: the cache, laid out as the model folder, and
  // the model folder itself, which this user may write.
  EXPECT_TRUE(failure().ends_with("\" in the folder \"" + (cache_.path() / "velatone" / "models").string() +
                                  "\" or in the folder \"" + models_.path().string() + "\"."))
      << failure();
  EXPECT_TRUE(cache_listing().empty());
  // A progress function that throws ends the fetch with its own error.
  server_.bodies["/seg.tar.bz2"] = seg_;
  // The address is pointed back from the closed port to the server, so that bytes arrive and the
  // progress function gets called.
  setenv(SEG_MODEL_URL_VARIABLE, server_.url("/seg.tar.bz2").c_str(), 1);
  EXPECT_THROW(ensure_speaker_models([](const std::string&, long long, long long) { throw std::logic_error("stop"); }),
               std::logic_error);
  // The cache must be clean after this exit too, when an exception cuts the download short.
  EXPECT_TRUE(cache_listing().empty());
}

}  // namespace
}  // namespace velatone::engine
