// The window and tarnway behind a company proxy: Debian's Squid, asking for Basic or
// Digest credentials, and a firewall rule in a network namespace of the test's own that
// lets only Squid reach the service and the relay. Log-in, the device list, both links,
// a heal and a close all go through it, and each way the proxy says no is told apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "app/MainForm.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "tests/e2e/SquidProcess.h"
#include "tests/e2e/StandinProcess.h"
#include "tests/support/LoopbackPeer.h"
#include "view/DeviceRows.h"
#include "view/Tag.h"

using e2e::Squid;
using e2e::Standin;
using e2e::TempDir;

namespace {

std::string g_problem = "not set up";

bool sh(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// As root only: Squid must run as another user for the firewall to tell it apart.
std::string enterNetworkNamespace() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    return sh("ip link set lo up") ? std::string()
                                   : "cannot bring loopback up (ip, Debian iproute2)";
}

std::string readAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& pred, int ms) {
    return QTest::qWaitFor(pred, ms);
}

// tarnway as a child: its standard output and error each in a file.
class Tarnway {
  public:
    Tarnway(const TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env) {
        static int n = 0;
        const std::string base = dir.path() + "/tarnway" + std::to_string(++n);
        out_ = base + ".out";
        err_ = base + ".err";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (const auto& v : env) ::putenv(const_cast<char*>(v.c_str()));
            std::vector<char*> argv{const_cast<char*>(TARNWAY_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(TARNWAY_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~Tarnway() {
        if (pid_ > 0 && rc_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string out() const { return readAll(out_); }
    std::string err() const { return readAll(err_); }
    bool outHas(const std::string& s) const { return out().find(s) != std::string::npos; }
    bool errHas(const std::string& s) const { return err().find(s) != std::string::npos; }
    void signal(int sig) { ::kill(pid_, sig); }
    /// The exit code, or -1 when it did not end within ms (it is killed then).
    int wait(int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                return rc_ = -1;
            }
            ::usleep(20000);
        }
        return rc_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

  private:
    pid_t pid_ = -1;
    int rc_ = -2;
    std::string out_, err_;
};

// A KNXnet/IP search through the KNX link at 127.0.0.1:3671: the device's interface
// answers it.
bool knxAnswers() {
    const int s = rztest::openSocket(SOCK_DGRAM);
    sockaddr_in me = rztest::loopbackAddress(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t len = sizeof me;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
    const uint16_t port = ntohs(me.sin_port);
    const unsigned char search[] = {0x06,
                                    0x10,
                                    0x02,
                                    0x01,
                                    0x00,
                                    0x0e,
                                    0x08,
                                    0x01,
                                    127,
                                    0,
                                    0,
                                    1,
                                    static_cast<unsigned char>(port >> 8),
                                    static_cast<unsigned char>(port & 0xFF)};
    sockaddr_in to = rztest::loopbackAddress(3671);
    ::sendto(s, search, sizeof search, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The window's relay threads hand work to the main thread: it keeps serving.
    bool ok = false;
    (void)QTest::qWaitFor(
        [&] {
            char buf[512];
            const long n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
            ok = n >= 4 && buf[2] == 0x02 && buf[3] == 0x02;  // SEARCH_RESPONSE
            return n >= 0;
        },
        5000);
    rztest::closeSocket(s);
    return ok;
}

// The device's page through the WWW link at https://127.0.0.1/.
bool wwwAnswers() {
    auto f = std::async(std::launch::async, [] {
        return e2e::run({"curl", "-sS", "-f", "-o", "/dev/null", "--max-time", "10", "--noproxy",
                         "*", "--cacert", e2e::testCerts().ca, "https://127.0.0.1/"})
                   .status == 0;
    });
    (void)QTest::qWaitFor(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return f.get();
}

class ProxyE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_problem.empty())
            GTEST_SKIP() << "needs a network namespace of its own (" << g_problem << ")";
        const std::string missing = Squid::Unavailable();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!sh("command -v nft >/dev/null")) GTEST_SKIP() << "nft missing (Debian nftables)";
        standin_ = std::make_unique<Standin>();
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
    }
    void TearDown() override {
        sh("nft delete table inet rzproxy 2>/dev/null");
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
        standin_.reset();
    }

    // From now on only Squid reaches the service and the relay; this test's own admin
    // requests (curl) go through it too.
    void onlyThrough(const Squid& squid) {
        ASSERT_TRUE(
            sh("nft add table inet rzproxy && nft add chain inet rzproxy out '{ type filter hook "
               "output priority 0; }' && nft add rule inet rzproxy out tcp dport '{ " +
               std::to_string(standin_->apiPort()) + ", " + std::to_string(standin_->relayPort()) +
               " }' meta skuid != " + std::to_string(squid.uid()) + " reject with tcp reset"));
        ::setenv("https_proxy", squid.url().c_str(), 1);
        ::setenv("no_proxy", "", 1);
    }

    std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> e{"SSL_CERT_FILE=" + e2e::testCerts().ca,
                                   "XDG_CONFIG_HOME=" + cfg_.path(),
                                   "TARNWAY_PASSWORD=tarnway-demo", "https_proxy=", "no_proxy="};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    std::vector<std::string> args(const std::vector<std::string>& more) const {
        std::vector<std::string> a{"--user", "demo", "--apihost",
                                   "localhost:" + std::to_string(standin_->apiPort())};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    nlohmann::json grants() const {
        return standin_->admin("GET", "/admin/state")["service"]["grants"];
    }

    std::unique_ptr<Standin> standin_;
    TempDir cfg_, tmp_;
};

}  // namespace

// Digest (the scheme Squid offers first) from the environment, as "system" reads it, and
// Basic from --proxy: log-in, the device list, both links, a heal when the proxy restarts,
// and a close at the service, each connection a CONNECT in Squid's log.
TEST_F(ProxyE2E, TarnwayLogsInListsOpensHealsAndClosesThroughSquidOnly) {
    Squid basicOnly({true, false, {}});
    Squid squid({true, true, {}});
    onlyThrough(squid);

    {
        // Direct: the firewall refuses it, as the company's would.
        Tarnway direct(tmp_, args({"--proxy", "none", "devices"}), env());
        EXPECT_EQ(direct.wait(), 3) << direct.err();
    }
    {
        Tarnway basic(tmp_, args({"--proxy", basicOnly.url(), "devices"}), env());
        EXPECT_EQ(basic.wait(), 0) << basic.err();
        EXPECT_TRUE(basic.outHas("Living room gateway")) << basic.out();
        EXPECT_NE(basicOnly.AccessLog().find("TCP_TUNNEL/200"), std::string::npos)
            << basicOnly.AccessLog();
        EXPECT_NE(basicOnly.AccessLog().find(Squid::kUser), std::string::npos);
    }

    Tarnway t(tmp_, args({"-v", "open", "1001", "knx", "www"}),
              env({"https_proxy=" + squid.url()}));
    ASSERT_TRUE(waitUntil([&] { return t.outHas("WWW: 127.0.0.1:443 tcp"); }, 20000))
        << t.out() << t.err();
    EXPECT_TRUE(t.outHas("KNX: 127.0.0.1:3671 udp+tcp")) << t.out();
    EXPECT_TRUE(knxAnswers());
    EXPECT_TRUE(wwwAnswers());
    // The diagnostics name the proxy of each host, never its password.
    EXPECT_TRUE(t.errHas("proxy for localhost: 127.0.0.1:" + std::to_string(squid.port()) +
                         " (environment https_proxy)"))
        << t.err();
    EXPECT_FALSE(t.errHas("pa:ss") || t.errHas("pa%3Ass")) << t.err();

    // The proxy restarts: its tunnels end, the links heal through it once it is back.
    squid.Stop();
    ASSERT_TRUE(waitUntil([&] { return t.errHas("reconnecting"); }, 15000)) << t.err();
    squid.Start();
    ASSERT_TRUE(waitUntil([&] { return t.errHas("link recovered"); }, 30000)) << t.err();
    EXPECT_TRUE(waitUntil([&] { return knxAnswers(); }, 10000));
    EXPECT_TRUE(wwwAnswers());

    EXPECT_EQ(grants().size(), 3u) << grants().dump();
    t.signal(SIGINT);
    EXPECT_EQ(t.wait(), 0) << t.err();
    EXPECT_TRUE(grants().empty()) << grants().dump();

    const std::string log = squid.AccessLog();
    const std::string api =
        "CONNECT localhost:" + std::to_string(standin_->apiPort()) + " " + Squid::kUser;
    const std::string relay = ":" + std::to_string(standin_->relayPort()) + " " + Squid::kUser;
    EXPECT_NE(log.find("TCP_TUNNEL/200 "), std::string::npos) << log;
    EXPECT_NE(log.find(api), std::string::npos) << log;
    EXPECT_NE(log.find(relay), std::string::npos) << log;
}

// Each way the proxy says no, in words, with exit code 3.
TEST_F(ProxyE2E, TarnwayTellsTheProxysRefusalsApart) {
    Squid squid({true, true, {}});
    onlyThrough(squid);
    struct Case {
        const char* name;
        std::string proxy;
        const char* words;
    } cases[] = {
        {"no credentials", squid.url(false), "asks for a user name and password (Digest, Basic)"},
        {"wrong password", "http://carol:wrong@127.0.0.1:" + std::to_string(squid.port()),
         "refuses the user name or password"},
        {"nothing there", "http://127.0.0.1:" + std::to_string(rztest::freeLoopbackPort()),
         "does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logFile = tmp_.path() + "/diagnostics.log";
        Tarnway t(tmp_, args({"--log-file", logFile, "--proxy", c.proxy, "devices"}), env());
        EXPECT_EQ(t.wait(), 3) << t.err();
        EXPECT_TRUE(t.errHas(c.words)) << t.err();
        // Neither what it says nor its diagnostics hold the proxy's user or password.
        const std::string log = readAll(logFile);
        EXPECT_NE(log.find("proxy for localhost: 127.0.0.1:"), std::string::npos) << log;
        for (const std::string& text : {t.err(), log}) {
            EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
            EXPECT_EQ(text.find("carol"), std::string::npos) << text;
        }
    }
    EXPECT_NE(squid.AccessLog().find("TCP_DENIED/407"), std::string::npos);

    // A proxy that allows the service's port but not the relay's: the log-in works, the
    // link says what the administrator must do.
    Squid servicePortOnly({true, true, {standin_->apiPort()}});
    Tarnway link(tmp_, args({"--proxy", servicePortOnly.url(), "open", "1001", "knx"}), env());
    EXPECT_EQ(link.wait(), 3) << link.err();
    EXPECT_TRUE(link.errHas("the proxy refuses the relay")) << link.err();
    EXPECT_TRUE(link.errHas("Its administrator must allow them")) << link.err();
    EXPECT_TRUE(grants().empty()) << grants().dump();

    // Only 443, as many company proxies: the service itself is refused.
    Squid only443({true, true, {443}});
    Tarnway login(tmp_, args({"--proxy", only443.url(), "devices"}), env());
    EXPECT_EQ(login.wait(), 3) << login.err();
    EXPECT_TRUE(login.errHas("does not let connections through to localhost")) << login.err();
}

// no_proxy sends the service direct although https_proxy names a proxy that is not there.
TEST_F(ProxyE2E, NoProxyIsHonoured) {
    const std::string nothing =
        "https_proxy=http://127.0.0.1:" + std::to_string(rztest::freeLoopbackPort());
    Tarnway viaProxy(tmp_, args({"devices"}), env({nothing}));
    EXPECT_EQ(viaProxy.wait(), 3) << viaProxy.err();
    EXPECT_TRUE(viaProxy.errHas("does not answer")) << viaProxy.err();
    for (const char* list : {"localhost", "example.com,.localhost", "*"}) {
        SCOPED_TRACE(list);
        Tarnway direct(tmp_, args({"devices"}), env({nothing, std::string("no_proxy=") + list}));
        EXPECT_EQ(direct.wait(), 0) << direct.err();
    }
}

// The window with the setting proxy: log-in, rows, both links through Squid alone; the
// settings file that holds the password becomes its user's alone; and a proxy that asks
// for credentials the setting lacks is named on the log-in panel.
TEST_F(ProxyE2E, WindowLogsInAndOpensBothLinksThroughSquid) {
    Squid squid({true, true, {}});
    onlyThrough(squid);
    ::setenv("XDG_CONFIG_HOME", cfg_.path().c_str(), 1);
    const std::string conf = cfg_.path() + "/brenlo Tarnway.conf";
    auto writeConf = [&](const std::string& proxyValue) {
        std::ofstream f(conf);
        f << "[General]\napihost=localhost:" << standin_->apiPort() << "\nproxy=" << proxyValue
          << "\n";
        f.close();
        ::chmod(conf.c_str(), 0644);
    };
    {
        writeConf(squid.url(false));
        TMain w;
        w.show();
        w.UsernameEdit->setText("demo");
        w.PasswordEdit->setText("tarnway-demo");
        w.ConnectButtonClick(w.ConnectButton);
        ASSERT_TRUE(waitUntil([&] { return !w.ErrorLabel->text().isEmpty(); }, 15000));
        EXPECT_TRUE(
            w.ErrorLabel->text().contains("asks for a user name and password (Digest, Basic)"))
            << w.ErrorLabel->text().toStdString();
        w.close();
    }
    writeConf(squid.url());
    TMain w;
    w.show();
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings hold the proxy's password";
    w.UsernameEdit->setText("demo");
    w.PasswordEdit->setText("tarnway-demo");
    w.ConnectButtonClick(w.ConnectButton);
    ASSERT_TRUE(waitUntil([&] { return view::findDeviceRow(w.ScrollBox, 1001) != nullptr; }, 15000))
        << w.ErrorLabel->text().toStdString();
    QFrame* row = view::findDeviceRow(w.ScrollBox, 1001);
    w.ButtonClick(view::findChildByTag<QWidget>(row, 11));
    w.ButtonClick(view::findChildByTag<QWidget>(row, 21));
    auto* d = w.Session->findDeviceById(1001);
    ASSERT_TRUE(waitUntil([&] { return d->knx_con == 3671 && d->www_con == 443; }, 15000));
    EXPECT_TRUE(waitUntil([&] { return knxAnswers(); }, 5000));
    EXPECT_TRUE(wwwAnswers());
    w.close();
    EXPECT_TRUE(grants().empty()) << grants().dump();
    const std::string log = squid.AccessLog();
    EXPECT_NE(log.find(":" + std::to_string(standin_->relayPort()) + " " + Squid::kUser),
              std::string::npos)
        << log;
    // Written again by the window (the link's address): still its user's alone.
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A proxy that lets the service through but not the relay: the row says so, and
    // what to do, on its reason line.
    Squid servicePortOnly({true, true, {standin_->apiPort()}});
    writeConf(servicePortOnly.url());
    TMain w2;
    w2.show();
    w2.UsernameEdit->setText("demo");
    w2.PasswordEdit->setText("tarnway-demo");
    w2.ConnectButtonClick(w2.ConnectButton);
    ASSERT_TRUE(
        waitUntil([&] { return view::findDeviceRow(w2.ScrollBox, 1001) != nullptr; }, 15000));
    row = view::findDeviceRow(w2.ScrollBox, 1001);
    w2.ButtonClick(view::findChildByTag<QWidget>(row, 11));
    QLabel* reason = view::findChildByTag<QLabel>(row, view::kReasonTag);
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(waitUntil([&] { return reason->text() == "KNX: proxy blocks the relay"; }, 15000))
        << reason->text().toStdString();
    EXPECT_TRUE(reason->toolTip().contains("administrator must allow"))
        << reason->toolTip().toStdString();
    EXPECT_EQ(w2.Session->findDeviceById(1001)->knx_con, 0);
    w2.close();
}

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    if (!listing) g_problem = enterNetworkNamespace();
    ::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing && g_problem.empty()) ::setenv("SSL_CERT_FILE", e2e::testCerts().ca.c_str(), 1);
    QApplication app(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    const int rc = RUN_ALL_TESTS();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
