#include "engine/speakers/sherpa_onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/speakers/onnx_metadata.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/speakers/speakers.h"
#include "support/engine_fixture.h"
#include "support/onnx_model.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

// The real models on an empty model folder of their own.
class SherpaOnnx : public testing::EngineTest {
 protected:
  void SetUp() override {
    setenv("TALLOWMERE_MODELS", models_.path().c_str(), 1);
    const char* dir = std::getenv("VELATONE_SHERPA_ONNX_DIR");
    if (dir) libraries_ = dir;
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("TALLOWMERE_MODELS");
    if (libraries_)
      setenv("VELATONE_SHERPA_ONNX_DIR", libraries_->c_str(), 1);
    else
      unsetenv("VELATONE_SHERPA_ONNX_DIR");
  }

  // The message of the SpeakerModelError that `call` throws, or "".
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const SpeakerModelError& e) {
      return e.what();
    }
    return "";
  }
  std::string diarize_failure() {
    return failure([&] { diarize(samples_); });
  }
  std::string embedder_failure() {
    return failure([] { detail::embedder(); });
  }

  testing::TempDir models_;
  std::optional<std::string> libraries_;  // the run's own VELATONE_SHERPA_ONNX_DIR
  std::vector<float> samples_ = std::vector<float>(SR, 0.0f);
};

TEST_F(SherpaOnnx, TheLibrariesAreLookedForBesideTheProgramUnlessNamed) {
  // The test run names the build's copy; the backend program has it beside itself.
  EXPECT_TRUE(fs::exists(sherpa_onnx_dir() / "libsherpa-onnx-c-api.so"));
  EXPECT_TRUE(fs::exists(sherpa_onnx_dir() / "libonnxruntime.so"));
  setenv("VELATONE_SHERPA_ONNX_DIR", "/somewhere/else", 1);
  EXPECT_EQ(sherpa_onnx_dir(), fs::path("/somewhere/else"));
  unsetenv("VELATONE_SHERPA_ONNX_DIR");
  EXPECT_EQ(sherpa_onnx_dir(), executable_folder() / "sherpa-onnx");
  setenv("VELATONE_SHERPA_ONNX_DIR", "", 1);
  EXPECT_EQ(sherpa_onnx_dir(), executable_folder() / "sherpa-onnx");
}

TEST_F(SherpaOnnx, AMissingLibraryFailsOnUseNotAtStart) {
  const fs::path build = sherpa_onnx_dir();
  testing::TempDir empty, library_only, runtime_only, broken;
  fs::create_symlink(build / "libsherpa-onnx-c-api.so", library_only.path() / "libsherpa-onnx-c-api.so");
  fs::create_symlink(build / "libonnxruntime.so", runtime_only.path() / "libonnxruntime.so");
  testing::write_text(broken.path() / "libsherpa-onnx-c-api.so", "not a library");
  testing::write_text(broken.path() / "libonnxruntime.so", "not a library");
  struct Case {
    fs::path dir;
    std::string message;
  } cases[] = {
      {empty.path(), "speaker library not found: " + (empty.path() / "libsherpa-onnx-c-api.so").string()},
      {library_only.path(), "speaker library not found: " + (library_only.path() / "libonnxruntime.so").string()},
      {runtime_only.path(),
       "speaker library not found: " + (runtime_only.path() / "libsherpa-onnx-c-api.so").string()},
      {broken.path(), "cannot load the speaker library " + (broken.path() / "libsherpa-onnx-c-api.so").string()},
  };
  for (const Case& c : cases) {
    setenv("VELATONE_SHERPA_ONNX_DIR", c.dir.c_str(), 1);
    shutdown();
    EXPECT_NO_THROW(setup());
    EXPECT_EQ(diarize_failure().substr(0, c.message.size()), c.message);
    EXPECT_EQ(embedder_failure().substr(0, c.message.size()), c.message);
  }
}

TEST_F(SherpaOnnx, AMissingModelFileIsNamed) {
  EXPECT_EQ(diarize_failure(), "speaker model not found: " + env().seg_model.string());
  EXPECT_EQ(embedder_failure(), "speaker model not found: " + env().emb_model.string());
  testing::write_text(env().seg_model, "segmentation");
  EXPECT_EQ(diarize_failure(), "speaker model not found: " + env().emb_model.string());
}

// A refused file is named, with what is wrong with it and how to replace it
// (the same model's file name, in the folder it lies in).
TEST_F(SherpaOnnx, AFileThatIsNotAModelNeverReachesTheLibrary) {
  testing::write_text(env().seg_model, "not a model");
  testing::write_text(env().emb_model, testing::onnx_model(testing::EMBEDDING_METADATA));
  EXPECT_EQ(diarize_failure(), "The speaker model file \"" + env().seg_model.string() +
                                   "\" is damaged (it is not an ONNX model). Put a working copy of "
                                   "\"sherpa-onnx-pyannote-segmentation-3-0/model.onnx\" in its place, or remove it "
                                   "so that Velatone downloads a new copy.");
  testing::write_text(env().seg_model, testing::onnx_model(testing::SEGMENTATION_METADATA));
  testing::write_text(env().emb_model, "not a model");
  const std::string emb = "The speaker model file \"" + env().emb_model.string() +
                          "\" is damaged (it is not an ONNX model). Put a working copy of "
                          "\"nemo_en_titanet_small.onnx\" in its place, or remove it so that Velatone downloads a "
                          "new copy.";
  EXPECT_EQ(diarize_failure(), emb);
  EXPECT_EQ(embedder_failure(), emb);
}

