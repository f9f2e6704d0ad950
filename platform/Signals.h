#pragma once
// Requests to end the program from outside: Ctrl-C, termination and hang-up (POSIX
// SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and close events).
// A signal handler may do almost nothing, so the request is recorded and handed to the
// main thread, where the program closes its links at the service as it does on any
// other way out.
#include <functional>

namespace platform {

/// The request kinds, numbered as the POSIX signals (the exit code is 128 + this).
enum : int { SignalHangup = 1, SignalInterrupt = 2, SignalTerminate = 15 };

/// Catches the three requests from now on, also where they were inherited as ignored
/// (a program started in the background of a script). The first one is recorded at once
/// (terminationSignal) and onRequest runs with it on the main thread, as a posted
/// hand-off; later ones change nothing, since the program is ending already and every
/// wait of its ending has a bound. Call once, on the main thread, before other threads
/// start; a blocking read on the main thread is cut short by the request (it fails with
/// EINTR on POSIX).
void catchTerminationSignals(std::function<void(int signal)> onRequest);

/// The first request caught, 0 while none came. Safe on any thread.
int terminationSignal();

/// A windowed program started from a console writes its --help and --version text
/// there (Windows gives such a program no standard output of its own); no-op elsewhere.
void attachParentConsole();

}  // namespace platform
