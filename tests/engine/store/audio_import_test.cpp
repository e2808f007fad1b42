/*
 * Imports audio files through a converter program and checks what is left behind: the session's
 * folder, the log events and the queued jobs. Most tests put a small shell script in the
 * converter's place, installed before the import starts; the last ones link in the real ffmpeg and
 * are skipped without it. PATH, the umask and the working directory belong to the whole process,
 * so whatever changes one of them also puts it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "engine/store/audio_import.h"
#include "engine/store/jobs.h"
#include "engine/store/sessions.h"
#include "support/disk_sync.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Converter scripts; each leaves a trace that it ran. A working one copies
// its source (ffmpeg's 3rd argument) to the target (the last).
const char* const CONVERTS = "#!/bin/sh\necho run >> \"$0.ran\"\nfor last; do :; done\n/bin/cp \"$3\" \"$last\"\n";
// The newline that echo adds is part of the error text expected in the log.
const char* const FAILS = "#!/bin/sh\necho run >> \"$0.ran\"\necho 'cannot read input' >&2\nexit 3\n";
// Exit code 0 without an output file still has to count as a failed conversion.
const char* const WRITES_NOTHING = "#!/bin/sh\necho run >> \"$0.ran\"\nexit 0\n";
// Writes 600 digits and then the byte 0xFF, which is not valid UTF-8. This tests both the cut to
// the last 500 characters and the replacement of bytes that JSON text cannot hold.
const char* const LONG_ERROR =
    "#!/bin/sh\necho run >> \"$0.ran\"\ni=0\nwhile [ $i -lt 60 ]; do printf 0123456789 >&2; i=$((i+1)); done\n"
    "printf '\\377' >&2\nexit 4\n";

class AudioImportTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    // The base class goes first, since data() is used right after it.
    EngineTest::SetUp();
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // unset PATH is kept as an empty one.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_ = data() / "fake-bin";
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);  // only the fakes: no real converter
    // Must come before any import, as queued() counts the jobs noted from here on.
    note_jobs();
    source_ = data() / "in" / "Talk.M4A";
    // These 16 bytes are the size the log events are expected to report.
    write_text(source_, "not really audio");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    EngineTest::TearDown();
  }
  void tool(const std::string& name, const char* script) {
    write_text(bin_ / name, script);
    // Without the execute permission the script could not be started, and every case would look
    // like a missing converter.
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  // Each script appends to a file named after its own path, so a run of bin_/ffmpeg leaves
  // bin_/ffmpeg.ran.
  bool ran(const std::string& name) { return fs::exists(bin_ / (name + ".ran")); }
  size_t queued() { return noted_jobs().size(); }
  // Counts the folders directly under data() that hold a session.json; the folders for the fakes
  // and the source have none and do not count.
  size_t session_folders() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(data())) n += fs::exists(e.path() / "session.json");
    return n;
  }

  fs::path bin_, source_;
  std::string saved_path_;
};

TEST(AudioImport, ExtensionTable) {
  // The extension starts at the last dot of the file name and comes back in lower case, beyond
  // ASCII too. A dot in a folder's name, at the very start or at the very end gives no extension.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/a/Talk.M4A", ".m4a"}, {"noext", ""},        {"trail.", ""},         {".hidden", ""},
               {"a.b.WAV", ".wav"},     {"dir.x/file", ""},   {"\xC3\x89T\xC3\x89.MP\xC3\x89", ".mp\xC3\xA9"}};
  for (const auto& c : cases) EXPECT_EQ(detail::extension_of(c.path), c.want) << c.path;
}

TEST_F(AudioImportTest, FfmpegConvertsAndTheSessionIsQueued) {
  tool("ffmpeg", CONVERTS);
  tool("afconvert", CONVERTS);  // never tried on Linux
  std::string sid = import_audio(source_, "Board");
  // The fake converter copies its source, so the same text in audio.wav shows that both paths
  // reached it in the right places.
  EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), "not really audio");
  EXPECT_EQ(load(sid)["title"], "Board");
  EXPECT_FALSE(ran("afconvert"));
  auto imports = log_events("import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["sid"], sid);
  EXPECT_EQ(imports[0]["ext"], ".m4a");
  EXPECT_EQ(imports[0]["bytes"], 16);
  EXPECT_EQ(imports[0]["tool"], "ffmpeg");
  EXPECT_TRUE(log_events("import_convert_failed").empty());
  EXPECT_EQ(queued(), 1u);
}

TEST_F(AudioImportTest, ConvertedAudioIsOnTheDiskBeforeTheIdIsGiven) {
  tool("ffmpeg", CONVERTS);
  // Drops what was synced earlier, so that the list holds this import's paths.
  testing::forget_synced();
  std::string sid = import_audio(source_, "Board");
  const fs::path dir = fs::canonical(session_dir(sid));
  const std::vector<fs::path> synced = testing::synced_paths();
  auto audio = std::find(synced.begin(), synced.end(), dir / "audio.wav");
  ASSERT_NE(audio, synced.end()) << ::testing::PrintToString(synced);
  // The search starts at the audio's own entry, so a sync of the folder counts only when it comes
  // after the file's. The file's contents and its name in the folder need separate syncs to
  // survive a crash.
  EXPECT_NE(std::find(audio, synced.end(), dir), synced.end());
}

TEST_F(AudioImportTest, AFailedConversionIsLoggedAndTheSessionRemoved) {
  struct Case {
    const char* ffmpeg;  // nullptr: not installed
    // A converter that could not be started has no exit code, and the log then holds null, which
    // differs from the 0 of one that ran and wrote nothing.
    Json code;
    std::string err_tail;
  } cases[] = {
      {nullptr, nullptr, ""},
      {FAILS, 3, "cannot read input\n"},
      {WRITES_NOTHING, 0, ""},
      {LONG_ERROR, 4, std::string(499, '9') + "\xEF\xBF\xBD"},
  };
  // The log keeps growing over the cases, so after the nth case exactly n events of each kind must
  // be there, and the last one belongs to the current case.
  size_t n = 0;
  for (const auto& c : cases) {
    // Takes away the previous case's script; removing a file that is not there is no error.
    fs::remove(bin_ / "ffmpeg");
    if (c.ffmpeg) tool("ffmpeg", c.ffmpeg);
    try {
      import_audio(source_, "x");
      ADD_FAILURE() << "no error";
    } catch (const UnreadableAudio& e) {
      EXPECT_STREQ(e.what(), "Could not read that audio file");
    }
    ++n;
    auto failed = log_events("import_convert_failed");
    ASSERT_EQ(failed.size(), n);
    const Json& f = failed.back();
    EXPECT_EQ(f["lvl"], "warn");
    EXPECT_EQ(f["tool"], "ffmpeg");
    EXPECT_EQ(f["code"], c.code);
    EXPECT_EQ(f["ext"], ".m4a");
    EXPECT_FALSE(f.contains("sid"));
    if (c.ffmpeg) {
      std::string tail = f["stderr"];
      // The long text is checked by length and ending, as its digits run from 0 to 9 in turn. The
      // 499 digits take one byte each and U+FFFD takes three, hence 502 bytes for 500 characters.
      if (c.err_tail.size() > 100) {
        EXPECT_EQ(tail.size(), 499u + 3u);  // 500 characters, the last one U+FFFD
        EXPECT_TRUE(tail.ends_with("789\xEF\xBF\xBD"));
      } else {
        EXPECT_EQ(tail, c.err_tail);
      }
    } else {
      EXPECT_FALSE(f["stderr"].get<std::string>().empty());  // why it could not start
    }
    auto gave_up = log_events("import_failed");
    ASSERT_EQ(gave_up.size(), n);
    EXPECT_EQ(gave_up.back()["lvl"], "error");
    EXPECT_EQ(gave_up.back()["ext"], ".m4a");
    EXPECT_EQ(gave_up.back()["bytes"], 16);
    // The session's folder must not outlive the failure, or an entry without audio would stay
    // behind.
    EXPECT_EQ(session_folders(), 0u);
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(AudioImportTest, MissingSourceHasNoSize) {
  tool("ffmpeg", FAILS);
  EXPECT_THROW(import_audio(data() / "absent.mp3"), UnreadableAudio);
  // An unknown size is logged as null, not as 0, which would mean an empty file. The extension
  // comes from the name alone and is still known.
  EXPECT_TRUE(log_events("import_convert_failed")[0]["bytes"].is_null());
  EXPECT_TRUE(log_events("import_failed")[0]["bytes"].is_null());
  EXPECT_EQ(log_events("import_failed")[0]["ext"], ".mp3");
}

TEST_F(AudioImportTest, ConvertersSeeAbsolutePaths) {
  // Writes each argument on a line of its own and then fails, so the import throws once the
  // arguments are on record.
  tool("ffmpeg", "#!/bin/sh\nfor a; do echo \"$a\" >> \"$0.args\"; done\nexit 1\n");
  // Passed on as it stands, this name would be read by ffmpeg as its input option; the absolute
  // path begins with a slash and cannot be.
  write_text(data() / "-i", "x");
  fs::path cwd = fs::current_path();
  // The relative name is found only from this folder.
  fs::current_path(data());
  EXPECT_THROW(import_audio("-i"), UnreadableAudio);
  fs::current_path(cwd);
  std::string args = read_text(bin_ / "ffmpeg.args");
  // The line breaks on both sides make the match cover a whole argument, not a part of a longer
  // one.
  EXPECT_NE(args.find("\n" + (data() / "-i").string() + "\n"), std::string::npos) << args;
  // Audio past 4 GB is written as RF64 rather than cut at the WAV limit.
  EXPECT_NE(args.find("-ar\n16000\n-ac\n1\n-rf64\nauto\n"), std::string::npos) << args;
}

// The converter writes a private file of its own, which then takes the
// audio's name: a link planted there meanwhile is replaced, never written
// through, and the audio is private whatever the umask.
TEST_F(AudioImportTest, TheAudioIsPrivateAndNeverWrittenThroughALink) {
  const fs::path victim = data() / "victim";
  write_text(victim, "keep me");
  tool("ffmpeg", ("#!/bin/sh\nfor last; do :; done\nln -s '" + victim.string() +
                  "' \"$(dirname \"$last\")/audio.wav\"\n/bin/cp \"$3\" \"$last\"\n")
                     .c_str());
  // With this mask a file created in the ordinary way would be readable by group and others, so
  // the check for owner-only permissions below can tell the difference.
  const mode_t old_mask = umask(022);
  const std::string sid = import_audio(source_, "Board");
  umask(old_mask);
  const fs::path audio = session_dir(sid) / "audio.wav";
  EXPECT_FALSE(fs::is_symlink(audio));
  EXPECT_EQ(read_text(audio), "not really audio");
  EXPECT_EQ(fs::status(audio).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(testing::temporary_beside(audio));
}

class RealFfmpegTest : public AudioImportTest {
 protected:
  void SetUp() override {
    AudioImportTest::SetUp();
    // The first folder that has ffmpeg wins. Linking it into bin_ keeps PATH limited to that one
    // folder, so no other converter becomes reachable.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (fs::exists(fs::path(dir) / "ffmpeg") && !fs::exists(bin_ / "ffmpeg"))
        fs::create_symlink(fs::path(dir) / "ffmpeg", bin_ / "ffmpeg");
    // Skipping here leaves out the test's body, but TearDown still runs and restores PATH.
    if (!fs::exists(bin_ / "ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(RealFfmpegTest, ConvertsAnMp3) {
  fs::path shared = testing::shared_dir();
  if (shared.empty() || !fs::exists(shared / "fixtures" / "jfk.mp3"))
    GTEST_SKIP() << "shared fixtures (../shared/fixtures/jfk.mp3) are absent";
  const mode_t old_mask = umask(022);
  std::string sid = import_audio(shared / "fixtures" / "jfk.mp3");
  umask(old_mask);
  // Private whatever the umask, as ffmpeg wrote it.
  EXPECT_EQ(fs::status(session_dir(sid) / "audio.wav").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::string wav = read_text(session_dir(sid) / "audio.wav");
  // A plain WAV header takes 44 bytes, so a longer file has room for samples.
  ASSERT_GT(wav.size(), 44u);
  // WAV numbers are little-endian. The casts matter where char is signed: 16000 is stored as 80 3E
  // 00 00, and 0x80 would otherwise turn negative and set all the higher bits.
  auto u16 = [&](size_t at) { return static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The format chunk follows the room kept for an RF64 header ("JUNK").
  const size_t fmt = wav.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  EXPECT_EQ(u16(fmt + 8), 1);        // PCM
  EXPECT_EQ(u16(fmt + 10), 1);       // mono
  EXPECT_EQ(u32(fmt + 12), 16000u);  // Hz
  EXPECT_EQ(u16(fmt + 22), 16);      // bits
  EXPECT_TRUE(log_events("import_convert_failed").empty());
  EXPECT_EQ(log_events("import")[0]["tool"], "ffmpeg");
  EXPECT_EQ(queued(), 1u);
}

TEST_F(RealFfmpegTest, UnreadableFileFails) {
  write_text(data() / "broken.mp3", std::string(5000, '\x42'));
  EXPECT_THROW(import_audio(data() / "broken.mp3"), UnreadableAudio);
  auto failed = log_events("import_convert_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["tool"], "ffmpeg");
  // The exact code is ffmpeg's own choice, so the test asks only that it is not 0.
  EXPECT_NE(failed[0]["code"], 0);
  EXPECT_FALSE(failed[0]["stderr"].get<std::string>().empty());
  EXPECT_EQ(session_folders(), 0u);
}

}  // namespace
}  // namespace velatone::engine
