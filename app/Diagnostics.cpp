#include "app/Diagnostics.h"

// Debug level carries the lines, and debug is off unless a logging rule switches it on.
Q_LOGGING_CATEGORY(lcDiagnostics, "tarnway.diagnostics", QtInfoMsg)

bool diagnosticsEnabled() {
    return lcDiagnostics().isDebugEnabled();
}
