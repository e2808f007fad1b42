// Audio files the user imports: converted into a new session's "audio.wav"
// (16 kHz mono 16-bit PCM) by an outside converter, then queued.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velatone::engine {

// No converter could read the file. Its message is meant for the user.
class UnreadableAudio : public std::invalid_argument {
 public:
  UnreadableAudio() : std::invalid_argument("Could not read that audio file") {}
};

// Creates a session (the default title when `title` is absent or empty),
// converts `source` into its audio with "ffmpeg", queues it and returns its
// id. A converter that fails or cannot be started is logged and the next
// one, if any, tried. When none succeeds the session folder is removed and
// UnreadableAudio is thrown, or std::system_error (ENOSPC) when a converter
// said the disk or the quota was full. The source is
// never changed. Waits for the converters, without a time limit.
std::string import_audio(const std::filesystem::path& source, const std::optional<std::string>& title = std::nullopt);

namespace detail {

// The file name's extension from its last dot, lower-cased, or "" when the
// name has no dot or only a leading or trailing one.
std::string extension_of(const std::filesystem::path& source);

}  // namespace detail
}  // namespace velatone::engine
