// Downloads of the page's attachments: which responses become downloads,
// where a download is written until it is complete, and what the page is
// told when an export fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velatone::host {

// Whether a response with this "Content-Disposition" becomes a download: the
// value begins with "attachment", compared exactly.
bool is_attachment(const std::optional<std::string>& content_disposition);

// The folder the export chooser proposes: the folder chosen for the last
// export of this run (`last`, "" before the first); else the desktop's
// Downloads folder (`downloads`, "" when the desktop names none); else
// "Downloads" in `home`; else `home`. Only folders that exist count.
std::string export_folder(const std::string& last, const std::string& downloads, const std::string& home);

// A new empty file beside `destination` that the download is written to,
// so an existing file there is replaced only once the new one is complete.
// Its name is ".velatone-download-" and six random characters, whatever the
// length of the destination's name. Throws std::system_error when it cannot
// be made.
std::filesystem::path download_temp_file(const std::filesystem::path& destination);

// The file-creation mask the user started Velatone with, kept before the
// process makes what it keeps private; the first call counts. Exports are
// the user's documents and are made with it. user_umask() is 077 until one
// is kept.
void remember_user_umask(mode_t mask);
mode_t user_umask();

// Moves the finished temporary file over the destination in one step. The
// document gets the mode of the file it replaces, else 0666 less `mask`.
// Throws std::system_error, the temporary file removed, when the move fails.
void finish_download(const std::filesystem::path& temp, const std::filesystem::path& destination,
                     mode_t mask = user_umask());

// Removes the temporary file of a failed download; the destination is left
// as it was.
void abandon_download(const std::filesystem::path& temp);

// What the native log holds of a failed step in saving an export: the step
// and the error's name, as "cannot save the export: EISDIR". Never a path:
// the file is named after the session's title, and the log goes into
// support archives.
std::string save_failure_description(const std::string& step, const std::error_code& code);

// The reason given when the document's disk is full (or the user's quota
// is used up there).
inline constexpr const char* kDiskFull = "the disk is full";

// Why the document could not be written: kDiskFull, else the system's words
// for `code`.
std::string write_failure_reason(const std::error_code& code);

// The same for a download that failed writing its file, whose `message`
// ends with the system's words ("Error writing to file: No space left on
// device"): kDiskFull, else those words.
std::string download_write_failure_reason(const std::string& message);

// What the page shows when an export fails: "Could not export: " and the
// reason, ending with a full stop when it ends with none. When the document
// could not be written into `folder`, the message names that folder and
// asks for another place (or, on a full disk, for space there).
std::string export_failure_message(const std::string& reason, const std::filesystem::path& folder = {});

// The reason of an export the backend refused with `status` and `body`: the
// text of a JSON body's "error", else the status's own words ("Not Found").
std::string refused_export_reason(int status, const std::string& body);

// The reason given when the backend does not answer at all.
inline constexpr const char* kEngineNotAnswering = "the engine is not answering";

}  // namespace velatone::host
