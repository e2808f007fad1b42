#include "core/downloads.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Downloads, AttachmentRule) {
  struct Case {
    std::optional<std::string> header;
    bool download;
  };
  const std::vector<Case> cases = {
      {"attachment; filename=\"a.pdf\"", true},
      {"attachment", true},
      {"Attachment; filename=\"a.pdf\"", false},
      {"inline; filename=\"a.pdf\"", false},
      {" attachment", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_attachment(c.header), c.download) << c.header.value_or("<none>");
}

// The export chooser's folder: the last one chosen, else Downloads (the
// desktop's, else the home's), else home; a folder that is gone is passed by.
TEST(Downloads, ExportFolderProposed) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string named = (dir.path() / "Téléchargements").string();
  const std::string chosen = (dir.path() / "exports").string();
  const std::string gone = (dir.path() / "gone").string();
  fs::create_directories(home);
  fs::create_directories(named);
  fs::create_directories(chosen);
  write_text(dir.path() / "a file", "x");
  struct Case {
    std::string last, downloads;
    bool home_downloads;  // whether home holds "Downloads"
    std::string proposed;
  };
  const std::vector<Case> cases = {
      {"", "", false, home},                                  // the desktop names none, home has none
      {"", "", true, home + "/Downloads"},
      {"", named, true, named},                                // the desktop's own name wins
      {"", gone, false, home},                                 // a named folder that does not exist
      {"", gone, true, home + "/Downloads"},
      {chosen, named, true, chosen},                           // after the first export
      {gone, named, false, named},                             // the chosen folder was removed since
      {(dir.path() / "a file").string(), "", false, home},     // not a folder
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(fs::path(home) / "Downloads", ec);
    if (c.home_downloads) fs::create_directories(fs::path(home) / "Downloads");
    EXPECT_EQ(export_folder(c.last, c.downloads, home), c.proposed) << c.last << " | " << c.downloads;
  }
}

TEST(Downloads, ExistingFileIsReplacedOnlyWhenComplete) {
  TempDir dir;
  fs::path dest = dir.path() / "Talk.pdf";
  write_text(dest, "old");

  fs::path failed = download_temp_file(dest);
  EXPECT_EQ(failed.parent_path(), dir.path());
  write_text(failed, "half");
  abandon_download(failed);
  EXPECT_EQ(read_text(dest), "old");
  EXPECT_FALSE(fs::exists(failed));

  fs::path done = download_temp_file(dest);
  write_text(done, "new");
  finish_download(done, dest);
  EXPECT_EQ(read_text(dest), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// An export is the user's document: made with the user's own mask, not the
// private one Velatone keeps its data with, and a file it replaces keeps its
// mode.
TEST(Downloads, AnExportTakesTheUsersModes) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mask;
    int existing;  // the replaced file's mode; -1 for a new file
    mode_t mode;
  } cases[] = {
      {"new, umask 022", 022, -1, 0644},
      {"new, umask 002", 002, -1, 0664},
      {"new, umask 077", 077, -1, 0600},
      {"replacing a shared file", 077, 0644, 0644},
      {"replacing a private file", 022, 0600, 0600},
      {"replacing a group file", 022, 0640, 0640},
  };
  for (const Case& c : cases) {
    const fs::path dest = dir.path() / (std::string(c.name) + ".pdf");
    if (c.existing >= 0) {
      write_text(dest, "old");
      fs::permissions(dest, static_cast<fs::perms>(c.existing));
    }
    const fs::path temp = download_temp_file(dest);
    write_text(temp, "new");
    finish_download(temp, dest, c.mask);
    EXPECT_EQ(read_text(dest), "new") << c.name;
    EXPECT_EQ(static_cast<mode_t>(fs::status(dest).permissions()), c.mode) << c.name;
  }
  remember_user_umask(027);
  const mode_t kept = user_umask();
  remember_user_umask(077);
  EXPECT_EQ(user_umask(), kept) << "the first mask kept counts";
}

