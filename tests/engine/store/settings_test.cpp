/*
 * Tests how settings are read, merged and saved, and how the engine's environment is formed from
 * variables, folders and files. The settings tests write settings.json by hand or through
 * save_settings(), then check what get_settings() makes of it: stored values laid over defaults,
 * with repairs made on reading and unknown keys dropped on saving. The environment tests bypass
 * the fixture's SetUp(), arrange folders and variables first, and only then call the function that
 * looks at them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "engine/store/engine.h"
#include "support/disk_sync.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using testing::read_text;
using testing::write_text;

class SettingsTest : public testing::EngineTest {
 protected:
  std::filesystem::path file() const { return data() / "settings.json"; }
  std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
  // The order counts: keys() is compared as a sequence, so the defaults must come in just this
  // order.
  const std::vector<std::string> thirteen = {
      "language",     "sensitivity",       "num_speakers",           "vocabulary",  "next_glossary",
      "next_attendees", "system_audio",    "split_minutes",          "auto_stop_minutes",
      "accepted_terms_version", "accepted_at", "consent_reminder_hidden_for", "setup_done"};
};

TEST_F(SettingsTest, DefaultsDependOnMemory) {
  struct Case {
    double ram;
    int split;
  } cases[] = {{8.0, 30}, {15.49, 30}, {15.5, 60}, {16.0, 60}};
  // The step lies between 15.49, which gives 30 minutes, and 15.5, which gives 60. The memory is
  // changed before each call, so the default has to be worked out at each reading, not once at
  // start.
  for (const auto& c : cases) {
    probe.ram = c.ram;
    Json s = get_settings();
    EXPECT_EQ(keys(s), thirteen);
    EXPECT_EQ(s["split_minutes"], c.split) << c.ram;
    EXPECT_EQ(s["language"], "en");
    EXPECT_EQ(s["system_audio"], true);
  }
}

TEST_F(SettingsTest, BrokenFilesReadAsDefaults) {
  // The bytes FF FE are not UTF-8, and the last four texts are valid JSON but no objects. None of
  // them may make reading the settings fail.
  const char* bodies[] = {"", "{\"language\": \"es\"", "\xff\xfe", "[]", "\"text\"", "42", "null"};
  for (const char* body : bodies) {
    write_text(file(), body);
    EXPECT_EQ(get_settings(), detail::defaults()) << body;
  }
}

TEST_F(SettingsTest, ReadMergesOverDefaultsAndRepairsLanguage) {
  // An unknown key survives reading and follows the thirteen, while a language that is not
  // accepted reads as en.
  write_text(file(), R"({"extra": 1, "language": "de", "num_speakers": 3})");
  Json s = get_settings();
  std::vector<std::string> want = thirteen;
  want.push_back("extra");
  EXPECT_EQ(keys(s), want);
  EXPECT_EQ(s["language"], "en");
  EXPECT_EQ(s["num_speakers"], 3);

  // Even an empty change rewrites the file: extra is dropped, the repaired language is stored, and
  // num_speakers keeps its 3.
  Json saved = save_settings(Json::object());
  EXPECT_EQ(keys(saved), thirteen);
  EXPECT_EQ(saved["language"], "en");
  EXPECT_EQ(saved["num_speakers"], 3);
  EXPECT_EQ(parse_json(read_text(file())), saved);
}

TEST_F(SettingsTest, SaveStoresValuesUnchecked) {
  // A save stores known keys with whatever value they are given, null and wrong types included.
  // The language is repaired only on reading, so the save returns fr and the next reading gives
  // en.
  Json saved = save_settings(Json::parse(R"({"language": "fr", "split_minutes": "abc",
                                             "system_audio": null, "unknown": 1})"));
  EXPECT_EQ(saved["language"], "fr");
  EXPECT_EQ(saved["split_minutes"], "abc");
  EXPECT_TRUE(saved["system_audio"].is_null());
  EXPECT_EQ(saved.find("unknown"), saved.end());
  EXPECT_EQ(get_settings()["language"], "en");
  EXPECT_EQ(get_settings()["split_minutes"], "abc");
  EXPECT_FALSE(testing::temporary_beside(data() / "settings.json"));
}

TEST_F(SettingsTest, NonFiniteValuesAreReadBackAsSaved) {
  // The plain text value between the two numbers shows that the file is still read as a whole and
  // does not fall back to the defaults.
  save_settings({{"sensitivity", std::numeric_limits<double>::infinity()},
                 {"accepted_terms_version", "2026-10.6"},
                 {"split_minutes", std::nan("")}});
  Json now = get_settings();
  EXPECT_EQ(now["accepted_terms_version"], "2026-10.6");
  EXPECT_EQ(now["sensitivity"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(now["split_minutes"].get<double>()));
}

TEST_F(SettingsTest, OverlappingSavesLoseNothing) {
  // Each thread sets its own key many times; with saves serialised every
  // final value survives and no temporary file is left half written.
  const char* keys_to_set[] = {"vocabulary", "next_glossary", "next_attendees", "num_speakers"};
  std::vector<std::thread> threads;
  for (const char* key : keys_to_set)
    threads.emplace_back([key] {
      // Each save reads the file, changes one key and writes everything back, so an unserialised
      // save could restore another thread's older value. Texts go into num_speakers too, which
      // works because saves do not check types.
      for (int i = 0; i < 30; ++i) save_settings(Json::object({{key, std::string(key) + std::to_string(i)}}));
    });
  for (auto& t : threads) t.join();
  Json s = get_settings();
  for (const char* key : keys_to_set) EXPECT_EQ(s[key], std::string(key) + "29");
}

TEST_F(SettingsTest, WriteJsonFormatAndFailure) {
  Json v = Json::object({{"name", "caf\u00e9"}});
  detail::write_json(data() / "x.json", v);
  // Two blanks of indent, the accented letter written as itself and not as an escape, and no line
  // end after the closing brace.
  EXPECT_EQ(read_text(data() / "x.json"), "{\n  \"name\": \"caf\u00e9\"\n}");
  EXPECT_FALSE(testing::temporary_beside(data() / "x.json"));

  // A value with no JSON text fails before anything is written.
  EXPECT_ANY_THROW(detail::write_json(data() / "x.json", Json::object({{"name", std::string("\xff")}})));
  EXPECT_EQ(read_text(data() / "x.json"), "{\n  \"name\": \"caf\u00e9\"\n}");
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_ANY_THROW(detail::write_json(data() / "missing" / "x.json", v));
}

// A save is on the disk when it returns: the file's data, then the folder
// entry of its new name.
TEST_F(SettingsTest, SavesReachTheDiskBeforeTheyReturn) {
  // Resolved first, so that a symbolic link in the path cannot make the same folder compare
  // unequal.
  const std::filesystem::path folder = std::filesystem::canonical(data());
  // Clears what earlier writes have recorded, so that the comparison sees this save alone.
  testing::forget_synced();
  save_settings(Json{{"language", "es"}});
  // The data is synced under the temporary name and the folder after it. If the new name reached
  // the disk first, a power cut could leave it pointing at incomplete contents.
  EXPECT_EQ(testing::synced_paths(),
            (std::vector<std::filesystem::path>{folder / "settings.json.tmp", folder}));
}

class EnvironmentTest : public testing::EngineTest {
 protected:
  // Left empty so that the fixture prepares nothing: these tests choose the folders themselves and
  // call setup() only where they need it.
  void SetUp() override {}
};

TEST_F(EnvironmentTest, DataFolderAndParentsAreCreated) {
  testing::TempDir dir;
  std::filesystem::path nested = dir.path() / "a" / "b" / "data";
  // Both variables must be set before setup() runs, as it takes the folders from them.
  setenv("TALLOWMERE_DATA", nested.c_str(), 1);
  setenv("TALLOWMERE_MODELS", (dir.path() / "models").c_str(), 1);
  setup();
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(env().data, nested);
  // The models folder does not hold the model yet, so the public id is used. Once the folder
  // exists, the same field gives its local path.
  EXPECT_EQ(env().whisper_repo, WHISPER_PUBLIC_ID);
  EXPECT_EQ(env().seg_model, dir.path() / "models" / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  shutdown();

  std::filesystem::create_directories(dir.path() / "models" / "whisper-large-v3-turbo");
  EXPECT_EQ(form_environment().whisper_repo, (dir.path() / "models" / "whisper-large-v3-turbo").string());
  unsetenv("TALLOWMERE_MODELS");
}

// Without TALLOWMERE_MODELS: the installed model folder R/models beside the
// program's folder R/backend, as the window's own backend is told; the
// folder beside the program anywhere else, the build tree included.
TEST_F(EnvironmentTest, DefaultModelFolderFollowsTheLayout) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  // The sibling folder is taken only beside a program folder named backend. The build tree has
  // such a sibling too, but its program folder is backend-bin, so the models folder inside that
  // one is wanted.
  struct Case {
    const char* name;
    fs::path program_folder;
    fs::path sibling_models;  // made when not empty
    fs::path want;
  } cases[] = {
      {"installed", dir.path() / "inst" / "backend", dir.path() / "inst" / "models", dir.path() / "inst" / "models"},
      {"installed without its model folder", dir.path() / "bare" / "backend", {},
       dir.path() / "bare" / "backend" / "models"},
      {"build tree", dir.path() / "build" / "backend-bin", dir.path() / "build" / "models",
       dir.path() / "build" / "backend-bin" / "models"},
      {"a file named models beside it", dir.path() / "odd" / "backend", {}, dir.path() / "odd" / "backend" / "models"},
  };
  fs::create_directories(dir.path() / "odd");
  // A plain file of that name must not pass for the model folder, so testing merely whether the
  // path exists would not do.
  write_text(dir.path() / "odd" / "models", "");
  for (const Case& c : cases) {
    fs::create_directories(c.program_folder);
    if (!c.sibling_models.empty()) fs::create_directories(c.sibling_models);
    EXPECT_EQ(default_models_folder(c.program_folder), c.want) << c.name;
  }
}

// What the user is told of a model cache that may not be used: the folder,
// the one at fault, and how to mend it.
TEST_F(EnvironmentTest, AnUnusableCacheIsToldWithItsRemedy) {
  const std::filesystem::path cache = "/home/ann/.cache/velatone/models", above = "/home/ann/.cache";
  // The last argument chooses the remedy. With true, removing others' write access is enough, and
  // the command names the folder at fault, not the cache below it. With false, the folder has
  // another owner, whose permissions the user cannot change, so another place is suggested.
  const struct {
    UnsafeFolder refusal;
    std::string message;
  } cases[] = {
      {UnsafeFolder(cache, above.string() + " can be changed by other users", above, true),
       "The model cache \"/home/ann/.cache/velatone/models\" cannot be used: /home/ann/.cache can be changed by other "
       "users. Remove their write access (chmod go-w \"/home/ann/.cache\") and try again."},
      {UnsafeFolder(cache, above.string() + " belongs to another user", above, false),
       "The model cache \"/home/ann/.cache/velatone/models\" cannot be used: /home/ann/.cache belongs to another "
       "user. Set XDG_CACHE_HOME to a folder of your own and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(unusable_cache_message(c.refusal), c.message);
}

TEST_F(EnvironmentTest, VersionFileIsTrimmed) {
  // VERSION lies beside the test executable only when a test puts it there.
  std::filesystem::path version = executable_folder() / "VERSION";
  // Stops here if a VERSION file is already present, since the check for "dev" would then fail for
  // an unrelated reason, and the file would be overwritten.
  ASSERT_FALSE(std::filesystem::exists(version));
  EXPECT_EQ(form_environment().version, "dev");
  write_text(version, "1.2.3\n");
  EXPECT_EQ(form_environment().version, "1.2.3");
  // Taken away again because the next run expects to find none.
  std::filesystem::remove(version);
}

}  // namespace
}  // namespace velatone::engine
