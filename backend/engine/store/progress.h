// Progress records: what a waiting or running job shows the page. They live
// in memory only, from the moment a job is queued until it ends.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velatone::engine {

// What a job reports; every member is optional.
struct Report {
  std::optional<std::string> stage = std::nullopt;  // a new stage (clears pct and eta)
  std::optional<double> pct = std::nullopt;         // per cent of the stage, kept to one decimal
  std::optional<double> eta = std::nullopt;         // seconds left, kept as a whole number
  std::optional<std::string> log = std::nullopt;    // a progress line; an empty text adds none
};

// The session's record as the page reads it: stage, pct, eta, log, started,
// then queued_ahead (1 = next to run, 0 = not waiting) and elapsed (whole
// seconds). Null Json when the session has no record.
Json get_progress(const std::string& sid);

namespace detail {

// Creates the session's record ("Waiting") when it has none, then applies
// `r`; logs "stage" for a stage and "progress" for a line. Any thread.
// Throws std::invalid_argument when eta is not finite.
void report(const std::string& sid, const Report& r = {});

// Removes the session's record, if any.
void drop_progress(const std::string& sid);

}  // namespace detail
}  // namespace velatone::engine
