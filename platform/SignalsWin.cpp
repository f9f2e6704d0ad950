#include <windows.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "platform/Handoff.h"
#include "platform/Signals.h"

namespace platform {

namespace {

// What Windows allows a console program between the close event and its end.
constexpr DWORD kConsoleCloseMs = 5000;

std::atomic<int> g_signal{0};
std::function<void(int)>* g_onRequest = nullptr;

// Windows runs this on a thread of its own, not in a signal context.
BOOL WINAPI onConsoleEvent(DWORD type) {
    int sig = 0;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            sig = SignalInterrupt;
            break;
        case CTRL_CLOSE_EVENT:
            sig = SignalHangup;
            break;
        // CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT reach services alone: Windows ends an
        // interactive console program at sign-out and shutdown without either (and gives
        // a program that loads user32.dll, as Qt does, neither of them at all).
        default:
            return FALSE;
    }
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, sig)) return TRUE;
    std::function<void(int)> onRequest = g_onRequest ? *g_onRequest : nullptr;
    post([onRequest, sig] {
        if (onRequest) onRequest(sig);
    });
    // For a closed console the process ends when this returns, and Windows ends it
    // anyway kConsoleCloseMs after the event: the main thread gets all of that time to
    // tell the service and the gateways (its close requests wait at most 2 s, the
    // tunnels' releases 1 s). When it is done first, the process's exit ends this wait.
    if (sig == SignalHangup) Sleep(kConsoleCloseMs);
    return TRUE;
}

}  // namespace

void catchTerminationSignals(std::function<void(int signal)> onRequest) {
    if (g_onRequest) return;
    g_onRequest = new std::function<void(int)>(std::move(onRequest));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int terminationSignal() {
    return g_signal.load();
}

void attachParentConsole() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    std::FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
}

}  // namespace platform
