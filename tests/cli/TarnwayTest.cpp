// The tarnway program run as a child process against the cloud API stand-in and a
// relay server on loopback: its output, its exit codes and what the service was sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud/VisibleText.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/RelayServerFixture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCA.h"
#if RZ_WITH_STANDIN
#include "tests/e2e/StandinProcess.h"
#endif

using testsupport::CloudApiAnswer;
using testsupport::CloudApiRequest;
using testsupport::CloudApiServer;

namespace {

const char* const kList = "/hc2/getZEMDeviceList.php?v=2";
const char* const kLink = "/hc2/ZEMv2.php";

std::string device(int id, const std::string& name, int connected = 1) {
    return R"({"name":")" + name + R"(","sn":"SN)" + std::to_string(id) + R"(","id":)" +
           std::to_string(id) + R"(,"supports":2,"connected":)" + std::to_string(connected) +
           R"(,"devtype":0})";
}

/// A local KNX tool: a UDP socket that talks to address:3671 with a search request.
class KnxTool {
  public:
    explicit KnxTool(const std::string& address)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(3671);
        ::inet_pton(AF_INET, address.c_str(), &to_.sin_addr);
    }
    ~KnxTool() { ::close(fd_); }
    KnxTool(const KnxTool&) = delete;
    KnxTool& operator=(const KnxTool&) = delete;

    static std::string request() { return std::string("\x06\x10\x02\x03\x00\x08\x00\x00", 8); }
    bool send() const {
        const std::string r = request();
        return ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                        sizeof to_) == static_cast<ssize_t>(r.size());
    }
    /// What came back within timeoutMs ("" for nothing).
    std::string receive(int timeoutMs) const {
        pollfd p{fd_, POLLIN, 0};
        char buf[64];
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

  private:
    int fd_;
    sockaddr_in to_{};
};

/// A KNXnet/IP datagram sent to address:3671 comes back unchanged (the relay fixture
/// echoes frames).
bool echoesThrough(const std::string& address) {
    const KnxTool tool(address);
    return tool.send() && tool.receive(5000) == KnxTool::request();
}

/// A KNX tool that goes on talking to address:3671 while the link heals, a datagram every
/// 200 ms, until one comes back (within timeoutMs): data that passes again heals the link.
bool talksThroughAgain(const std::string& address, int timeoutMs = 10000) {
    const KnxTool tool(address);
    for (int waited = 0; waited < timeoutMs; waited += 200) {
        if (!tool.send()) return false;
        if (!tool.receive(200).empty()) return true;
    }
    return false;
}

/// The address in tarnway's line "<label>KNX: 127.0.0.x:3671 ..." ("" when none).
std::string addressIn(const std::string& out, const std::string& label, const char* kind) {
    std::smatch m;
    const std::regex line("(^|\n)" + label + kind + R"(: (127\.[0-9]+\.[0-9]+\.[0-9]+):)");
    return std::regex_search(out, m, line) ? m[2].str() : std::string();
}

// One run of the program: standard output and error collected, standard input empty, or
// a terminal of its own (a pseudo-terminal the test types into) with terminal = true.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
          bool terminal = false, const char* path = TARNWAY_PATH) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        std::string slave;
        if (terminal) {
            tty_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (tty_ < 0 || ::grantpt(tty_) != 0 || ::unlockpt(tty_) != 0) return;
            slave = ::ptsname(tty_);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (terminal) {
                // A session of its own whose controlling terminal is the pseudo-terminal,
                // so that Ctrl-C typed there reaches it as SIGINT.
                ::setsid();
                const int t = ::open(slave.c_str(), O_RDWR);
                ::dup2(t, 0);
            } else {
                const int devnull = ::open("/dev/null", O_RDONLY);
                ::dup2(devnull, 0);
            }
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(path)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && rc_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
        if (tty_ >= 0) ::close(tty_);
    }

    /// Reads until pred(stdout) holds (pred(stderr) with onErr), both pipes end, or
    /// timeoutMs passes.
    bool readUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs,
                   bool onErr = false) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const std::string& watched = onErr ? err : out;
        while (!pred(watched)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return pred(watched);
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            drain(p[0], out_, out);
            drain(p[1], err_, err);
        }
        return true;
    }

    /// Waits for the end (SIGKILL after timeoutMs); the exit code, or -1.
    int finish(int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        readUntil([](const std::string&) { return false; }, timeoutMs);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                return rc_ = -1;
            }
            ::usleep(10000);
        }
        return rc_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    /// Types into the child's terminal.
    void type(const std::string& keys) {
        [[maybe_unused]] const ssize_t n = ::write(tty_, keys.data(), keys.size());
    }
    /// Whether the terminal echoes again (as it must once the prompt is over).
    bool terminalEchoes() const {
        termios t{};
        return ::tcgetattr(tty_, &t) == 0 && (t.c_lflag & ECHO);
    }

    std::string out, err;

  private:
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    int rc_ = -1;
    int tty_ = -1;
};

}  // namespace

