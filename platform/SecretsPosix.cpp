/*
 * Guards a secret's file through its POSIX mode bits alone; the sealing functions always return
 * nothing here.
 */
#include <sys/stat.h>

#include "platform/Secrets.h"

namespace platform {

bool restrictToOwner(const std::string& path) {
    return ::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0;
}

bool readableByOthers(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Any bit for group or others counts: 0640 leaves 040 and gives true, 0600 leaves 0.
    return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::optional<std::string> protectSecret(const std::string&) {
    return std::nullopt;
}

std::optional<std::string> unprotectSecret(const std::string&) {
    return std::nullopt;
}

}  // namespace platform
