#pragma once
#include <string>

/// The window program's message when --log-file names a file it cannot write: what
/// happened (detail: the file and the system's reason) and what to do, in the language
/// applang (codes as langText; anything else is English). UTF-8.
std::string logFileFailedText(const std::string& applang, const std::string& detail);
