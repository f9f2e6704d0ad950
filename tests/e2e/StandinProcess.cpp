#include "StandinProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

pid_t spawn(const std::vector<std::string>& argv, int& outFd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(p[1]);
    if (pid < 0) {
        ::close(p[0]);
        return -1;
    }
    outFd = p[0];
    return pid;
}
}  // namespace

const Certs& testCerts() {
    static TempDir dir;
    static Certs certs = [] {
        Certs c;
        c.dir = dir.path() + "/certs";
        RunResult r = run({"bash", std::string(STANDIN_SRC) + "/make-certs.sh", c.dir});
        if (r.status != 0) throw std::runtime_error("make-certs.sh failed");
        c.ca = c.dir + "/ca.pem";
        c.cert = c.dir + "/localhost.pem";
        c.key = c.dir + "/localhost.key";
        return c;
    }();
    return certs;
}

Standin::Standin(const std::string& dataFile) {
    const Certs& c = testCerts();
    std::string data = dataFile.empty() ? std::string(STANDIN_SRC) + "/demo-devices.json" : dataFile;
    pid_ = spawn({STANDIN_EXE, "--data", data, "--cert", c.cert, "--key", c.key}, out_);
    if (pid_ < 0) throw std::runtime_error("cannot start the stand-in");
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[512];
        ssize_t r = ::read(out_, buf, sizeof buf);
        if (r <= 0) break;
        line.append(buf, static_cast<size_t>(r));
    }
    // A throwing constructor runs no destructor: a bad report ends the child here.
    auto at = line.find("STANDIN ");
    if (at != std::string::npos) ports_ = nlohmann::json::parse(line.substr(at + 8), nullptr, false);
    if (!ports_.is_object()) {
        ::close(out_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the stand-in did not report its ports: " + line);
    }
}

Standin::~Standin() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Its output pipe reaches end of file when it has ended; a stand-in that has not
    // ended within 3 s is killed.
    bool ended = false;
    auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        char buf[512];
        if (::read(out_, buf, sizeof buf) <= 0) {
            ended = true;
            break;
        }
    }
    ::close(out_);
    if (!ended) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Standin::apiUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(apiPort()) + path;
}

std::string Standin::post(const std::string& path, const std::string& body) const {
    return run({"curl", "-sS", "--cacert", testCerts().ca, "--data-binary", body, apiUrl(path)})
        .out;
}

nlohmann::json Standin::admin(const std::string& method, const std::string& pathAndQuery) const {
    std::vector<std::string> argv{"curl", "-sS", "-f", "--cacert", testCerts().ca};
    if (method == "POST") argv.insert(argv.end(), {"--data-binary", ""});
    argv.push_back(apiUrl(pathAndQuery));
    RunResult r = run(argv);
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out, nullptr, false);
}

RunResult run(const std::vector<std::string>& argv, int timeoutMs) {
    RunResult res;
    int out = -1;
    pid_t pid = spawn(argv, out);
    if (pid < 0) return res;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;) {
        pollfd p{out, POLLIN, 0};
        int left = msLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[65536];
        ssize_t r = ::read(out, buf, sizeof buf);
        if (r <= 0) break;
        res.out.append(buf, static_cast<size_t>(r));
    }
    ::close(out);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!killed && WIFEXITED(st)) res.status = WEXITSTATUS(st);
    return res;
}

Daemon::Daemon(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

Daemon::~Daemon() { stop(SIGTERM); }

void Daemon::stop(int sig) {
    if (pid_ <= 0) return;
    const pid_t pid = pid_;
    pid_ = -1;
    ::kill(pid, sig);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string formEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o += static_cast<char>(c);
        } else if (c == ' ') {
            o += '+';
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

int connectTcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const void* data, size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sendOddSegments(int fd, const Bytes& data) {
    static constexpr size_t sizes[] = {1, 5, 3, 2, 7, 1, 11, 4, 13};
    size_t off = 0, i = 0;
    while (off < data.size()) {
        size_t len = std::min(sizes[i++ % std::size(sizes)], data.size() - off);
        if (!sendAll(fd, data.data() + off, len)) return false;
        off += len;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

Bytes readExactly(int fd, size_t n, int timeoutMs) {
    Bytes b;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (b.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
        uint8_t buf[65536];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - b.size()), 0);
        if (r <= 0) break;
        b.insert(b.end(), buf, buf + r);
    }
    return b;
}

bool waitClosed(int fd, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
        uint8_t buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
}

Bytes frame(const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 4);
    f.push_back(0xAA);
    f.push_back(0x40);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bool readFrame(int fd, Bytes& payload, int timeoutMs) {
    Bytes h = readExactly(fd, 4, timeoutMs);
    if (h.size() != 4 || h[0] != 0xAA || h[1] != 0x40) return false;
    size_t len = size_t{h[2]} << 8 | h[3];
    payload = readExactly(fd, len, timeoutMs);
    return payload.size() == len;
}

}  // namespace e2e
