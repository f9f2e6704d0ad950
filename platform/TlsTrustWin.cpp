#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>
// After wincrypt.h: OpenSSL's headers undo the names wincrypt.h takes from them.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/TlsTrust.h"

namespace platform::detail {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Identity, size and last write time (100 ns steps) of a file or folder: a replaced or
// rewritten file, or a folder with entries added or removed, changes it.
std::string pathState(const std::string& path) {
    HANDLE h =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "-";
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return "-";
    auto join = [](DWORD hi, DWORD lo) { return (static_cast<uint64_t>(hi) << 32) | lo; };
    return std::to_string(info.dwVolumeSerialNumber) + "/" +
           std::to_string(join(info.nFileIndexHigh, info.nFileIndexLow)) + "/" +
           std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + "/" +
           std::to_string(
               join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
}

// --- test seams ---------------------------------------------------------------------------

std::mutex hooksMutex;
std::wstring extraAnchorStore;

std::wstring extraStoreName() {
    std::lock_guard<std::mutex> g(hooksMutex);
    return extraAnchorStore;
}

// --- the stores ---------------------------------------------------------------------------

constexpr DWORD kLocations[] = {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE};

// When the stores last changed, from the registry keys behind them (the user's and the
// machine's, group policy's included): a key's last write time moves when a certificate
// is added or removed. Cheap enough for every connect, unlike reading the stores
// themselves (up to a second under Wine).
std::string storeState() {
    static const HKEY hives[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    static const wchar_t* const roots[] = {L"SOFTWARE\\Microsoft\\SystemCertificates\\",
                                           L"SOFTWARE\\Policies\\Microsoft\\SystemCertificates\\"};
    std::vector<std::wstring> stores = {L"ROOT", L"AuthRoot", L"CA", L"Disallowed"};
    const std::wstring extra = extraStoreName();
    if (!extra.empty()) stores.push_back(extra);
    std::string key;
    for (HKEY hive : hives)
        for (const wchar_t* root : roots)
            for (const std::wstring& store : stores) {
                const std::wstring path = std::wstring(root) + store + L"\\Certificates";
                HKEY k = nullptr;
                FILETIME written{};
                if (::RegOpenKeyExW(hive, path.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
                    ::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &written);
                    ::RegCloseKey(k);
                    key += std::to_string((static_cast<uint64_t>(written.dwHighDateTime) << 32) |
                                          written.dwLowDateTime);
                } else {
                    key += "-";
                }
                key += ";";
            }
    return key;
}

// Calls f with every certificate of a system store that exists at that location.
template <class F>
void forEachCertificate(const wchar_t* name, DWORD location, F f) {
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
    if (!store) return;
    PCCERT_CONTEXT c = nullptr;
    while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) f(c);
    ::CertCloseStore(store, 0);
}

std::string sha256(const unsigned char* der, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(der, len, md, &n, EVP_sha256(), nullptr)) return {};
    return std::string(reinterpret_cast<char*>(md), n);
}

std::string sha256(X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(x, EVP_sha256(), md, &n)) return {};
    return std::string(reinterpret_cast<char*>(md), n);
}

X509* toX509(PCCERT_CONTEXT c) {
    const unsigned char* p = c->pbCertEncoded;
    return d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
}

// Whether Windows lets the certificate vouch for a TLS server: its enhanced key usage
// (the extension, narrowed by the store's property) names server authentication, or is
// not restricted at all.
bool allowsServerAuth(PCCERT_CONTEXT c) {
    DWORD size = 0;
    ::SetLastError(0);
    if (!::CertGetEnhancedKeyUsage(c, 0, nullptr, &size)) return false;
    std::vector<unsigned char> buf(size ? size : sizeof(CERT_ENHKEY_USAGE));
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buf.data());
    ::SetLastError(0);
    if (!::CertGetEnhancedKeyUsage(c, 0, usage, &size)) return false;
    // None listed: good for every use when Windows found no restriction, else for none.
    if (usage->cUsageIdentifier == 0)
        return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        const char* oid = usage->rgpszUsageIdentifier[i];
        if (std::strcmp(oid, szOID_PKIX_KP_SERVER_AUTH) == 0 ||
            std::strcmp(oid, "2.5.29.37.0") == 0)
            return true;
    }
    return false;
}