class Tarnway : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TestTempDir;
        ca_ = new testsupport::TestCA(dir_->path(), "tarnway-test-ca");
        leaf_ = new testsupport::TestCertFiles(ca_->Issue("cloud-api"));
    }
    static void TearDownTestSuite() {
        delete leaf_;
        delete ca_;
        delete dir_;
    }

    void TearDown() override {
        if (openGate) openGate->Release();
        if (api) api->Hold(false);
    }

    void SetUp() override {
        api = std::make_unique<CloudApiServer>(
            leaf_->cert, leaf_->key, [this](const CloudApiRequest& r) { return answer(r); });
    }

    CloudApiAnswer answer(const CloudApiRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.target == kList) return {listStatus, "text/plain", list};
        if (!r.Field("connect").empty() && !linkRefusal.empty())
            return {200, "text/plain", linkRefusal};
        if (!r.Field("connect").empty() && r.Field("device") == refusedDevice)
            return {200, "text/plain", "error - 303 device busy"};
        if (!r.Field("connect").empty() && openGate) {
            CloudApiAnswer a{200, "text/plain",
                             "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                                 ",\"token\":\"tok" + r.Field("device") + "p" + r.Field("proto") +
                                 "\"}"};
            a.beforeSending = openGate->Hold();
            return a;
        }
        if (!r.Field("connect").empty())
            return {200, "text/plain",
                    "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                        ",\"token\":\"tok" + r.Field("device") + "p" + r.Field("proto") + "\"}"};
        if (!r.Field("status").empty()) {
            if (statusFailures > 0) {
                --statusFailures;
                return {503, "text/plain", "busy"};
            }
            return {200, "text/plain", "*\n" + status};
        }
        return {200, "text/plain", "*\n{}"};
    }

    struct Run {
        std::vector<std::string> env;  // added to the usual environment
        bool password = true;          // TARNWAY_PASSWORD=pw
        bool terminal = false;         // standard input is a terminal
        bool apihost = true;           // --apihost of the test's API
    };
    std::unique_ptr<Child> start(std::vector<std::string> args, const Run& how) {
        std::vector<std::string> head{"--user", "jan"};
        if (how.apihost) head.insert(head.end(), {"--apihost", api->HostSetting()});
        args.insert(args.begin(), head.begin(), head.end());
        std::vector<std::string> env{"SSL_CERT_FILE=" + ca_->CertFile(),
                                     "XDG_CONFIG_HOME=" + dir_->path()};
        if (how.password) env.push_back("TARNWAY_PASSWORD=pw");
        env.insert(env.end(), how.env.begin(), how.env.end());
        return std::make_unique<Child>(args, env, how.terminal);
    }
    std::unique_ptr<Child> start(std::vector<std::string> args) { return start(args, Run{}); }

    bool portFree3671() {
        const int probe = rztest::holdLoopbackPort(3671, true);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
    }

    std::vector<std::string> linkBodies() {
        std::vector<std::string> v;
        for (const auto& r : api->Requests())
            if (r.target == kLink)
                v.push_back(r.body.substr(std::string("username=jan&password=pw").size()));
        return v;
    }

    void useRelay(rztest::RelayServerFixture::Mode mode = rztest::RelayServerFixture::Mode::Echo) {
        rztest::RelayServerFixture::Options o;
        o.token = "tok1p1";
        o.mode = mode;
        relay = std::make_unique<rztest::RelayServerFixture>(o);
        std::lock_guard<std::mutex> lock(m);
        relayPort = relay->port();
    }

    static testsupport::TestTempDir* dir_;
    static testsupport::TestCA* ca_;
    static testsupport::TestCertFiles* leaf_;

    const std::string kDevices = "[" + device(1, "Huis") + "," + device(2, "Kantoor", 0) + "," +
                                 device(3, "Schuur") + "," + device(4, "schuur") + "]";
    std::mutex m;
    std::string list = kDevices;
    int listStatus = 200;
    std::string status = R"({"knx":1,"https":1})";
    int relayPort = 1;
    int statusFailures = 0;     // status polls answered with HTTP 503 before the good ones
    std::string linkRefusal;    // non-empty: every open request is answered with this body
    std::string refusedDevice;  // open requests for this device id are refused
    std::unique_ptr<testsupport::AnswerGate> openGate;  // set: open answers wait for it
    std::unique_ptr<CloudApiServer> api;
    std::unique_ptr<rztest::RelayServerFixture> relay;
};

testsupport::TestTempDir* Tarnway::dir_ = nullptr;
testsupport::TestCA* Tarnway::ca_ = nullptr;
testsupport::TestCertFiles* Tarnway::leaf_ = nullptr;

TEST_F(Tarnway, DevicesAsJsonAndAsTable) {
    // A device whose links have an address kept from an earlier run.
    std::ofstream(dir_->path() + "/brenlo Tarnway.conf")
        << "[General]\nlinkaddresses=3=127.0.0.2\n";
    auto json = start({"devices", "--json"});
    ASSERT_EQ(json->finish(), 0) << json->err;
    const auto v = nlohmann::json::parse(json->out);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0]["id"], 1);
    EXPECT_EQ(v[0]["name"], "Huis");
    EXPECT_EQ(v[0]["serial"], "SN1");
    EXPECT_EQ(v[0]["online"], true);
    EXPECT_EQ(v[1]["online"], false);
    EXPECT_EQ(v[0]["knx"], "closed");
    EXPECT_FALSE(v[0].contains("address")) << v[0];
    EXPECT_EQ(v[2]["address"], "127.0.0.2");
    EXPECT_EQ(api->Requests().at(0).body, "username=jan&password=pw");

    auto table = start({"devices"});
    ASSERT_EQ(table->finish(), 0) << table->err;
    EXPECT_NE(table->out.find("Kantoor"), std::string::npos);
    EXPECT_EQ(std::count(table->out.begin(), table->out.end(), '\n'), 5);
}

TEST_F(Tarnway, ExitCodesForBadInputAndFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string list;  // empty: the fixture's
        int listStatus;
        int rc;
        const char* message;
        bool nothingSent;  // a mistake on the command line, found before the log-in
    } cases[] = {
        {"refused log-in", {"devices"}, "error - 106", 200, 1, "refused", false},
        {"service failing", {"devices"}, "", 500, 3, "gave no device list", false},
        {"unknown option", {"devices", "--colour"}, "", 200, 2, "unknown option --colour", true},
        {"unknown device",
         {"open", "Garage", "knx"},
         "",
         200,
         2,
         "no device \"Garage\" in this account",
         false},
        {"ambiguous name",
         {"open", "SCHUUR", "www"},
         "",
         200,
         2,
         "2 devices are named \"SCHUUR\"; give the id",
         false},
        {"unknown link", {"open", "1", "ftp"}, "", 200, 2, "unknown link ftp", true},
        {"misspelt link kind", {"open", "1", "kxn"}, "", 200, 2, "unknown link kxn", true},
        {"unknown short option", {"-j", "devices"}, "", 200, 2, "unknown option -j", true},
        {"offline device", {"open", "kantoor", "knx"}, "", 200, 4, "offline", false},
        {"link kind first", {"open", "knx", "1"}, "", 200, 2, "each followed by knx", true},
        {"device without a link",
         {"open", "1", "knx", "huis"},
         "",
         200,
         2,
         "no link (knx or www) after huis",
         true},
        {"device without a link between",
         {"open", "1", "3", "knx"},
         "",
         200,
         2,
         "unknown link 3 (knx or www) after 1",
         true},
        {"kind given twice",
         {"open", "1", "knx", "www", "KNX"},
         "",
         200,
         2,
         "knx is given twice for 1",
         true},
        {"device given twice",
         {"open", "Huis", "knx", "huis", "www"},
         "",
         200,
         2,
         "device huis is given twice",
         true},
        {"same device by id and name",
         {"open", "1", "knx", "Huis", "www"},
         "",
         200,
         2,
         "device 1 is given twice",
         false},
        // Nothing opens while one of the devices cannot have links.
        {"one device offline",
         {"open", "1", "knx", "kantoor", "www"},
         "",
         200,
         4,
         "device 2 is offline",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(m);
            list = c.list.empty() ? kDevices : c.list;
            listStatus = c.listStatus;
        }
        const size_t before = api->Requests().size();
        auto run = start(c.args);
        EXPECT_EQ(run->finish(), c.rc) << run->err;
        EXPECT_NE(run->err.find(c.message), std::string::npos) << run->err;
        if (c.nothingSent) {
            EXPECT_EQ(api->Requests().size(), before) << "a usage error logged in";
        }
        EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n') <= 2, true) << run->err;
        EXPECT_TRUE(linkBodies().empty());
        EXPECT_EQ(run->out, "");
    }
}

