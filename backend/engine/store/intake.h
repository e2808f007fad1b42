// Recording parts uploaded by the host: each becomes a session of its own,
// linked to its recording by group, part and offset, and is queued.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velatone::engine {

// A body read piece by piece, such as a request body as it arrives.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills up to `max` bytes of `buffer`; returns how many, 0 at the end.
  // Throws when the body cannot be read (the sender went away).
  virtual size_t read(char* buffer, size_t max) = 0;
};

// What the host says about an uploaded part.
struct PartUpload {
  std::optional<std::string> group = std::nullopt;  // the recording; empty or absent: none
  long long part = 1;                               // from 1
  double offset = 0.0;                              // seconds recorded before this part
  std::optional<double> started = std::nullopt;     // the recording's start, seconds since the epoch
  bool final = true;                                // the recording's last part
  bool recovered = false;                           // sent again after a crash of the host
};

// Stores one part as a new session whose "audio.wav" holds the body byte for
// byte, queues it and returns its id. A part whose group and part are
// already stored returns the stored id; its body is not read. Throws
// std::invalid_argument for a started or offset that is no valid time, and
// passes on failures to write or to read the body; a failed body copy
// leaves nothing behind, so the part can be sent again.
std::string import_recording(ByteStream& body, const PartUpload& info = {});

namespace detail {

// A position in seconds as "H:MM:SS" (whole seconds, hours unpadded,
// negative values floor-divided: -1 gives "-1:59:59").
std::string clock(double seconds);

// The part's title: the default title of `start`, then " · part N (from
// H:MM:SS)" unless it is part 1 and final, then " · recovered".
std::string part_title(double start, const PartUpload& info);

}  // namespace detail
}  // namespace velatone::engine
