// Downloads of the page's attachments: which responses become downloads,
// and where a download is written until it is complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velatone::host {

// Whether a response with this "Content-Disposition" becomes a download: the
// value begins with "attachment", compared exactly.
bool is_attachment(const std::optional<std::string>& content_disposition);

// A new empty file beside `destination` that the download is written to,
// so an existing file there is replaced only once the new one is complete.
// None when it cannot be made.
std::optional<std::filesystem::path> download_temp_file(const std::filesystem::path& destination);

// Moves the finished temporary file over the destination in one step;
// false (and the temporary file removed) when that fails.
bool finish_download(const std::filesystem::path& temp, const std::filesystem::path& destination);

// Removes the temporary file of a failed download; the destination is left
// as it was.
void abandon_download(const std::filesystem::path& temp);

}  // namespace velatone::host
