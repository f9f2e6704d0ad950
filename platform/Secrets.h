#pragma once
// Keeping a secret of the user's (a proxy password in the settings) from other users of
// the computer: a file only its owner may read, or on Windows the data protection of the
// user's log-on (DPAPI). No Qt.
#include <optional>
#include <string>

namespace platform {

/// Makes the file readable and writable by its owner alone (0600). True when it is so
/// afterwards; true on Windows, where the settings live in the user's own registry key.
bool restrictToOwner(const std::string& path);
/// Whether others than the owner may read the file (false when it cannot be told).
bool readableByOthers(const std::string& path);

/// Windows: the secret sealed for this user (CryptProtectData), as raw bytes; nothing
/// elsewhere or when the system refuses.
std::optional<std::string> protectSecret(const std::string& secret);
/// Windows: the secret of bytes protectSecret made for this user; nothing elsewhere, for
/// another user's, or for damaged bytes.
std::optional<std::string> unprotectSecret(const std::string& sealed);

}  // namespace platform