// A chain engine of the context's own, made when the context is (anew whenever the stores
// changed, see trustSourceKey): it reads the stores as they are then. Windows' default
// engine would do as well on Windows, but Wine's reads the ROOT store once per process.
struct ChainEngine {
    HCERTCHAINENGINE handle = nullptr;  // null: Windows' default engine
    ChainEngine() {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        if (!::CertCreateCertificateChainEngine(&config, &handle)) {
            // A system that knows the older, shorter structure alone.
            config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
            if (!::CertCreateCertificateChainEngine(&config, &handle)) handle = nullptr;
        }
    }
    ~ChainEngine() {
        if (handle) ::CertFreeCertificateChainEngine(handle);
    }
    ChainEngine(const ChainEngine&) = delete;
    ChainEngine& operator=(const ChainEngine&) = delete;
};

// What a verification needs beside Windows' own chain engine.
struct TrustData {
    // Made on the first chain that needs Windows' verdict (a chain to an added root needs
    // none, and making it opens ROOT, which Wine answers by writing the stores' keys anew);
    // shared with a chain build still running after its handshake gave up on it.
    mutable std::mutex engineMutex;
    mutable std::shared_ptr<ChainEngine> engine;
    std::shared_ptr<ChainEngine> chainEngine() const {
        std::lock_guard<std::mutex> g(engineMutex);
        if (!engine) engine = std::make_shared<ChainEngine>();
        return engine;
    }
    // The roots added to Windows' trust (SSL_CERT_FILE, SSL_CERT_DIR, a test's store);
    // null when there are none. With the intermediate store's certificates, which help
    // build a chain to them and vouch for nothing.
    X509_STORE* addedAnchors = nullptr;
    STACK_OF(X509) * intermediates = sk_X509_new_null();
    std::set<std::string> disallowed;  // SHA-256 of each certificate of Disallowed
    TrustData() = default;
    TrustData(const TrustData&) = delete;
    TrustData& operator=(const TrustData&) = delete;
    ~TrustData() {
        X509_STORE_free(addedAnchors);
        sk_X509_pop_free(intermediates, X509_free);
    }
};

// Reads what the verification needs now: Disallowed always; the added roots and the
// intermediates when there are added roots.
void readStores(TrustData& data, const std::string& file, const std::string& dirs) {
    for (DWORD where : kLocations)
        forEachCertificate(L"Disallowed", where, [&](PCCERT_CONTEXT c) {
            data.disallowed.insert(sha256(c->pbCertEncoded, c->cbCertEncoded));
        });
    const std::wstring extra = extraStoreName();
    if (file.empty() && dirs.empty() && extra.empty()) return;
    data.addedAnchors = X509_STORE_new();
    if (!data.addedAnchors) return;
    // A file or folder that cannot be read adds nothing; Windows' trust stays.
    if (!file.empty()) X509_STORE_load_file(data.addedAnchors, file.c_str());
    if (!dirs.empty()) X509_STORE_load_path(data.addedAnchors, dirs.c_str());
    auto allowed = [&](PCCERT_CONTEXT c) {
        return !data.disallowed.count(sha256(c->pbCertEncoded, c->cbCertEncoded));
    };
    if (!extra.empty())
        forEachCertificate(extra.c_str(), CERT_SYSTEM_STORE_CURRENT_USER, [&](PCCERT_CONTEXT c) {
            if (!allowed(c) || !allowsServerAuth(c)) return;
            if (X509* x = toX509(c)) {
                X509_STORE_add_cert(data.addedAnchors, x);  // a duplicate is refused harmlessly
                X509_free(x);
            }
        });
    for (DWORD where : kLocations)
        forEachCertificate(L"CA", where, [&](PCCERT_CONTEXT c) {
            if (!allowed(c)) return;
            if (X509* x = toX509(c)) sk_X509_push(data.intermediates, x);
        });
}

