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

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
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
std::function<void(const std::string&)> chainBuilderHook;

std::wstring extraStoreName() {
    std::lock_guard<std::mutex> g(hooksMutex);
    return extraAnchorStore;
}

// --- the stores ---------------------------------------------------------------------------

// Roots: the user's view of ROOT takes in the machine's; AuthRoot holds the roots Windows
// fetched on demand. Both locations are read: duplicates are harmless.
constexpr const wchar_t* kAnchorStores[] = {L"ROOT", L"AuthRoot"};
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

// What a verification needs beside the anchors in the X509_STORE.
struct TrustData {
    STACK_OF(X509) * intermediates = sk_X509_new_null();  // only for building chains
    std::set<std::string> disallowed;                     // SHA-256 of each certificate
    TrustData() = default;
    TrustData(const TrustData&) = delete;
    TrustData& operator=(const TrustData&) = delete;
    ~TrustData() { sk_X509_pop_free(intermediates, X509_free); }
};

// Reads the stores now: anchors into anchors, the rest into data.
void readStores(X509_STORE* anchors, TrustData& data) {
    for (DWORD where : kLocations)
        forEachCertificate(L"Disallowed", where, [&](PCCERT_CONTEXT c) {
            data.disallowed.insert(sha256(c->pbCertEncoded, c->cbCertEncoded));
        });
    auto allowed = [&](PCCERT_CONTEXT c) {
        return !data.disallowed.count(sha256(c->pbCertEncoded, c->cbCertEncoded));
    };
    auto addAnchor = [&](PCCERT_CONTEXT c) {
        if (!allowed(c) || !allowsServerAuth(c)) return;
        if (X509* x = toX509(c)) {
            X509_STORE_add_cert(anchors, x);  // a duplicate is refused harmlessly
            X509_free(x);
        }
    };
    for (const wchar_t* name : kAnchorStores)
        for (DWORD where : kLocations) forEachCertificate(name, where, addAnchor);
    const std::wstring extra = extraStoreName();
    if (!extra.empty())
        forEachCertificate(extra.c_str(), CERT_SYSTEM_STORE_CURRENT_USER, addAnchor);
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

// Lets Windows build the server's chain with its own engine, which fetches a root it
// distributes on demand (into AuthRoot) when the chain needs one. Its answer is not used:
// the stores are read again afterwards.
void askWindowsForChain(X509* leaf, STACK_OF(X509) * peerChain) {
    const std::string leafDer = derOf(leaf);
    if (leafDer.empty()) return;
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> g(hooksMutex);
        hook = chainBuilderHook;
    }
    if (hook) {
        hook(leafDer);
        return;
    }
    PCCERT_CONTEXT cert = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leafDer.data()),
        static_cast<DWORD>(leafDer.size()));
    if (!cert) return;
    // The intermediates the server sent, for the engine to build through.
    HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (sent && peerChain) {
        for (int i = 0; i < sk_X509_num(peerChain); ++i) {
            const std::string der = derOf(sk_X509_value(peerChain, i));
            if (!der.empty())
                ::CertAddEncodedCertificateToStore(
                    sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
        }
    }
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    para.dwUrlRetrievalTimeout = 5000;  // the fetch of a root must not hold the log-in for long
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (::CertGetCertificateChain(nullptr, cert, nullptr, sent, &para, 0, nullptr, &chain) && chain)
        ::CertFreeCertificateChain(chain);
    if (sent) ::CertCloseStore(sent, 0);
    ::CertFreeCertificateContext(cert);
}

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

bool issuerUnknown(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// OpenSSL's verification of the server's chain, replaced (SSL_CTX_set_cert_verify_callback).
int verifyWithWindowsStores(X509_STORE_CTX* ctx, void* arg) {
    const auto* data = static_cast<const TrustData*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509)* peerChain = X509_STORE_CTX_get0_untrusted(ctx);
    const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    Verdict v = verifyAgainst(X509_STORE_CTX_get0_store(ctx), *data, leaf, peerChain, param);
    if (issuerUnknown(v.error)) {
        askWindowsForChain(leaf, peerChain);
        X509_STORE* fresh = X509_STORE_new();
        TrustData freshData;
        if (fresh) {
            readStores(fresh, freshData);
            sk_X509_pop_free(v.chain, X509_free);
            v = verifyAgainst(fresh, freshData, leaf, peerChain, param);
            X509_STORE_free(fresh);
        }
    }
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
    if (file.empty() && dirs.empty()) return "system\n" + storeState();
    std::string key = file + "\n" + pathState(file) + "\n" + dirs + "\n";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(';', start);  // OpenSSL's list separator on Windows
        if (end == std::string::npos) end = dirs.size();
        if (end > start) key += pathState(dirs.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return key;
}

void loadTrustedRoots(SSL_CTX* ctx) {
    const std::string file = env(X509_get_default_cert_file_env());
    const std::string dirs = env(X509_get_default_cert_dir_env());
    if (!file.empty() || !dirs.empty()) {
        if (!file.empty()) SSL_CTX_load_verify_file(ctx, file.c_str());
        if (!dirs.empty()) SSL_CTX_load_verify_dir(ctx, dirs.c_str());
        return;
    }
    auto* data = new TrustData;
    readStores(SSL_CTX_get_cert_store(ctx), *data);
    if (trustDataIndex() < 0 || !SSL_CTX_set_ex_data(ctx, trustDataIndex(), data)) {
        // Without its data no chain can be judged as Windows would: none is accepted.
        delete data;
        SSL_CTX_set_cert_store(ctx, X509_STORE_new());  // frees the filled one
        return;
    }
    SSL_CTX_set_cert_verify_callback(ctx, verifyWithWindowsStores, data);
}

void setExtraAnchorStoreForTests(const std::wstring& name) {
    std::lock_guard<std::mutex> g(hooksMutex);
    extraAnchorStore = name;
}

void setChainBuilderForTests(std::function<void(const std::string& leafDer)> builder) {
    std::lock_guard<std::mutex> g(hooksMutex);
    chainBuilderHook = std::move(builder);
}

}  // namespace platform::detail