// Models of the wrong kind that the library would end the process on (a
// segmentation model without its metadata) or crash with (an embedding model
// of a framework it does not know) are refused first.
TEST_F(SherpaOnnx, AModelOfTheWrongKindIsRefusedBeforeTheLibrarySeesIt) {
  auto seg = testing::SEGMENTATION_METADATA;
  seg.erase("receptive_field_size");
  testing::write_text(env().seg_model, testing::onnx_model(seg));
  testing::write_text(env().emb_model, testing::onnx_model(testing::EMBEDDING_METADATA));
  EXPECT_TRUE(diarize_failure().starts_with(testing::damaged_model_start(
      env().seg_model.string(), "is not a speaker segmentation model: its metadata has no \"receptive_field_size\"")))
      << diarize_failure();
  testing::write_text(env().seg_model, testing::onnx_model(testing::SEGMENTATION_METADATA));
  auto emb = testing::EMBEDDING_METADATA;
  emb["framework"] = "speechbrain";
  testing::write_text(env().emb_model, testing::onnx_model(emb));
  const std::string unknown = testing::damaged_model_start(
      env().emb_model.string(), "is a model of the framework \"speechbrain\", which the speaker library does not know");
  EXPECT_TRUE(diarize_failure().starts_with(unknown)) << diarize_failure();
  EXPECT_TRUE(embedder_failure().starts_with(unknown)) << embedder_failure();
}

// Files with the right metadata and no real graph: their trial run fails to
// load them, and the runtime's words reach the caller before the library
// sees them.
TEST_F(SherpaOnnx, AModelTheLibraryCannotLoadFailsClearly) {
  testing::write_text(env().seg_model, testing::onnx_model(testing::SEGMENTATION_METADATA));
  testing::write_text(env().emb_model, testing::onnx_model(testing::EMBEDDING_METADATA));
  // The runtime's own words stand after "cannot be used: ".
  const std::vector<std::pair<std::string, fs::path>> told = {{diarize_failure(), env().seg_model},
                                                              {embedder_failure(), env().emb_model}};
  for (const auto& [message, file] : told) {
    const std::string start = "The speaker model file \"" + file.string() + "\" is damaged (it cannot be used: ";
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_FALSE(message.starts_with(start + ")")) << message;
    EXPECT_TRUE(message.ends_with(" in its place, or remove it so that Velatone downloads a new copy.")) << message;
  }
}

// The stand-in models of the shared folder, which the real library loads:
// the broken ones would end the process inside the library, so they are
// refused by name and key, and the process goes on to diarize with the
// working ones.
TEST_F(SherpaOnnx, BrokenStandInModelsAreRefusedAndTheProcessGoesOn) {
  const fs::path shared = testing::shared_dir();
  const fs::path standin = shared.empty() ? fs::path() : shared / "models" / "standin";
  if (standin.empty() || !fs::exists(standin / "embedding-without-language.onnx"))
    GTEST_SKIP() << "the shared stand-in speaker models are absent";
  auto place = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  struct Case {
    const char* segmentation;
    const char* embedding;
    std::string message;
  } cases[] = {
      {"segmentation-two-voices.onnx", "embedding-without-language.onnx",
       testing::damaged_model_start(env().emb_model.string(),
                                    "is not a speaker embedding model: its metadata has no \"language\"")},
      {"segmentation-two-voices.onnx", "embedding-without-feat-dim.onnx",
       testing::damaged_model_start(env().emb_model.string(),
                                    "is not a speaker embedding model: its metadata has no \"feat_dim\"")},
      {"segmentation-powerset-3.onnx", "embedding.onnx",
       testing::damaged_model_start(env().seg_model.string(),
                                    "cannot be used: its metadata has \"powerset_max_classes\" \"3\" where the "
                                    "speaker library needs a whole number from 1 to 2")},
  };
  for (const Case& c : cases) {
    place(standin / c.segmentation, env().seg_model);
    place(standin / c.embedding, env().emb_model);
    EXPECT_TRUE(diarize_failure().starts_with(c.message)) << diarize_failure();
    if (std::string(c.embedding) != "embedding.onnx")
      EXPECT_TRUE(embedder_failure().starts_with(c.message)) << embedder_failure();
  }
  place(standin / "segmentation-two-voices.onnx", env().seg_model);
  place(standin / "embedding.onnx", env().emb_model);
  EXPECT_EQ(diarize_failure(), "");
  EXPECT_EQ(embedder_failure(), "");
}