std::string derOf(X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

// --- Windows' verdict --------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// What Windows' chain engine and its SSL policy said of a server's certificates.
struct WindowsVerdict {
    bool done = false;          // false: not within the deadline
    DWORD error = 0;            // CertVerifyCertificateChainPolicy's, 0: trusted
    DWORD chainStatus = 0;      // the chain's TrustStatus.dwErrorStatus
    std::vector<std::string> chain;  // leaf first, root last, as Windows built it (DER)
};

// Builds the chain with Windows' engine from the leaf and the certificates the server
// sent, and applies the SSL policy for a server of that name (none: the name is left to
// OpenSSL, for an address). Revocation is not checked, as by Windows' own clients by
// default. Windows may fetch a missing intermediate (AIA) or a root it distributes on
// demand, each fetch bounded by urlTimeoutMs; 0 looks in its caches alone.
WindowsVerdict askWindows(HCERTCHAINENGINE engine, const std::string& leafDer,
                          const std::vector<std::string>& sentDers, const std::wstring& serverName,
                          DWORD urlTimeoutMs) {
    WindowsVerdict v;
    v.done = true;
    v.error = static_cast<DWORD>(CERT_E_CHAINING);
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leafDer.data()),
        static_cast<DWORD>(leafDer.size()));
    if (!cert) return v;
    HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const std::string& der : sentDers)
        if (sent)
            ::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(der.data()),
                                               static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_ALWAYS, nullptr);
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    para.dwUrlRetrievalTimeout = urlTimeoutMs;
    const DWORD flags = urlTimeoutMs == 0 ? CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL : 0;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (::CertGetCertificateChain(engine, cert, nullptr, sent, &para, flags, nullptr, &chain) &&
        chain) {
        v.chainStatus = chain->TrustStatus.dwErrorStatus;
        HTTPSPolicyCallbackData ssl{};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // 0x1000: SECURITY_FLAG_IGNORE_CERT_CN_INVALID (wininet.h), for an address, which
        // OpenSSL matches against the certificate's iPAddress entries instead.
        ssl.fdwChecks = serverName.empty() ? 0x00001000 : 0;
        std::wstring name = serverName;
        ssl.pwszServerName = name.empty() ? nullptr : name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            v.error = status.dwError;
        if (chain->cChain > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            for (DWORD i = 0; i < simple->cElement; ++i) {
                const CERT_CONTEXT* c = simple->rgpElement[i]->pCertContext;
                v.chain.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
            }
        }
        ::CertFreeCertificateChain(chain);
    }
    if (sent) ::CertCloseStore(sent, 0);
    ::CertFreeCertificateContext(cert);
    return v;
}

// askWindows, given up at the deadline: a fetch Windows makes meanwhile can take longer
// than the handshake may. A build still running then finishes on its own thread, on
// copies of its inputs, and its answer is dropped.
WindowsVerdict askWindowsWithin(const std::shared_ptr<ChainEngine>& engine, Clock::time_point deadline,
                                const std::string& leafDer, const std::vector<std::string>& sentDers,
                                const std::wstring& serverName) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Fetches get what is left, up to 5 s each; with under 200 ms left, the caches alone.
    const DWORD urlTimeoutMs =
        left.count() < 200 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), 5000));
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        WindowsVerdict v;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, engine, leafDer, sentDers, serverName, urlTimeoutMs] {
            WindowsVerdict v = askWindows(engine->handle, leafDer, sentDers, serverName, urlTimeoutMs);
            std::lock_guard<std::mutex> g(shared->m);
            shared->v = std::move(v);
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the caches alone.
        return askWindows(engine->handle, leafDer, sentDers, serverName, 0);
    }
    std::unique_lock<std::mutex> lk(shared->m);
    shared->cv.wait_until(lk, deadline, [&] { return shared->v.done; });
    return shared->v;  // done false: not in time
}

// Windows' verdict in OpenSSL's terms, for the handshake's error text.
int x509ErrorOf(const WindowsVerdict& v) {
    if (!v.done) return X509_V_ERR_APPLICATION_VERIFICATION;
    switch (static_cast<HRESULT>(v.error)) {
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case CERT_E_EXPIRED:
            return X509_V_ERR_CERT_HAS_EXPIRED;
        case CERT_E_CN_NO_MATCH:
            return X509_V_ERR_HOSTNAME_MISMATCH;
        case CERT_E_WRONG_USAGE:
            return X509_V_ERR_INVALID_PURPOSE;
        case TRUST_E_CERT_SIGNATURE:
            return X509_V_ERR_CERT_SIGNATURE_FAILURE;
        case CRYPT_E_REVOKED:
            return X509_V_ERR_CERT_REVOKED;
        default:
            return X509_V_ERR_CERT_UNTRUSTED;
    }
}

// --- the verification ----------------------------------------------------------------------

struct Verdict {
    int error = X509_V_ERR_UNSPECIFIED;
    STACK_OF(X509) * chain = nullptr;  // the verified chain, owned
};