// Each way a log-in fails is told in words, after "Login failed", with the exit code the
// usage documents; never as an internal code. With diagnostics on, one more line gives the
// system's or the TLS library's own reason.
TEST_F(Tarnway, LoginFailuresAreToldApart) {
    const auto rogue = testsupport::TestCA::SelfSigned(dir_->path(), "rogue");
    CloudApiServer untrusted(rogue.cert, rogue.key, [](const CloudApiRequest&) {
        return CloudApiAnswer{200, "text/plain", "[]"};
    });
    // Takes the connection and never says a word: the TLS handshake gets no answer.
    testsupport::ScriptedReply mute;
    mute.waitForRequest = false;
    mute.hold = true;
    testsupport::ScriptedServer silent({mute});
    const std::string closed = "127.0.0.1:" + std::to_string(rztest::freeLoopbackPort());
    struct Case {
        const char* what;
        std::string apihost;
        int listStatus;
        int rc;
        std::string message;
        std::string diagnostics;
    } cases[] = {
        {"untrusted certificate", untrusted.HostSetting(), 200, 3,
         "Login failed: the certificate of 127.0.0.1 is not trusted. Add its issuer to the "
         "system's certificate store, or name it in SSL_CERT_FILE.",
         "log-in failed: certificate not trusted at 127.0.0.1: TLS handshake with 127.0.0.1 "
         "failed"},
        {"unknown host", "no-such-host.invalid", 200, 3,
         "Login failed: the host no-such-host.invalid is unknown.", "cannot resolve"},
        {"nothing listening", closed, 200, 3, "Login failed: nothing answers at " + closed + ",",
         "Connection refused"},
        {"silent server", "127.0.0.1:" + std::to_string(silent.port()), 200, 3,
         "Login failed: 127.0.0.1:" + std::to_string(silent.port()) + " did not answer in time.",
         "timed out"},
        {"HTTP 401", api->HostSetting(), 401, 1, "Login failed: user name or password refused.",
         "HTTP 401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(m);
            listStatus = c.listStatus;
        }
        Child run({"--user", "jan", "--apihost", c.apihost, "devices"},
                  {"SSL_CERT_FILE=" + ca_->CertFile(), "XDG_CONFIG_HOME=" + dir_->path(),
                   "TARNWAY_PASSWORD=pw", "QT_LOGGING_RULES=tarnway.diagnostics=true"});
        EXPECT_EQ(run.finish(), c.rc) << run.err;
        EXPECT_NE(run.err.find("tarnway: " + c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.diagnostics), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("outcome"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(Tarnway, KnxPortTakenEndsWithThePortNamed) {
    useRelay();
    // Held on the device's own address, as kept from an earlier run: a device new to this
    // computer would move on to the next address.
    std::ofstream(dir_->path() + "/brenlo Tarnway.conf")
        << "[General]\nlinkaddresses=1=127.0.0.1\n";
    const int held = rztest::holdLoopbackPort(3671, true);
    auto run = start({"open", "huis", "knx"});
    EXPECT_EQ(run->finish(), 4) << run->err;
    EXPECT_NE(run->err.find("3671"), std::string::npos) << run->err;
    if (held >= 0) ::close(held);
}

TEST_F(Tarnway, OpenHoldsTheLinkUntilInterruptedThenClosesIt) {
    const int probe = rztest::holdLoopbackPort(3671, true);
    if (probe < 0) GTEST_SKIP() << "port 3671 is in use on this machine";
    ::close(probe);
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    auto run = start({"open", "1", "knx"});
    ASSERT_TRUE(run->readUntil(
        [](const std::string& out) {
            return out.find("KNX: 127.0.0.1:3671 udp+tcp") != std::string::npos;
        },
        10000))
        << run->out << run->err;
    // A KNX tool's datagram crosses the relay and its answer comes back to the tool.
    const int tool = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3671);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request("\x06\x10\x02\x05\x00\x08\x01\x02", 8);
    ASSERT_EQ(::sendto(tool, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(request.size()));
    pollfd p{tool, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    const ssize_t n = ::recv(tool, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), request);
    ::close(tool);

    run->signal(SIGINT);
    EXPECT_EQ(run->finish(), 0) << run->err;
    const auto bodies = linkBodies();
    for (const char* close :
         {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1"})
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), close), 1) << close;
}

// The diagnostics file reads like a log: every line with its UTC time; by default the
// link's events alone, with --verbose (or the setting verbose=1) also each datagram the
// link passes on.
TEST_F(Tarnway, LogFileHoldsTimedEventsAndPacketsOnlyWhenVerbose) {
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
    const std::string settings = dir_->path() + "/brenlo Tarnway.conf";
    enum Level { Default, Option, Setting };
    for (Level level : {Default, Option, Setting}) {
        const bool verbose = level != Default;
        SCOPED_TRACE(level == Default ? "default" : level == Option ? "--verbose" : "setting");
        std::ofstream(settings) << "[General]\n" << (level == Setting ? "verbose=1\n" : "");
        useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
        const std::string log = dir_->file("diagnostics" + std::to_string(level) + ".log");
        std::vector<std::string> args{"--log-file", log, "open", "1", "knx"};
        if (level == Option) args.insert(args.begin(), "--verbose");
        auto run = start(args);
        ASSERT_TRUE(run->readUntil(
            [](const std::string& out) { return out.find("KNX: ") != std::string::npos; }, 10000))
            << run->out << run->err;
        const std::string address = addressIn(run->out, "", "KNX");
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(echoesThrough(address)) << i;
        run->signal(SIGINT);
        EXPECT_EQ(run->finish(), 0) << run->err;
        EXPECT_EQ(run->err, "") << "the diagnostics belong in the file";

        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        size_t packets = 0;
        std::string all;
        for (const std::string& line : lines) {
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
            if (line.find("bytes") != std::string::npos || line.find("UDP") != std::string::npos)
                ++packets;
            all += line + "\n";
        }
        if (verbose)
            EXPECT_GE(packets, 10u) << all;
        else
            EXPECT_EQ(packets, 0u) << all;
        for (const std::string& event :
             {"KNX link of 1 opening at " + address + ":3671", std::string("KNX link of 1 open, "),
              std::string("KNX link of 1 closed")})
            EXPECT_NE(all.find(event), std::string::npos) << event << "\n" << all;
    }
    std::ofstream(settings) << "[General]\n";
}

// Without the privilege for port 443 the WWW link fails before the service is asked, and
// the message points to the remedy where the window's tooltip does.
TEST_F(Tarnway, Port443WithoutThePrivilegeNamesTheRemedy) {
    int unprivileged = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged;
    std::string capsh;
    for (const char* p : {"/usr/sbin/capsh", "/sbin/capsh", "/usr/bin/capsh"})
        if (capsh.empty() && ::access(p, X_OK) == 0) capsh = p;
    if (::geteuid() != 0 || unprivileged <= 443 || capsh.empty())
        GTEST_SKIP() << "needs root, capsh, and port 443 privileged";
    Child run({"--drop=cap_net_bind_service", "--", "-c", "exec \"$0\" \"$@\"", TARNWAY_PATH,
               "--user", "jan", "--apihost", api->HostSetting(), "open", "1", "www"},
              {"SSL_CERT_FILE=" + ca_->CertFile(), "XDG_CONFIG_HOME=" + dir_->path(),
               "TARNWAY_PASSWORD=pw"},
              false, capsh.c_str());
    EXPECT_EQ(run.finish(), 4) << run.err;
    EXPECT_NE(run.err.find("tarnway: WWW link: local port needs permission"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tarnway: see \"Ports below 1024 on Linux\" in the README (installed "
                           "as /usr/share/doc/brenlo-tarnway/README.md)\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(linkBodies().empty()) << "the service was asked for a link nobody can serve";
}

// A KNX tool of another account (uid 65534, forked from the test, which runs as root)
// gets no answer through the link and tarnway says so once, in words; with
// --allow-other-users it is served.
TEST_F(Tarnway, AnotherUsersToolIsRefusedAndToldOnceUnlessAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a tool as another user";
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    // The other user's tool: two programs, one datagram each; 0 when nothing came back.
    auto otherTool = [] {
        return rztest::childExitCode(rztest::forkAsOtherUser([] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to = rztest::loopbackAddress(3671);
            ::sendto(fd, "\x06\x10\x02\x05\x00\x08\x01\x02", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 1500) == 1 ? 1 : 0;
        }));
    };
    const std::string line = "tarnway: KNX: refused a program of another user (nobody)";
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "--allow-other-users" : "default");
        std::vector<std::string> args{"open", "1", "knx"};
        if (allow) args.insert(args.begin(), "--allow-other-users");
        auto run = start(args);
        ASSERT_TRUE(run->readUntil(
            [](const std::string& out) { return out.find("KNX: 127.0.0.1:3671 udp+tcp") != std::string::npos; },
            10000))
            << run->out << run->err;
        EXPECT_EQ(otherTool(), allow ? 1 : 0);
        EXPECT_EQ(otherTool(), allow ? 1 : 0);
        if (!allow) {
            EXPECT_TRUE(run->readUntil([&](const std::string& err) { return err.find(line) != std::string::npos; },
                                       5000, true))
                << run->err;
        }
        run->signal(SIGINT);
        EXPECT_EQ(run->finish(), 0) << run->err;
        size_t said = 0;
        for (size_t at = run->err.find(line); at != std::string::npos; at = run->err.find(line, at + 1)) ++said;
        EXPECT_EQ(said, allow ? 0u : 2u) << run->err;  // two programs, each told once
    }
}

TEST_F(Tarnway, RevokedLinkEndsItNonZero) {
    const int probe = rztest::holdLoopbackPort(3671, true);
    if (probe < 0) GTEST_SKIP() << "port 3671 is in use on this machine";
    ::close(probe);
    useRelay();
    {
        std::lock_guard<std::mutex> lock(m);
        status = R"({"https":1})";
    }
    auto run = start({"open", "1", "knx"});
    // The first status poll, 10 s after the log-in, finds the link no longer granted.
    EXPECT_EQ(run->finish(25000), 4) << run->err;
    EXPECT_NE(run->out.find("KNX: 127.0.0.1:3671"), std::string::npos) << run->out;
    EXPECT_NE(run->err.find("revoked"), std::string::npos) << run->err;
}

// Of two devices' links, the one the service refuses is told with its device; the other
// stays open and passes until Ctrl-C, and the exit code then tells of the failure.
TEST_F(Tarnway, OneDevicesFailedLinkLeavesTheOtherOpenAndTheExitCodeTellsIt) {
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    {
        std::lock_guard<std::mutex> lock(m);
        refusedDevice = "3";
    }
    auto run = start({"open", "huis", "knx", "3", "knx"});
    Child* c = run.get();
    ASSERT_TRUE(run->readUntil(
        [c](const std::string& out) {
            return out.find("Huis (1) KNX: 127.0.0.1:3671 udp+tcp, relay round trip ") !=
                       std::string::npos &&
                   c->err.find("tarnway: Schuur (3) KNX link: ") != std::string::npos;
        },
        15000))
        << run->out << run->err;
    EXPECT_NE(run->err.find("device busy"), std::string::npos) << run->err;
    EXPECT_EQ(run->out.find("(3)"), std::string::npos) << run->out;
    EXPECT_TRUE(echoesThrough("127.0.0.1")) << "the other device's link no longer passes";
    run->signal(SIGINT);
    EXPECT_EQ(run->finish(), 4) << run->err;
    const auto bodies = linkBodies();
    for (const char* close :
         {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1"})
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), close), 1) << close;
}

// The relay closes the KNX link's relay connection: tarnway says so, heals the link and
// keeps running; with --no-reconnect it ends as a failed link does.
TEST_F(Tarnway, LostRelayConnectionIsToldAndHealedUnlessNoReconnect) {
    const int probe = rztest::holdLoopbackPort(3671, true);
    if (probe < 0) GTEST_SKIP() << "port 3671 is in use on this machine";
    ::close(probe);
    for (bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "reconnect" : "--no-reconnect");
        useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
        std::vector<std::string> args{"open", "1", "knx"};
        if (!reconnect) args.insert(args.begin(), "--no-reconnect");
        auto run = start(args);
        ASSERT_TRUE(run->readUntil(
            [](const std::string& out) {
                return out.find("KNX: 127.0.0.1:3671 udp+tcp, relay round trip ") !=
                       std::string::npos;
            },
            10000))
            << run->out << run->err;
        relay->close(0);
        if (!reconnect) {
            EXPECT_EQ(run->finish(10000), 4) << run->err;
            EXPECT_EQ(run->err.find("reconnecting"), std::string::npos) << run->err;
            continue;
        }
        Child* c = run.get();
        EXPECT_TRUE(talksThroughAgain("127.0.0.1"));
        ASSERT_TRUE(run->readUntil(
            [c](const std::string&) {
                return c->err.find("KNX link recovered, relay round trip ") != std::string::npos;
            },
            10000))
            << run->err;
        EXPECT_NE(run->err.find("KNX link lost ("), std::string::npos) << run->err;
        EXPECT_EQ(relay->connections(), 2u);
        run->signal(SIGINT);
        EXPECT_EQ(run->finish(), 0) << run->err;
        // Standard output keeps the link's line alone, the heal notwithstanding.
        EXPECT_EQ(std::count(run->out.begin(), run->out.end(), '\n'), 1) << run->out;
    }
}

