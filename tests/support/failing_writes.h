// Makes writes fail as on a full disk, for tests of what a failed save
// leaves behind. Works unprivileged: no small file system is needed.
#pragma once

#include <cerrno>
#include <string>

namespace velatone::testing {

// While it lives, every write() of this process to a file whose path ends
// in `suffix` fails with `error` (ENOSPC: the disk is full). One at a time.
// A temporary is matched without its random end: "session.json.tmp" stands
// for "session.json.tmp-Ab3xYz".
class FailingWrites {
 public:
  explicit FailingWrites(const std::string& suffix, int error = ENOSPC);
  ~FailingWrites();
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

}  // namespace velatone::testing