// One verification of leaf (with what the server sent) against anchors and data, with the
// handshake's own parameters (host name or address, purpose, depth).
Verdict verifyAgainst(X509_STORE* anchors, const TrustData& data, X509* leaf,
                      STACK_OF(X509) * peerChain, const X509_VERIFY_PARAM* param) {
    Verdict v;
    STACK_OF(X509)* untrusted = peerChain ? sk_X509_dup(peerChain) : sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!untrusted || !ctx) {
        sk_X509_free(untrusted);
        X509_STORE_CTX_free(ctx);
        return v;
    }
    for (int i = 0; i < sk_X509_num(data.intermediates); ++i)
        sk_X509_push(untrusted, sk_X509_value(data.intermediates, i));
    if (X509_STORE_CTX_init(ctx, anchors, leaf, untrusted) == 1 &&
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(ctx), param) == 1) {
        const int ok = X509_verify_cert(ctx);
        v.error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        if (ok != 1 && v.error == X509_V_OK) v.error = X509_V_ERR_UNSPECIFIED;
        if (ok == 1) {
            v.chain = X509_STORE_CTX_get1_chain(ctx);
            for (int i = 0; v.chain && i < sk_X509_num(v.chain); ++i)
                if (data.disallowed.count(sha256(sk_X509_value(v.chain, i))))
                    v.error = X509_V_ERR_CERT_REJECTED;
        }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);  // the certificates belong to their owners
    return v;
}

// The handshake's deadline, kept with its SSL object.
void freeDeadline(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<Clock::time_point*>(ptr);
}

int deadlineIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeDeadline);
    return index;
}

Clock::time_point deadlineOf(X509_STORE_CTX* ctx) {
    const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
    SSL* ssl = sslIndex >= 0 ? static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, sslIndex)) : nullptr;
    const auto* d = ssl && deadlineIndex() >= 0
                        ? static_cast<Clock::time_point*>(SSL_get_ex_data(ssl, deadlineIndex()))
                        : nullptr;
    return d ? *d : Clock::now() + std::chrono::seconds(10);
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Whether any certificate of the chain is in Disallowed, or its root may not vouch for a
// TLS server by the root's properties. Windows' engine judges both itself; they are
// checked again here since Wine's does not.
bool refusedByStores(const TrustData& data, const std::vector<std::string>& chain) {
    for (const std::string& der : chain)
        if (data.disallowed.count(sha256(reinterpret_cast<const unsigned char*>(der.data()), der.size())))
            return true;
    if (chain.empty()) return true;
    PCCERT_CONTEXT root = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain.back().data()),
        static_cast<DWORD>(chain.back().size()));
    if (!root) return true;
    // The properties live with the store's entry: look the root up where Windows found it.
    bool allowed = true;
    for (DWORD where : kLocations)
        for (const wchar_t* name : {L"ROOT", L"AuthRoot"})
            forEachCertificate(name, where, [&](PCCERT_CONTEXT c) {
                if (::CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, root->pCertInfo) &&
                    !allowsServerAuth(c))
                    allowed = false;
            });
    ::CertFreeCertificateContext(root);
    return !allowed;
}

