#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>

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
    HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "-";
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return "-";
    auto join = [](DWORD hi, DWORD lo) { return (static_cast<uint64_t>(hi) << 32) | lo; };
    return std::to_string(info.dwVolumeSerialNumber) + "/" +
           std::to_string(join(info.nFileIndexHigh, info.nFileIndexLow)) + "/" +
           std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + "/" +
           std::to_string(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
}

// The system stores the roots come from: trusted roots, and intermediate authorities
// that servers may leave out of their chains.
constexpr const wchar_t* kStores[] = {L"ROOT", L"CA"};

// When the stores last changed, from the registry keys behind them (the user's and the
// machine's, group policy's included): a key's last write time moves when a certificate
// is added or removed. Cheap enough for every connect, unlike reading the stores
// themselves (up to a second under Wine).
std::string storeState() {
    static const HKEY hives[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    static const char* const roots[] = {"SOFTWARE\\Microsoft\\SystemCertificates\\",
                                        "SOFTWARE\\Policies\\Microsoft\\SystemCertificates\\"};
    static const char* const stores[] = {"ROOT", "AuthRoot", "CA"};
    std::string key;
    for (HKEY hive : hives)
        for (const char* root : roots)
            for (const char* store : stores) {
                const std::string path = std::string(root) + store + "\\Certificates";
                HKEY k = nullptr;
                FILETIME written{};
                if (::RegOpenKeyExA(hive, path.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
                    ::RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, &written);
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

void loadStore(X509_STORE* into, const wchar_t* name) {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, name);
    if (!store) return;
    PCCERT_CONTEXT c = nullptr;
    while ((c = ::CertEnumCertificatesInStore(store, c)) != nullptr) {
        const unsigned char* p = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded));
        if (!x) continue;
        X509_STORE_add_cert(into, x);  // a duplicate is refused harmlessly
        X509_free(x);
    }
    ::CertCloseStore(store, 0);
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
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const wchar_t* name : kStores) loadStore(store, name);
}

}  // namespace platform::detail
