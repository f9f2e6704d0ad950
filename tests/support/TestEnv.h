#pragma once
// Environment variables, temporary folders and thread ids for the tests, on POSIX and on
// Windows.
#include <string>

namespace rztest {

void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);
/// A new folder under the system's temporary folder, named prefix plus a unique part;
/// throws std::runtime_error when none can be made.
std::string makeTempDir(const std::string& prefix);
/// A new empty file there; throws std::runtime_error when none can be made.
std::string makeTempFile(const std::string& prefix);
/// The most memory the process has held so far (peak resident set / working set), KiB.
long peakMemoryKiB();
/// The system's id of the calling thread.
long systemThreadId();

}  // namespace rztest
