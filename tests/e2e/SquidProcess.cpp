#include "tests/e2e/SquidProcess.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/LoopbackPeer.h"

namespace e2e {

namespace {

const char* const kSquid = "/usr/sbin/squid";
const char* const kHelpers = "/usr/lib/squid";
const char* const kRealm = "tarnway test";

std::string md5hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::string Squid::Unavailable() {
    if (::geteuid() != 0) return "needs root (Squid runs as the user proxy)";
    if (::access(kSquid, X_OK) != 0) return "squid is not installed (tools/install-deps.sh)";
    if (!::getpwnam("proxy")) return "no user proxy";
    return "";
}

Squid::Squid(Options o) : o_(std::move(o)) {
    const passwd* pw = ::getpwnam("proxy");
    if (!pw) throw std::runtime_error("no user proxy");
    uid_ = pw->pw_uid;
    port_ = rztest::freeLoopbackPort();
    WriteConfig();
    // Squid, running as proxy, writes its logs here and reads the password files.
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* f : {"", "/basic.pw", "/digest.pw", "/squid.conf"})
        if (::chown((dir_.path() + f).c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot hand the folder to proxy");
    Start();
}

Squid::~Squid() {
    Stop();
}

std::string Squid::url(bool withUser) const {
    return std::string("http://") + (withUser ? std::string(kUserinfo) + "@" : "") +
           "127.0.0.1:" + std::to_string(port_);
}

void Squid::WriteConfig() {
    const std::string d = dir_.path();
    // Basic: an Apache MD5 hash, as htpasswd writes it.
    const RunResult hash = run({"openssl", "passwd", "-apr1", kPassword});
    if (hash.status != 0) throw std::runtime_error("openssl passwd failed");
    writeText(d + "/basic.pw", std::string(kUser) + ":" + hash.out);
    // Digest: user:realm:HA1 (digest_file_auth -c).
    writeText(d + "/digest.pw", std::string(kUser) + ":" + kRealm + ":" +
                                    md5hex(std::string(kUser) + ":" + kRealm + ":" + kPassword) +
                                    "\n");
    std::ostringstream c;
    c << "http_port 127.0.0.1:" << port_ << "\n";
    // Offered in this order: Digest first, as company proxies that have both do.
    if (o_.digest)
        c << "auth_param digest program " << kHelpers << "/digest_file_auth -c " << d
          << "/digest.pw\n"
          << "auth_param digest realm " << kRealm << "\n";
    if (o_.basic)
        c << "auth_param basic program " << kHelpers << "/basic_ncsa_auth " << d << "/basic.pw\n"
          << "auth_param basic realm " << kRealm << "\n";
    if (!o_.allowPorts.empty()) {
        c << "acl allowed_ports port";
        for (int p : o_.allowPorts) c << " " << p;
        c << "\nhttp_access deny CONNECT !allowed_ports\n";
    }
    c << "acl authed proxy_auth REQUIRED\n"
         "http_access allow CONNECT authed\n"
         "http_access deny all\n"
         "cache deny all\n"
         "dns_nameservers 127.0.0.1\n"
         "shutdown_lifetime 0 seconds\n"
         "pid_filename "
      << d
      << "/squid.pid\n"
         "cache_log "
      << d
      << "/cache.log\n"
         "access_log stdio:"
      << d
      << "/access.log\n"
         "coredump_dir "
      << d << "\n";
    writeText(d + "/squid.conf", c.str());
}

void Squid::Start() {
    if (pid_ > 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        const int log =
            ::open((dir_.path() + "/squid.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        const std::string conf = dir_.path() + "/squid.conf";
        ::execl(kSquid, kSquid, "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(port_));
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    std::ifstream f(dir_.path() + "/squid.out");
    std::stringstream s;
    s << f.rdbuf();
    throw std::runtime_error("squid did not come up: " + s.str());
}

void Squid::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

std::string Squid::AccessLog() const {
    std::ifstream f(dir_.path() + "/access.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace e2e
