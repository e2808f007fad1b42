#include "support/other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velatone::testing {

namespace {
constexpr uid_t NOBODY = 65534;
}

std::optional<std::string> other_user_unavailable() {
  if (geteuid() != 0) return "switching to another user needs root (CI runs as root)";
  return std::nullopt;
}

int as_other_user(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0)
      _exit(255);
    _exit(child() & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace velatone::testing
