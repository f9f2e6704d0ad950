#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/Handoff.h"
#include "platform/Signals.h"

namespace platform {

namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the atomic and write. A later request is not
// passed on: the program is ending already, within its own bound, and a Ctrl-C that
// reaches both a script and the tarnway it started must not cut the closing short.
void onSignal(int sig) {
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) return;
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// Reads the self-pipe and hands each request to the main thread. It blocks every
// signal itself, so that they land on a thread whose wait they should cut short.
void watch(std::function<void(int)> onRequest) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const int sig = static_cast<unsigned char>(byte);
        post([onRequest, sig] {
            if (onRequest) onRequest(sig);
        });
    }
}

}  // namespace

void catchTerminationSignals(std::function<void(int signal)> onRequest) {
    if (g_pipe[0] >= 0) return;
    if (::pipe(g_pipe) != 0) return;
    for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Detached for the life of the process: the request may come at any time.
    std::thread(watch, std::move(onRequest)).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read on the main thread ends with EINTR
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int terminationSignal() {
    return g_signal.load();
}

void attachParentConsole() {}

}  // namespace platform