// A title can make the chosen name as long as the file system allows: the
// temporary name beside it stays short.
TEST(Downloads, LongNamesAndFailuresThatCanBeTold) {
  TempDir dir;
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xc3\xa9";  // 250 bytes
  for (const std::string& stem : {std::string("a"), std::string(235, 'a'), std::string(251, 'a'), accents}) {
    fs::path dest = dir.path() / (stem + ".txt");
    fs::path temp = download_temp_file(dest);
    EXPECT_LE(temp.filename().string().size(), 25u);
    EXPECT_EQ(temp.parent_path(), dir.path());
    write_text(temp, "text");
    finish_download(temp, dest);
    EXPECT_EQ(read_text(dest), "text") << stem.size();
  }

  try {
    download_temp_file(dir.path() / "missing" / "x.pdf");
    ADD_FAILURE() << "no error for a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  fs::path temp = download_temp_file(dir.path() / "x.pdf");
  EXPECT_THROW(finish_download(temp, dir.path() / "missing" / "x.pdf"), std::system_error);
  EXPECT_FALSE(fs::exists(temp));
}

// The native log goes into support archives: a failed save names the step
// and the error, never the file, whose name is the session's title.
TEST(Downloads, AFailedSaveIsLoggedWithoutItsPath) {
  TempDir dir;
  const fs::path dest = dir.path() / "Board review with Ann.pdf";
  fs::create_directories(dest / "inside");  // a folder in its place: the rename fails
  fs::path temp = download_temp_file(dest);
  try {
    finish_download(temp, dest);
    ADD_FAILURE() << "saved over a folder";
  } catch (const std::system_error& e) {
    std::string logged = save_failure_description("cannot save the export", e.code());
    EXPECT_TRUE(logged == "cannot save the export: EISDIR" || logged == "cannot save the export: ENOTEMPTY" ||
                logged == "cannot save the export: EEXIST")
        << logged;
    EXPECT_EQ(logged.find("Board"), std::string::npos);
    EXPECT_EQ(logged.find(dir.path().string()), std::string::npos);
  }
  EXPECT_EQ(save_failure_description("cannot start the export", std::make_error_code(std::errc::permission_denied)),
            "cannot start the export: EACCES");
}

// A full disk (or quota) is said in plain words, whether the system's code
// or a download's message tells it; other reasons keep the system's words,
// without what a download puts before them.
TEST(Downloads, WriteFailureReasons) {
  const struct {
    std::error_code code;
    std::string reason;
  } codes[] = {
      {std::make_error_code(std::errc::no_space_on_device), kDiskFull},
      {std::error_code(EDQUOT, std::system_category()), kDiskFull},
      {std::make_error_code(std::errc::permission_denied), "Permission denied"},
      {std::make_error_code(std::errc::read_only_file_system), "Read-only file system"},
  };
  for (const auto& c : codes) EXPECT_EQ(write_failure_reason(c.code), c.reason) << c.code.message();
  const struct {
    std::string message, reason;
  } messages[] = {
      {"Error writing to file: No space left on device", kDiskFull},
      {"Error writing to file: Disk quota exceeded", kDiskFull},
      {"Error opening file \u201c/media/stick/.velatone-download-Ab12Cd\u201d: Permission denied", "Permission denied"},
      {"Input/output error", "Input/output error"},
  };
  for (const auto& m : messages) EXPECT_EQ(download_write_failure_reason(m.message), m.reason) << m.message;
}

TEST(Downloads, FailureMessages) {
  // A reason from the engine names no folder; a document that could not be
  // written names the folder it was going to and what to do.
  const struct {
    std::string reason;
    fs::path folder;
    std::string message;
  } messages[] = {
      {kEngineNotAnswering, {}, "Could not export: the engine is not answering."},
      {"Disk full.", {}, "Could not export: Disk full."},
      {"Permission denied", "/home/ann/Shared reports",
       "Could not export to the folder \"/home/ann/Shared reports\": Permission denied. Choose another place to save it."},
      {kDiskFull, "/media/stick",
       "Could not export to the folder \"/media/stick\": the disk is full. Free up space on that disk, or choose another "
       "place to save it."},
  };
  for (const auto& m : messages) EXPECT_EQ(export_failure_message(m.reason, m.folder), m.message) << m.reason;
  struct Case {
    int status;
    const char* body;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {404, "<!doctype html>\n<h1>Not Found</h1>", "Not Found"},
      {500, R"({"error": "The export could not be written."})", "The export could not be written."},
      {500, R"({"error": ""})", "Internal Server Error"},
      {500, R"({"error": 5})", "Internal Server Error"},
      {500, "[1]", "Internal Server Error"},
      {200, "<html>", "the engine answered with status 200"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused_export_reason(c.status, c.body), c.reason) << c.body;
}

}  // namespace
}  // namespace velatone::host