// Of two devices' KNX links, one loses its relay connection: the loss and the recovery
// name that device, and the other device's link passes on undisturbed.
TEST_F(Tarnway, LossAndRecoveryOfOneDevicesLinkNameThatDevice) {
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    auto run = start({"open", "huis", "knx", "3", "knx"});
    ASSERT_TRUE(run->readUntil(
        [](const std::string& out) {
            return !addressIn(out, "Huis \\(1\\) ", "KNX").empty() &&
                   !addressIn(out, "Schuur \\(3\\) ", "KNX").empty();
        },
        15000))
        << run->out << run->err;
    const std::string huis = addressIn(run->out, "Huis \\(1\\) ", "KNX");
    const std::string schuur = addressIn(run->out, "Schuur \\(3\\) ", "KNX");
    EXPECT_NE(huis, schuur);
    size_t udpOfSchuur = relay->connections();
    for (size_t i = 0; i < relay->connections(); ++i)
        if (relay->record(i).handshake.find("tok3p2") != std::string::npos) udpOfSchuur = i;
    ASSERT_LT(udpOfSchuur, relay->connections()) << "no UDP relay connection of device 3";
    relay->close(udpOfSchuur);
    EXPECT_TRUE(talksThroughAgain(schuur));
    ASSERT_TRUE(run->readUntil(
        [](const std::string& err) {
            return err.find("tarnway: Schuur (3) KNX link recovered, relay round trip ") !=
                   std::string::npos;
        },
        10000, true))
        << run->err;
    EXPECT_NE(run->err.find("tarnway: Schuur (3) KNX link lost ("), std::string::npos) << run->err;
    EXPECT_EQ(run->err.find("Huis (1) KNX link lost"), std::string::npos) << run->err;
    EXPECT_TRUE(echoesThrough(huis));
    EXPECT_TRUE(echoesThrough(schuur));
    run->signal(SIGINT);
    EXPECT_EQ(run->finish(), 0) << run->err;
}