// Copies of the stand-in models with one metadata entry removed, emptied or
// changed, none of which changes what the graphs compute: whatever the
// checks let through, the real library runs to the end on two voices or the
// model's trial run refuses it (each run in a child process, where a fault
// ends only the child).
TEST_F(SherpaOnnx, WhatTheChecksLetThroughTheLibraryRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path shared = testing::shared_dir();
  const fs::path standin = shared.empty() ? fs::path() : shared / "models" / "standin";
  if (standin.empty() || !fs::exists(standin / "embedding.onnx"))
    GTEST_SKIP() << "the shared stand-in speaker models are absent";
  const std::string seg_model = testing::read_text(standin / "segmentation-two-voices.onnx");
  const std::string emb_model = testing::read_text(standin / "embedding.onnx");
  const testing::Metadata seg = read_onnx_metadata(standin / "segmentation-two-voices.onnx");
  const testing::Metadata emb = read_onnx_metadata(standin / "embedding.onnx");

  struct Variant {
    bool segmentation;  // else the voice model
    testing::Metadata meta;
  };
  std::vector<Variant> variants;
  for (bool is_seg : {true, false}) {
    const testing::Metadata& base = is_seg ? seg : emb;
    for (const auto& [key, value] : base) {
      testing::Metadata removed = base, emptied = base;
      removed.erase(key);
      emptied[key] = "";
      variants.push_back({is_seg, removed});
      variants.push_back({is_seg, emptied});
    }
  }
  auto changed = [](testing::Metadata m, std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [k, v] : values) m[k] = v;
    return m;
  };
  for (auto values : std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>>{
           {{"powerset_max_classes", "3"}},
           {{"powerset_max_classes", "1"}, {"num_classes", "4"}},
           {{"num_speakers", "2"}, {"num_classes", "4"}},
           {{"num_classes", "6"}},
           {{"receptive_field_shift", "0"}},
           {{"receptive_field_size", "0"}},
           {{"sample_rate", " +16000 "}},
           {{"window_size", "-160000"}}})
    variants.push_back({true, changed(seg, values)});
  for (auto values : std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>>{
           {{"window_type", "povey"}},
           {{"window_type", "blackman"}},
           {{"window_type", "triangle"}},
           {{"feature_normalize_type", "per_feature"}},
           {{"feature_normalize_type", "global-mean"}},
           {{"feat_dim", "80.0"}},
           {{"window_stride_ms", "0"}},
           {{"sample_rate", "8000"}},
           {{"output_dim", "1000"}},
           {{"output_dim", "100000000"}},
           {{"framework", "NeMo"}}})
    variants.push_back({false, changed(emb, values)});

  // Ten seconds of a low and a high voice taking turns.
  std::vector<float> voices(10 * SR);
  for (size_t i = 0; i < voices.size(); ++i)
    voices[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * ((i / (3 * SR)) % 2 ? 120.0 : 220.0) *
                                                   static_cast<double>(i) / SR));
  int ran = 0;
  // A file is written only when its bytes change, so that the unchanged
  // model keeps the verdict of its trial run.
  std::string seg_written, emb_written;
  auto place = [](const fs::path& file, const std::string& bytes, std::string& written) {
    if (bytes == written) return;
    testing::write_text(file, bytes);
    written = bytes;
  };
  for (const Variant& v : variants) {
    place(env().seg_model, v.segmentation ? testing::with_metadata(seg_model, v.meta) : seg_model, seg_written);
    place(env().emb_model, v.segmentation ? emb_model : testing::with_metadata(emb_model, v.meta), emb_written);
    const bool refused = !failure([&] {
                           if (v.segmentation)
                             check_segmentation_model(env().seg_model);
                           else
                             check_embedding_model(env().emb_model);
                         }).empty();
    if (refused) continue;
    std::string shown;
    for (const auto& [k, value] : v.meta) shown += k + "=" + value + " ";
    ++ran;
    EXPECT_EXIT(
        {
          try {
            diarize(voices);
          } catch (const SpeakerModelError&) {
            // Refused by its trial run: the library never saw it.
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << shown;
  }
  EXPECT_GT(ran, 0);
}

TEST(SherpaOnnxProgress, ExceptionsStayOnOurSideOfTheCallback) {
  std::vector<std::pair<int, int>> seen;
  ChunkProgress on_progress = [&](int done, int total) {
    seen.emplace_back(done, total);
    if (done == 2) throw std::runtime_error("page gone");
  };
  detail::ProgressRelay relay{&on_progress, nullptr};
  for (int done = 1; done <= 3; ++done) EXPECT_EQ(detail::relay_progress(done, 3, &relay), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));
  ASSERT_TRUE(relay.failure);
  EXPECT_THROW(std::rethrow_exception(relay.failure), std::runtime_error);

  ChunkProgress none;
  detail::ProgressRelay quiet{&none, nullptr};
  EXPECT_EQ(detail::relay_progress(1, 1, &quiet), 0);
  EXPECT_FALSE(quiet.failure);
}

}  // namespace
}  // namespace velatone::engine
