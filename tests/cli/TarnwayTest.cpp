// The tarnway program run as a child process against the cloud API stand-in and a
// relay server on loopback: its output, its exit codes and what the service was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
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

// One run of the program: standard output and error collected, standard input empty.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(TARNWAY_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TARNWAY_PATH, argv.data());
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
    }

    /// Reads until pred(stdout) holds, both pipes end, or timeoutMs passes.
    bool readUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred(out)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return pred(out);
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

    void SetUp() override {
        api = std::make_unique<CloudApiServer>(leaf_->cert, leaf_->key,
                                               [this](const CloudApiRequest& r) { return answer(r); });
    }

    CloudApiAnswer answer(const CloudApiRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.target == kList) return {listStatus, "text/plain", list};
        if (!r.Field("connect").empty())
            return {200, "text/plain",
                    "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                        ",\"token\":\"tok" + r.Field("device") + "p" + r.Field("proto") + "\"}"};
        if (!r.Field("status").empty()) return {200, "text/plain", "*\n" + status};
        return {200, "text/plain", "*\n{}"};
    }

    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", "jan", "--apihost", api->HostSetting()});
        return std::make_unique<Child>(
            args, std::vector<std::string>{"SSL_CERT_FILE=" + ca_->CertFile(),
                                           "XDG_CONFIG_HOME=" + dir_->path(),
                                           "TARNWAY_PASSWORD=pw"});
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
    std::unique_ptr<CloudApiServer> api;
    std::unique_ptr<rztest::RelayServerFixture> relay;
};

testsupport::TestTempDir* Tarnway::dir_ = nullptr;
testsupport::TestCA* Tarnway::ca_ = nullptr;
testsupport::TestCertFiles* Tarnway::leaf_ = nullptr;

TEST_F(Tarnway, DevicesAsJsonAndAsTable) {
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
    } cases[] = {
        {"refused log-in", {"devices"}, "error - 106", 200, 1, "refused"},
        {"service failing", {"devices"}, "", 500, 3, "gave no device list"},
        {"unknown option", {"devices", "--colour"}, "", 200, 2, "unknown option --colour"},
        {"unknown device", {"open", "Garage", "knx"}, "", 200, 2, "no device Garage"},
        {"ambiguous name", {"open", "SCHUUR", "www"}, "", 200, 2, "2 devices are named"},
        {"unknown link", {"open", "1", "ftp"}, "", 200, 2, "unknown link ftp"},
        {"offline device", {"open", "kantoor", "knx"}, "", 200, 4, "offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(m);
            list = c.list.empty() ? kDevices : c.list;
            listStatus = c.listStatus;
        }
        auto run = start(c.args);
        EXPECT_EQ(run->finish(), c.rc) << run->err;
        EXPECT_NE(run->err.find(c.message), std::string::npos) << run->err;
        EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n') <= 2, true) << run->err;
        EXPECT_TRUE(linkBodies().empty());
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
        {"nothing listening", closed, 200, 3, "Login failed: nothing answers at 127.0.0.1",
         "Connection refused"},
        {"silent server", "127.0.0.1:" + std::to_string(silent.port()), 200, 3,
         "Login failed: 127.0.0.1 did not answer in time.", "timed out"},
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
        [](const std::string& out) { return out.find("KNX: 127.0.0.1:3671 udp+tcp") != std::string::npos; },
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
    for (const char* close : {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1"})
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), close), 1) << close;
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
            [](const std::string& out) { return out.find("KNX: 127.0.0.1:3671 udp+tcp, relay round trip ") != std::string::npos; },
            10000))
            << run->out << run->err;
        relay->close(0);
        if (!reconnect) {
            EXPECT_EQ(run->finish(10000), 4) << run->err;
            EXPECT_EQ(run->err.find("reconnecting"), std::string::npos) << run->err;
            continue;
        }
        Child* c = run.get();
        ASSERT_TRUE(run->readUntil(
            [c](const std::string&) { return c->err.find("KNX link recovered, relay round trip ") != std::string::npos; },
            10000))
            << run->err;
        EXPECT_NE(run->err.find("KNX link lost ("), std::string::npos) << run->err;
        EXPECT_EQ(relay->connections(), 2u);
        run->signal(SIGINT);
        EXPECT_EQ(run->finish(), 0) << run->err;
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
        [](const std::string& out) { return out.find("KNX: 127.0.0.1:3671 udp+tcp") != std::string::npos; },
        15000))
        << run.out << run.err;
    EXPECT_EQ(grants().size(), 2u) << "the UDP and the TCP variant";

    const std::string sock = tmp.path() + "/knx.sock";
    const std::string url = "local:" + sock;
    e2e::Daemon knxd({"knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", sock, "-b", "iptn:127.0.0.1:3671"},
                     tmp.path() + "/knxd.log");
    ASSERT_TRUE(waitFor([&] { auto k = knx(); return k.is_object() && k["channels"].size() == 1; }, 10000))
        << "knxd did not tunnel to the device";
    ASSERT_TRUE(waitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, 5000));

    EXPECT_EQ(e2e::run({"knxtool", "groupswrite", url, "1/1/1", "1"}, 10000).status, 0);
    EXPECT_TRUE(waitFor([&] {
        auto w = knx()["writes"];
        return !w.empty() && w.back()["ga"] == "1/1/1" && w.back()["data"] == "01";
    }, 5000)) << knx().dump();
    // Only the device knows the value it was just sent, and its temperature.
    const auto read1 = e2e::run({"knxtool", "groupreadresponse", url, "1/1/1"}, 10000);
    EXPECT_NE(read1.out.find(": 01"), std::string::npos) << read1.out;
    const auto read2 = e2e::run({"knxtool", "groupreadresponse", url, "1/2/1"}, 10000);
    EXPECT_NE(read2.out.find(": 0C 1A"), std::string::npos) << read2.out;

    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 0) << run.err;
    EXPECT_TRUE(grants().empty()) << "the close requests did not reach the service: " << grants().dump();
}
#endif