// A run cut short by a signal before its result is complete prints no result, sends no
// link request and ends with 128 + the signal.
TEST_F(Tarnway, SignalDuringTheLogInEndsItWithoutAResult) {
    const struct {
        int sig;
        std::vector<std::string> args;
        int rc;
    } cases[] = {
        {SIGINT, {"devices"}, 130},
        {SIGTERM, {"devices", "--json"}, 143},
        {SIGTERM, {"open", "7", "knx"}, 143},
        {SIGHUP, {"open", "Huis", "www"}, 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        api->Hold(true);
        const size_t before = api->Requests().size();
        auto run = start(c.args);
        ASSERT_TRUE(api->WaitForRequests(before + 1, 10000));
        run->signal(c.sig);
        EXPECT_EQ(run->finish(), c.rc) << run->err;
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(run->err.find("no device"), std::string::npos) << run->err;
        api->Hold(false);
        EXPECT_TRUE(linkBodies().empty());
    }
}

// A signal while the links are still opening: nothing is reported as open, the exit code
// tells the signal, and a grant the service gives meanwhile is given back.
TEST_F(Tarnway, SignalWhileOpeningGivesBackWhatTheServiceGranted) {
    useRelay();
    openGate = std::make_unique<testsupport::AnswerGate>();
    auto run = start({"open", "1", "www"});
    auto opens = [&] {
        size_t n = 0;
        for (const auto& r : api->Requests()) n += !r.Field("connect").empty();
        return n;
    };
    for (int i = 0; i < 200 && opens() == 0; ++i) ::usleep(50000);
    ASSERT_EQ(opens(), 1u) << run->err;
    run->signal(SIGTERM);
    ::usleep(300000);  // the signal is seen; the grant comes after it
    const size_t beforeGrant = api->Requests().size();
    openGate->Release();
    EXPECT_EQ(run->finish(), 143) << run->err;
    EXPECT_EQ(run->out, "");
    // Only a close that came after the grant gives it back: one sent before it may have
    // reached the service while there was nothing to close.
    const auto requests = api->Requests();
    size_t closesAfter = 0;
    for (size_t i = beforeGrant; i < requests.size(); ++i)
        closesAfter +=
            requests[i].body.find("&disconnect=443&device=1&proto=1") != std::string::npos;
    EXPECT_EQ(closesAfter, 1u);
}

TEST_F(Tarnway, PasswordPromptOnATerminal) {
    const struct {
        const char* what;
        std::string keys;  // typed at the prompt
        int rc;
        bool sent;
    } cases[] = {
        {"typed password", "secret\n", 0, true},
        {"Ctrl-C", "sec\x03", 130, false},
        {"end of input", "\x04", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = api->Requests().size();
        Run how;
        how.password = false;
        how.terminal = true;
        auto run = start({"devices"}, how);
        ASSERT_TRUE(run->readUntil(
            [](const std::string& err) {
                return err.find("Password for jan: ") != std::string::npos;
            },
            10000, true))
            << run->err;
        EXPECT_FALSE(run->terminalEchoes());
        run->type(c.keys);
        EXPECT_EQ(run->finish(), c.rc) << run->err;
        EXPECT_TRUE(run->terminalEchoes());
        const auto requests = api->Requests();
        ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(requests.back().body, "username=jan&password=secret");
        } else {
            EXPECT_EQ(run->out, "");
        }
    }
}

TEST_F(Tarnway, PasswordFileWinsOverTheEnvironment) {
    const std::string file = dir_->path() + "/password";
    std::ofstream(file) << "from-file\r\nsecond line\n";
    auto run = start({"--password-file", file, "devices"});
    ASSERT_EQ(run->finish(), 0) << run->err;
    EXPECT_EQ(api->Requests().at(0).body, "username=jan&password=from-file");
}

// Ctrl-C, SIGTERM and SIGHUP while the links are held all close them at the service. A
// Ctrl-C that reaches tarnway twice (from the terminal and from the script that started
// it) does not cut the closing short.
TEST_F(Tarnway, EverySignalWhileHoldingClosesTheLinksAtTheService) {
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    const std::vector<int> cases[] = {{SIGHUP}, {SIGTERM}, {SIGINT}, {SIGINT, SIGINT}};
    for (const auto& sigs : cases) {
        SCOPED_TRACE(sigs.size() == 2 ? "twice" : std::to_string(sigs[0]));
        const auto before = linkBodies();
        auto count = [](const std::vector<std::string>& v, const char* body) {
            return std::count(v.begin(), v.end(), body);
        };
        auto run = start({"open", "1", "knx"});
        ASSERT_TRUE(run->readUntil(
            [](const std::string& out) {
                return out.find("KNX: 127.0.0.1:3671") != std::string::npos;
            },
            10000))
            << run->out << run->err;
        for (int sig : sigs) run->signal(sig);
        EXPECT_EQ(run->finish(), 0) << run->err;
        const auto after = linkBodies();
        for (const char* close :
             {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1"})
            EXPECT_EQ(count(after, close), count(before, close) + 1) << close;
        ASSERT_TRUE(portFree3671());
    }
}

// Names, serials and error texts with control characters: what reaches the terminal shows
// them as escapes, in the table, in the JSON, on standard error and in the diagnostics.
TEST_F(Tarnway, NothingFromTheServiceReachesTheTerminalRaw) {
    {
        std::lock_guard<std::mutex> lock(m);
        list =
            R"([{"name":"Evil\u001b]0;owned\u0007\u001b[2J\u009b31m\u007f","sn":"\u001b[5mSN","id":5,)"
            R"("supports":2,"connected":1,"devtype":0}])";
        linkRefusal = "error \x1b[31mquota\x1b[0m\a";
    }
    auto raw = [](const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
            if (c == 0xC2 && i + 1 < text.size() &&
                (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
                return true;  // U+0080..U+009F
        }
        return false;
    };
    auto table = start({"devices", "--verbose"});
    ASSERT_EQ(table->finish(), 0) << table->err;
    EXPECT_NE(table->out.find(R"(Evil\e]0;owned\x07\e[2J\x9b31m\x7f)"), std::string::npos)
        << table->out;
    EXPECT_NE(table->err.find("diagnostics"), std::string::npos) << "no diagnostics lines";
    EXPECT_FALSE(raw(table->out)) << table->out;
    EXPECT_FALSE(raw(table->err)) << table->err;

    auto json = start({"devices", "--json"}, Run{{"QT_LOGGING_RULES=tarnway.diagnostics=true"}});
    ASSERT_EQ(json->finish(), 0) << json->err;
    EXPECT_FALSE(raw(json->out)) << json->out;
    EXPECT_FALSE(raw(json->err)) << json->err;
    EXPECT_NE(json->err.find("diagnostics"), std::string::npos) << "no diagnostics lines";
    // The JSON keeps the value exactly; only its spelling is safe.
    EXPECT_EQ(nlohmann::json::parse(json->out)[0]["name"],
              "Evil\x1b]0;owned\x07\x1b[2J\xC2\x9B"
              "31m\x7f");

    useRelay();
    auto open = start({"open", "5", "www"});
    EXPECT_EQ(open->finish(), 4) << open->err;
    EXPECT_NE(open->err.find(R"(error \e[31mquota\e[0m\x07)"), std::string::npos) << open->err;
    EXPECT_FALSE(raw(open->err)) << open->err;
}

// The service sends UTF-8: names are read as such, matched without regard to case also
// outside ASCII, and the table's columns line up in terminal columns.
TEST_F(Tarnway, Utf8NamesAreReadMatchedAndAligned) {
    const std::string longName(70, 'x');
    {
        std::lock_guard<std::mutex> lock(m);
        list = "[" + device(1, "W\xC3\xA4rmepumpe", 0) + "," +
               device(22, "\xE6\x9D\xB1\xE4\xBA\xAC") + "," + device(333, longName) + "," +
               device(4, "Cafe\xCC\x81") + "]";
    }
    auto table = start({"devices"});
    ASSERT_EQ(table->finish(), 0) << table->err;
    EXPECT_NE(table->out.find("W\xC3\xA4rmepumpe"), std::string::npos) << table->out;
    EXPECT_EQ(table->out.find("LINKS"), std::string::npos);
    // Every line is as wide, and its last column starts at the same terminal column.
    std::vector<int> starts;
    size_t from = 0;
    while (from < table->out.size()) {
        const size_t nl = table->out.find('\n', from);
        const std::string line = table->out.substr(from, nl - from);
        const size_t last = line.find_last_of(' ') + 1;
        starts.push_back(cloud::displayWidth(line.substr(0, last)));
        from = nl + 1;
    }
    ASSERT_EQ(starts.size(), 5u) << table->out;
    for (int col : starts) EXPECT_EQ(col, starts[0]) << table->out;
    EXPECT_EQ(table->out.find(longName), std::string::npos) << "a long name is cut to fit";

    // Device 1 is offline: a match is told by that, not by "no device".
    for (const char* key : {"W\xC3\x84RMEPUMPE", "w\xC3\xA4rmepumpe"}) {
        auto open = start({"open", key, "knx"});
        EXPECT_EQ(open->finish(), 4) << open->err;
        EXPECT_NE(open->err.find("device 1 is offline"), std::string::npos) << open->err;
    }
}

// A setting that is not a host gives its warning once, on a line of its own.
TEST_F(Tarnway, ApihostWarningOnceOnItsOwnLine) {
    testsupport::TestTempDir home;
    std::ofstream(home.path() + "/brenlo Tarnway.conf") << "[General]\napihost=evil.example/x\n";
    Run how;
    how.apihost = false;
    how.password = false;  // ends before any exchange: no password source
    how.env = {"XDG_CONFIG_HOME=" + home.path()};
    auto run = start({"devices"}, how);
    EXPECT_EQ(run->finish(), 2) << run->err;
    size_t count = 0;
    for (size_t at = run->err.find("apihost setting"); at != std::string::npos;
         at = run->err.find("apihost setting", at + 1)) {
        ++count;
        const size_t lineStart = run->err.rfind('\n', at);
        const std::string head =
            run->err.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                            at - (lineStart == std::string::npos ? 0 : lineStart + 1));
        EXPECT_EQ(head.find("tarnway:"), std::string::npos) << run->err;
    }
    EXPECT_EQ(count, 1u) << run->err;
    EXPECT_NE(run->err.find("\ntarnway: no password"), std::string::npos) << run->err;
}

// While links are held, the service falling silent is said once, and its return once.
TEST_F(Tarnway, ServiceSilenceWhileHoldingIsToldOnceEachWay) {
    if (!portFree3671()) GTEST_SKIP() << "port 3671 is in use on this machine";
    useRelay(rztest::RelayServerFixture::Mode::FrameEcho);
    {
        std::lock_guard<std::mutex> lock(m);
        statusFailures = 2;
    }
    auto run = start({"open", "1", "knx"});
    // Polls at 10 s and 20 s fail, the one at 30 s is answered.
    ASSERT_TRUE(run->readUntil(
        [](const std::string& err) { return err.find("answers again") != std::string::npos; },
        45000, true))
        << run->err;
    run->signal(SIGINT);
    EXPECT_EQ(run->finish(), 0) << run->err;
    auto count = [&](const char* what) {
        size_t n = 0;
        for (size_t at = run->err.find(what); at != std::string::npos;
             at = run->err.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("does not answer"), 1u) << run->err;
    EXPECT_EQ(count("answers again"), 1u) << run->err;
    EXPECT_LT(run->err.find("does not answer"), run->err.find("answers again"));
}

// The window program's own command line: no window for --help and --version, and one
// line instead of Qt's abort without a display.
TEST(RURazuvirCommandLine, HelpVersionAndNoDisplay) {
    const struct {
        std::vector<std::string> args;
        int rc;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--version"}, 0, "RURazuvir 1.", ""},
        {{"--help"}, 0, "usage: RURazuvir", ""},
        {{}, 1, "", "RURazuvir: no display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no display" : c.args[0]);
        // No display at all: a window would abort.
        Child run(c.args, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, false,
                  RURAZUVIR_PATH);
        EXPECT_EQ(run.finish(), c.rc) << run.err;
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (c.rc == 1) {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
    // The help tells the options there are and where the links listen today.
    Child help({"--help"}, {}, false, RURAZUVIR_PATH);
    EXPECT_EQ(help.finish(), 0);
    for (const char* word : {"--log-file FILE", "--verbose", "linkaddresses", "127.0.0.2"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    EXPECT_EQ(help.out.find("127.0.0.1:3671"), std::string::npos) << help.out;
}

// SIGTERM and SIGHUP close the window as its close box does, and the program ends by
// itself instead of being killed.
TEST(RURazuvirCommandLine, TerminationSignalsCloseTheWindow) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        testsupport::TestTempDir home;
        Child run({}, {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.path()}, false,
                  RURAZUVIR_PATH);
        // The window's start creates the settings file, after the signals are caught.
        const std::string settings = home.path() + "/brenlo Tarnway.conf";
        for (int i = 0; i < 200 && ::access(settings.c_str(), F_OK) != 0; ++i) ::usleep(50000);
        ASSERT_EQ(::access(settings.c_str(), F_OK), 0) << run.err;
        run.signal(sig);
        EXPECT_EQ(run.finish(), 0) << run.err;
    }
}

#if RZ_WITH_STANDIN
// knxd tunnels through the link tarnway opened to the stand-in's simulated device, whose
// own record shows what arrived; Ctrl-C with the tunnel still up closes the links at the
// service.
TEST(TarnwayStandin, KnxdThroughTheOpenLinkThenInterruptClosesItAtTheService) {
    const int probe = rztest::holdLoopbackPort(3671, true);
    if (probe < 0) GTEST_SKIP() << "port 3671 is in use on this machine";
    ::close(probe);
    e2e::Standin standin;
    e2e::TempDir tmp;
    const int dev = 1001;
    auto grants = [&] { return standin.admin("GET", "/admin/state")["service"]["grants"]; };
    auto knx = [&] { return standin.admin("GET", "/admin/knx?device=" + std::to_string(dev)); };
    auto waitFor = [](const std::function<bool()>& pred, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            ::usleep(50000);
        }
        return true;
    };

    Child run({"--user", "demo", "--apihost", "localhost:" + std::to_string(standin.apiPort()),
               "open", "LIVING ROOM gateway", "knx"},
              {"SSL_CERT_FILE=" + e2e::testCerts().ca, "XDG_CONFIG_HOME=" + tmp.path(),
               "TARNWAY_PASSWORD=tarnway-demo"});
    ASSERT_TRUE(run.readUntil(
        [](const std::string& out) {
            return out.find("KNX: 127.0.0.1:3671 udp+tcp") != std::string::npos;
        },
        15000))
        << run.out << run.err;
    EXPECT_EQ(grants().size(), 2u) << "the UDP and the TCP variant";

    const std::string sock = tmp.path() + "/knx.sock";
    const std::string url = "local:" + sock;
    e2e::Daemon knxd(
        {"knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", sock, "-b", "iptn:127.0.0.1:3671"},
        tmp.path() + "/knxd.log");
    ASSERT_TRUE(waitFor(
        [&] {
            auto k = knx();
            return k.is_object() && k["channels"].size() == 1;
        },
        10000))
        << "knxd did not tunnel to the device";
    ASSERT_TRUE(waitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, 5000));

    EXPECT_EQ(e2e::run({"knxtool", "groupswrite", url, "1/1/1", "1"}, 10000).status, 0);
    EXPECT_TRUE(waitFor(
        [&] {
            auto w = knx()["writes"];
            return !w.empty() && w.back()["ga"] == "1/1/1" && w.back()["data"] == "01";
        },
        5000))
        << knx().dump();
    // Only the device knows the value it was just sent, and its temperature.
    const auto read1 = e2e::run({"knxtool", "groupreadresponse", url, "1/1/1"}, 10000);
    EXPECT_NE(read1.out.find(": 01"), std::string::npos) << read1.out;
    const auto read2 = e2e::run({"knxtool", "groupreadresponse", url, "1/2/1"}, 10000);
    EXPECT_NE(read2.out.find(": 0C 1A"), std::string::npos) << read2.out;

    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 0) << run.err;
    EXPECT_TRUE(grants().empty()) << "the close requests did not reach the service: "
                                  << grants().dump();
}
namespace {

/// What a KNXnet/IP search by unicast through the link at address:3671 finds: the
/// control endpoint its answer names ("127.0.0.2:3671") and the interface's name.
struct Found {
    std::string endpoint;
    std::string name;
};
Found searchThrough(const std::string& address) {
    Found found;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = rztest::loopbackAddress(0);
    socklen_t len = sizeof me;
    ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const uint16_t port = ntohs(me.sin_port);
    const uint8_t request[] = {6,
                               0x10,
                               0x02,
                               0x01,
                               0,
                               14,
                               8,
                               1,
                               127,
                               0,
                               0,
                               1,
                               static_cast<uint8_t>(port >> 8),
                               static_cast<uint8_t>(port)};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3671);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) continue;
        uint8_t b[512];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        // Header, the control endpoint's HPAI, the device DIB up to its 30-byte name.
        if (n < 68 || b[2] != 0x02 || b[3] != 0x02) continue;
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, b + 8, ip, sizeof ip);
        found.endpoint = std::string(ip) + ":" + std::to_string(b[12] << 8 | b[13]);
        found.name.assign(reinterpret_cast<const char*>(b + 38),
                          strnlen(reinterpret_cast<const char*>(b + 38), 30));
        break;
    }
    ::close(fd);
    return found;
}

bool loopbackPortFree(uint16_t port, bool udp) {
    const int probe = rztest::holdLoopbackPort(port, udp);
    if (probe >= 0) ::close(probe);
    return probe >= 0;
}

std::unique_ptr<Child> tarnwayOnStandin(const e2e::Standin& standin, const std::string& config,
                                        std::vector<std::string> open) {
    std::vector<std::string> args{"--user", "demo", "--apihost",
                                  "localhost:" + std::to_string(standin.apiPort()), "open"};
    args.insert(args.end(), open.begin(), open.end());
    return std::make_unique<Child>(
        args,
        std::vector<std::string>{"SSL_CERT_FILE=" + e2e::testCerts().ca,
                                 "XDG_CONFIG_HOME=" + config, "TARNWAY_PASSWORD=tarnway-demo"});
}

}  // namespace

