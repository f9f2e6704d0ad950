#pragma once
// Opt-in diagnostics: the lines of the hidden log memo and the relay's log lines go to
// standard error when the category is switched on, for example with
// QT_LOGGING_RULES="tarnway.diagnostics=true". Off by default.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)

/// True when the diagnostics category prints.
bool diagnosticsEnabled();
