#pragma once
// Where a client TLS context takes its trusted roots from, one implementation per system
// (TlsTrustPosix.cpp, TlsTrustWin.cpp). Internal to platform/.
#include <openssl/ssl.h>

#include <string>

namespace platform::detail {

/// A description of everything the trusted roots are loaded from (the values of
/// SSL_CERT_FILE / SSL_CERT_DIR, the state of the files and folders or system stores they
/// name): equal keys mean a context built now would trust the same roots.
std::string trustSourceKey();

/// Loads the trusted roots into the context: SSL_CERT_FILE / SSL_CERT_DIR when set, else
/// the system's own (the bundle on POSIX; on Windows the ROOT and CA certificate stores,
/// never OpenSSL's compiled-in paths, which name folders of the machine it was built on).
void loadTrustedRoots(SSL_CTX* ctx);

}  // namespace platform::detail
