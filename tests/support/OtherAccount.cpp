/*
 * Runs a callback in a child process that has given up root, and reduces that child's end to one
 * number for the parent.
 */
#include "tests/support/OtherAccount.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rztest {

pid_t forkAsOtherUser(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Groups and gids go before the uids: once root is gone, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        ::_exit(100);
    ::_exit(fn());
}

int childExitCode(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rztest
