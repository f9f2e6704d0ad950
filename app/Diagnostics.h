#pragma once
// Opt-in diagnostics: the lines of the hidden log memo and the relay's log lines go to
// standard error when the category is switched on, for example with
// QT_LOGGING_RULES="tarnway.diagnostics=true", or to a file with --log-file (a program
// with a window has no standard error on Windows). Off by default. The lines never carry
// a password, token or request body.
#include <QLoggingCategory>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)

/// True when the diagnostics category prints.
bool diagnosticsEnabled();

/// The verbose level: besides the events (links opening, open, closed, failed, lost and
/// healed, refusals), the relay's line for each local client's relay connection and for
/// each chunk and datagram it passes on. Off unless --verbose or the setting "verbose"
/// asks for it; it switches no diagnostics on by itself.
void setDiagnosticsVerbose(bool on);
bool diagnosticsVerbose();

/// Takes "--verbose" out of the arguments (the others stay in order) and, when it was
/// there, switches the diagnostics on at the verbose level: into the file when one was
/// started, else on standard error.
void takeVerboseOption(int& argc, char** argv);

/// Switches the diagnostics on and appends them, one time-stamped line each, to the file
/// at path (created readable by this user only), together with the program's warnings.
/// Other messages go where they went before. False, with the reason in *error, when
/// the file cannot be opened; nothing changes then.
bool startDiagnosticsFile(const std::string& path, std::string* error);

/// True once startDiagnosticsFile has succeeded: the diagnostics lines go to the file.
bool diagnosticsFileActive();

/// Takes "--log-file PATH" (or "--log-file=PATH") out of the arguments and starts the
/// file; the other arguments stay in order. False, with the reason in *error, when the
/// option has no value or the file cannot be opened.
bool takeLogFileOption(int& argc, char** argv, std::string* error);
