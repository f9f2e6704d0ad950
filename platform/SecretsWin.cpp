// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/Secrets.h"

namespace platform {

bool restrictToOwner(const std::string&) {
    return true;
}

bool readableByOthers(const std::string&) {
    return false;
}

namespace {

// Both directions share the blob handling. The cast drops const only because DATA_BLOB has no
// const form; the input is just read.
std::optional<std::string> seal(const std::string& in, bool protect) {
    DATA_BLOB src{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB out{};
    // No UI: the program never asks anything of the user here.
    const BOOL ok = protect ? CryptProtectData(&src, L"brenlo Tarnway proxy", nullptr, nullptr,
                                               nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
    // On failure there is no output buffer to wipe or free.
    if (!ok) return std::nullopt;
    // Copied by length, since sealed bytes may contain zeros.
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // When unsealing, this buffer holds the plain secret, so it is wiped after the copy and before
    // LocalFree gives the memory back; SecureZeroMemory is not optimised away as a plain memset
    // could be.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

}  // namespace

std::optional<std::string> protectSecret(const std::string& secret) {
    return seal(secret, true);
}

std::optional<std::string> unprotectSecret(const std::string& sealed) {
    return seal(sealed, false);
}

}  // namespace platform
