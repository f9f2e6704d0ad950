#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/TlsTrust.h"

namespace platform::detail {
namespace {

// Type, identity, size and time of a path: a replaced, rewritten or changed file or
// folder (entries added or removed) changes it.
std::string pathState(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::string trustSourceKey() {
    const char* f = std::getenv(X509_get_default_cert_file_env());
    const char* d = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = f ? f : X509_get_default_cert_file();
    const std::string dirs = d ? d : X509_get_default_cert_dir();  // ':'-separated, as OpenSSL reads it
    std::string key = file + "\n" + pathState(file) + "\n" + dirs + "\n";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) key += pathState(dirs.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return key;
}

std::string trustSourceText() {
    const char* f = std::getenv(X509_get_default_cert_file_env());
    const char* d = std::getenv(X509_get_default_cert_dir_env());
    if (!f && !d) return std::string("the system's trusted roots (") + X509_get_default_cert_file() + ")";
    std::string text;
    if (f) text = std::string("SSL_CERT_FILE=") + f;
    if (d) text += std::string(text.empty() ? "" : " and ") + "SSL_CERT_DIR=" + d;
    return text;
}

void setVerifyDeadline(SSL*, std::chrono::steady_clock::time_point) {}  // OpenSSL fetches nothing

void loadTrustedRoots(SSL_CTX* ctx) {
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, else the system's trusted roots.
    SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace platform::detail
