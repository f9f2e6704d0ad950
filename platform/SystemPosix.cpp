/*
 * Answers the system questions off Windows: version, registry and running mark have fixed or empty
 * answers, while file ownership and arguments use real data.
 */
#include "platform/System.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::optional<std::array<unsigned, 4>> programFileVersion() { return std::nullopt; }

bool userRegistryKeyExists(const std::string&) { return false; }

bool createUserRegistryKey(const std::string&) { return false; }

void announceRunning(const std::string&) {}

bool openFileOwnedByOtherUser(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;  // nothing known: not taken for ours
    // The effective user counts, since that is the one new files are created as.
    return st.st_uid != ::geteuid();
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool restrictFileToUser(const std::string&, std::string*) { return true; }

}  // namespace platform
