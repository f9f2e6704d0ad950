#pragma once
// Where a client TLS context takes its trusted roots from, one implementation per system
// (TlsTrustPosix.cpp, TlsTrustWin.cpp). Internal to platform/.
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>

namespace platform::detail {

/// A description of everything the trusted roots are loaded from (the values of
/// SSL_CERT_FILE / SSL_CERT_DIR, the state of the files and folders or system stores they
/// name): equal keys mean a context built now would trust the same roots.
std::string trustSourceKey();

/// Loads the trusted roots into the context: SSL_CERT_FILE / SSL_CERT_DIR when set, else
/// the system's own bundle (POSIX). Never OpenSSL's compiled-in paths on Windows, which
/// name folders of the machine it was built on.
///
/// Windows: its own chain engine and SSL policy decide (CertGetCertificateChain from the
/// certificates the server presented, then CertVerifyCertificateChainPolicy for a server of
/// that name), with every property by which Windows distrusts a root (disabled, distrusted
/// after a date, purposes removed, name constraints), the intermediates it fetches itself
/// and the roots it distributes on demand; revocation is not checked, as by Windows' own
/// clients by default. OpenSSL then checks the chain Windows built once more, host name or
/// address included. Roots from SSL_CERT_FILE / SSL_CERT_DIR are added to Windows' trust,
/// not put in its place: they vouch for a chain Windows refuses for want of a root (with
/// the user's intermediate store helping to build it). A certificate of the Disallowed
/// store is refused either way. The chain build, which may fetch over the network, ends at
/// the handshake's deadline (setVerifyDeadline): it runs on the handshake's worker thread,
/// never on the main thread.
void loadTrustedRoots(SSL_CTX* ctx);

/// Where trust comes from, for the diagnostics of a refused certificate: the system's
/// roots, SSL_CERT_FILE and SSL_CERT_DIR as set now.
std::string trustSourceText();

/// The deadline of the handshake under way on ssl, which ends the verification of the
/// server's certificates (Windows: the chain build and its fetches). Without it: 10 s.
void setVerifyDeadline(SSL* ssl, std::chrono::steady_clock::time_point deadline);

#ifdef _WIN32
/// For tests: one more system store of the current user read as anchors, as ROOT is. A
/// test on real Windows cannot add to the user's ROOT store without a confirmation
/// dialog; a store of its own shows none. Empty: none.
void setExtraAnchorStoreForTests(const std::wstring& name);
#endif

}  // namespace platform::detail
