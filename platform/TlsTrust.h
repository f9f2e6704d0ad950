#pragma once
// Where a client TLS context takes its trusted roots from, one implementation per system
// (TlsTrustPosix.cpp, TlsTrustWin.cpp). Internal to platform/.
#include <openssl/ssl.h>

#include <functional>
#include <string>

namespace platform::detail {

/// A description of everything the trusted roots are loaded from (the values of
/// SSL_CERT_FILE / SSL_CERT_DIR, the state of the files and folders or system stores they
/// name): equal keys mean a context built now would trust the same roots.
std::string trustSourceKey();

/// Loads the trusted roots into the context: SSL_CERT_FILE / SSL_CERT_DIR when set, else
/// the system's own (the bundle on POSIX; on Windows see below), never OpenSSL's
/// compiled-in paths on Windows, which name folders of the machine it was built on.
///
/// Windows, as its own chain engine grants trust: the anchors are the roots of the ROOT
/// and AuthRoot stores whose enhanced key usage allows server authentication; the user's
/// intermediate store (CA) only helps build chains, it anchors nothing; a chain with a
/// certificate of the Disallowed store is refused. When a chain fails for want of its
/// issuer, Windows is asked once to build it (which fetches a root it distributes on
/// demand into AuthRoot) and the stores are read again for a second try. That may take
/// seconds: the handshake runs on a worker thread, never on the main thread.
void loadTrustedRoots(SSL_CTX* ctx);

#ifdef _WIN32
/// For tests: one more system store of the current user read as anchors, as ROOT is. A
/// test on real Windows cannot add to the user's ROOT store without a confirmation
/// dialog; a store of its own shows none. Empty: none.
void setExtraAnchorStoreForTests(const std::wstring& name);
/// For tests: what runs in place of asking Windows' chain engine, with the server's
/// certificate (DER); the stores are read again after it. Empty: the chain engine.
void setChainBuilderForTests(std::function<void(const std::string& leafDer)> builder);
#endif

}  // namespace platform::detail