// Two devices' KNX and WWW links in one run: each device on a loopback address of its
// own, each line naming its device; a KNX search through each address finds that device
// and names that address as its endpoint, and each address serves that device's page.
TEST(TarnwayStandin, TwoDevicesKnxAndWwwLinksAtOnceEachOnItsOwnAddress) {
    if (!loopbackPortFree(3671, true) || !loopbackPortFree(443, false))
        GTEST_SKIP() << "127.0.0.1:3671 or :443 is in use, or 443 needs a privilege";
    e2e::Standin standin;
    e2e::TempDir config;
    struct Site {
        int id;
        std::string name;
        std::string address;
    } sites[] = {{1001, "Living room gateway", ""}, {1002, "Holiday home", ""}};
    auto label = [](const Site& s) { return s.name + " \\(" + std::to_string(s.id) + "\\) "; };
    auto run = tarnwayOnStandin(standin, config.path(),
                                {"1001", "knx", "www", "HOLIDAY home", "www", "knx"});
    ASSERT_TRUE(run->readUntil(
        [&](const std::string& out) {
            for (const Site& s : sites)
                if (addressIn(out, label(s), "KNX").empty() ||
                    addressIn(out, label(s), "WWW").empty())
                    return false;
            return true;
        },
        20000))
        << run->out << run->err;
    EXPECT_NE(run->out.find("udp+tcp, relay round trip "), std::string::npos) << run->out;
    for (Site& s : sites) {
        s.address = addressIn(run->out, label(s), "KNX");
        EXPECT_EQ(addressIn(run->out, label(s), "WWW"), s.address) << "one address per device";
    }
    EXPECT_EQ(std::set<std::string>({sites[0].address, sites[1].address}),
              std::set<std::string>({"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(standin.admin("GET", "/admin/state")["service"]["grants"].size(), 6u);

    for (const Site& s : sites) {
        SCOPED_TRACE(s.name);
        const Found found = searchThrough(s.address);
        EXPECT_EQ(found.name, s.name) << "another device answered";
        EXPECT_EQ(found.endpoint, s.address + ":3671") << "not the link's own endpoint";
        const auto page =
            e2e::run({"curl", "-sS", "--max-time", "10", "--cacert", e2e::testCerts().ca,
                      "--resolve", "localhost:443:" + s.address, "https://localhost/"});
        EXPECT_EQ(page.status, 0);
        EXPECT_NE(page.out.find("<h1>" + s.name + "</h1>"), std::string::npos) << page.out;
    }

    run->signal(SIGINT);
    EXPECT_EQ(run->finish(), 0) << run->err;
    EXPECT_TRUE(standin.admin("GET", "/admin/state")["service"]["grants"].empty());
}

// Two tarnway runs side by side, one device each, never take the same address: with one
// settings file the second device gets the next address and keeps it for its next run;
// with settings of their own the second run finds the first address taken and moves on.
TEST(TarnwayStandin, TwoRunsSideBySideNeverTakeTheSameAddress) {
    if (!loopbackPortFree(3671, true)) GTEST_SKIP() << "127.0.0.1:3671 is in use";
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one settings file" : "settings of their own");
        e2e::Standin standin;
        e2e::TempDir configA, configB;
        const std::string configOfB = shared ? configA.path() : configB.path();
        auto a = tarnwayOnStandin(standin, configA.path(), {"1001", "knx"});
        ASSERT_TRUE(a->readUntil(
            [](const std::string& out) { return !addressIn(out, "", "KNX").empty(); }, 15000))
            << a->out << a->err;
        auto b = tarnwayOnStandin(standin, configOfB, {"1002", "knx"});
        ASSERT_TRUE(b->readUntil(
            [](const std::string& out) { return !addressIn(out, "", "KNX").empty(); }, 15000))
            << b->out << b->err;
        const std::string addressA = addressIn(a->out, "", "KNX");
        const std::string addressB = addressIn(b->out, "", "KNX");
        EXPECT_EQ(addressA, "127.0.0.1");
        EXPECT_EQ(addressB, "127.0.0.2");
        EXPECT_EQ(searchThrough(addressA).name, "Living room gateway");
        EXPECT_EQ(searchThrough(addressB).name, "Holiday home");
        for (auto* run : {a.get(), b.get()}) {
            run->signal(SIGINT);
            EXPECT_EQ(run->finish(), 0) << run->err;
        }
        // Alone now, the second device still gets the address it had.
        auto again = tarnwayOnStandin(standin, configOfB, {"1002", "knx"});
        ASSERT_TRUE(again->readUntil(
            [](const std::string& out) { return !addressIn(out, "", "KNX").empty(); }, 15000))
            << again->out << again->err;
        EXPECT_EQ(addressIn(again->out, "", "KNX"), addressB) << "its address was not kept";
        again->signal(SIGINT);
        EXPECT_EQ(again->finish(), 0) << again->err;
    }
}

// Two runs started at the same moment with an empty book, one opening a device's KNX link
// and the other another device's WWW link: never the same address (that would give two
// devices one browser origin), and both entries end up in the book.
TEST(TarnwayStandin, TwoRunsStartedTogetherShareNoAddressAndLoseNoEntry) {
    if (!loopbackPortFree(3671, true) || !loopbackPortFree(443, false))
        GTEST_SKIP() << "127.0.0.1:3671 or :443 is in use, or 443 needs a privilege";
    e2e::Standin standin;
    int shared = 0, lost = 0;
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        e2e::TempDir config;
        auto a = tarnwayOnStandin(standin, config.path(), {"1001", "knx"});
        auto b = tarnwayOnStandin(standin, config.path(), {"1002", "www"});
        ASSERT_TRUE(a->readUntil(
            [](const std::string& out) { return !addressIn(out, "", "KNX").empty(); }, 15000))
            << a->out << a->err;
        ASSERT_TRUE(b->readUntil(
            [](const std::string& out) { return !addressIn(out, "", "WWW").empty(); }, 15000))
            << b->out << b->err;
        const std::string addressA = addressIn(a->out, "", "KNX");
        const std::string addressB = addressIn(b->out, "", "WWW");
        for (auto* run : {a.get(), b.get()}) {
            run->signal(SIGINT);
            EXPECT_EQ(run->finish(), 0) << run->err;
        }
        std::ifstream in(config.path() + "/brenlo Tarnway.conf");
        const std::string book((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool both = book.find("1001=" + addressA) != std::string::npos &&
                          book.find("1002=" + addressB) != std::string::npos;
        shared += addressA == addressB;
        lost += !both;
        EXPECT_NE(addressA, addressB);
        EXPECT_TRUE(both) << book;
    }
    RecordProperty("rounds_shared", shared);
    RecordProperty("rounds_lost_entry", lost);
}
#endif
