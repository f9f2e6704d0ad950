#pragma once
// Programs of another account on the same computer, for the tests of a link that serves
// only its own user: a child process of the test (which runs as root) that drops to uid and
// gid 65534 ("nobody" on Debian) with no supplementary groups. Linux only.
#include <sys/types.h>

#include <functional>

namespace rztest {

inline constexpr unsigned kOtherUid = 65534;

/// Forks; the child becomes kOtherUid and ends with fn's result as its exit code (100 when
/// it cannot change its user). The child's pid, or -1.
pid_t forkAsOtherUser(const std::function<int()>& fn);
/// Waits for the child's end (blocking); its exit code, or -1.
int childExitCode(pid_t pid);

}  // namespace rztest