// OpenSSL's verification of the server's chain, replaced (SSL_CTX_set_cert_verify_callback):
// a chain to a root added through SSL_CERT_FILE or SSL_CERT_DIR is OpenSSL's to judge;
// every other chain Windows' chain engine and SSL policy judge, and OpenSSL then checks it
// once more against the root Windows found, the host name or address included.
int verifyWithWindows(X509_STORE_CTX* ctx, void* arg) {
    const auto* data = static_cast<const TrustData*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509)* peerChain = X509_STORE_CTX_get0_untrusted(ctx);
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    const char* host = X509_VERIFY_PARAM_get0_host(const_cast<X509_VERIFY_PARAM*>(param), 0);

    // The roots added through SSL_CERT_FILE or SSL_CERT_DIR first: only OpenSSL can judge
    // a chain to them, and it does so at once.
    Verdict v;
    int addedError = X509_V_OK;  // why the added roots did not vouch for it
    if (data->addedAnchors) {
        v = verifyAgainst(data->addedAnchors, *data, leaf, peerChain, param);
        addedError = v.error;
        if (v.error == X509_V_OK) {
            X509_STORE_CTX_set_error(ctx, v.error);
            X509_STORE_CTX_set0_verified_chain(ctx, v.chain);  // the context owns it now
            return 1;
        }
        sk_X509_pop_free(v.chain, X509_free);
        v = Verdict{};
    }

    std::vector<std::string> sent;
    for (int i = 0; peerChain && i < sk_X509_num(peerChain); ++i) sent.push_back(derOf(sk_X509_value(peerChain, i)));
    const WindowsVerdict w =
        askWindowsWithin(data->chainEngine(), deadlineOf(ctx), derOf(leaf), sent, wide(host ? host : ""));

    if (w.done && w.error == 0 && !refusedByStores(*data, w.chain)) {
        // Trusted by Windows: OpenSSL's own check, anchored at Windows' root, with what
        // Windows built the chain from (an intermediate it fetched included).
        X509_STORE* anchor = X509_STORE_new();
        TrustData through;
        for (size_t i = 0; i < w.chain.size(); ++i) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(w.chain[i].data());
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(w.chain[i].size()));
            if (!x) continue;
            if (i + 1 == w.chain.size()) {
                if (anchor) X509_STORE_add_cert(anchor, x);
                X509_free(x);
            } else {
                sk_X509_push(through.intermediates, x);
            }
        }
        through.disallowed = data->disallowed;
        if (anchor) v = verifyAgainst(anchor, through, leaf, peerChain, param);
        X509_STORE_free(anchor);
    } else {
        v.error = w.done && w.error == 0 ? X509_V_ERR_CERT_REJECTED : x509ErrorOf(w);
    }
    // Refused both ways: a chain that reached an added root says why that root did not do
    // (a wrong name, say) rather than that Windows knows no root for it.
    const bool addedReachedARoot = addedError != X509_V_OK &&
                                   addedError != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
                                   addedError != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT &&
                                   addedError != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN &&
                                   addedError != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    if (v.error != X509_V_OK && w.done && addedReachedARoot) v.error = addedError;
    X509_STORE_CTX_set_error(ctx, v.error);
    if (v.error == X509_V_OK && v.chain)
        X509_STORE_CTX_set0_verified_chain(ctx, v.chain);  // the context owns it now
    else
        sk_X509_pop_free(v.chain, X509_free);
    return v.error == X509_V_OK ? 1 : 0;
}

void freeTrustData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TrustData*>(ptr);
}

// The context's slot for its TrustData, which is freed with the context.
int trustDataIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTrustData);
    return index;
}

}  // namespace

std::string trustSourceKey() {
    const std::string file = env(X509_get_default_cert_file_env());
    const std::string dirs = env(X509_get_default_cert_dir_env());
    std::string key = "system\n" + storeState() + "\n" + file + "\n" + pathState(file) + "\n" + dirs + "\n";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(';', start);  // OpenSSL's list separator on Windows
        if (end == std::string::npos) end = dirs.size();
        if (end > start) key += pathState(dirs.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return key;
}

std::string trustSourceText() {
    const std::string file = env(X509_get_default_cert_file_env());
    const std::string dirs = env(X509_get_default_cert_dir_env());
    std::string text = "Windows' trusted roots";
    if (!file.empty()) text += " and SSL_CERT_FILE=" + file;
    if (!dirs.empty()) text += " and SSL_CERT_DIR=" + dirs;
    return text;
}

void setVerifyDeadline(SSL* ssl, std::chrono::steady_clock::time_point deadline) {
    if (deadlineIndex() < 0) return;
    auto* d = new Clock::time_point(deadline);
    delete static_cast<Clock::time_point*>(SSL_get_ex_data(ssl, deadlineIndex()));
    if (!SSL_set_ex_data(ssl, deadlineIndex(), d)) delete d;
}

void loadTrustedRoots(SSL_CTX* ctx) {
    auto* data = new TrustData;
    readStores(*data, env(X509_get_default_cert_file_env()), env(X509_get_default_cert_dir_env()));
    if (trustDataIndex() < 0 || !SSL_CTX_set_ex_data(ctx, trustDataIndex(), data)) {
        // Without its data no chain can be judged: none is accepted.
        delete data;
        SSL_CTX_set_cert_verify_callback(
            ctx, [](X509_STORE_CTX* c, void*) {
                X509_STORE_CTX_set_error(c, X509_V_ERR_UNSPECIFIED);
                return 0;
            },
            nullptr);
        return;
    }
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithWindows, data);
}

void setExtraAnchorStoreForTests(const std::wstring& name) {
    std::lock_guard<std::mutex> g(hooksMutex);
    extraAnchorStore = name;
}

}  // namespace platform::detail
