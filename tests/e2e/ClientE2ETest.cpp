// The real program's window, driven through its handlers as a user would click, against
// the service stand-in; then real KNX and web clients on the local ports it opens. Each test
// runs in a network namespace of its own, so 127.0.0.1:3671 and :443 belong to it alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "StandinProcess.h"
#include "app/MainForm.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "view/DeviceRows.h"
#include "view/Tag.h"

using namespace e2e;

namespace {

std::string g_netnsProblem = "not set up";

bool writeFile(const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

/// A network namespace with loopback up; as an unprivileged user, inside a user namespace
/// of its own. Returns an empty text on success, else the reason.
std::string enterNetworkNamespace() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return "cannot map the user into its namespace";
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    return up ? std::string() : std::string("cannot bring loopback up: ") + std::strerror(errno);
}

/// Whether address:port is bound (UDP) or listening (TCP), read from /proc/net of our
/// own namespace: binding it ourselves would disturb the program.
bool bound(bool tcp, int port, const std::string& address = "127.0.0.1") {
    std::ifstream f(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    char want[32];
    // The kernel prints the address as the number its bytes make in host order.
    std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st;
        in >> sl >> local >> remote >> st;
        if (local == want && (!tcp || st == "0A")) return true;
    }
    return false;
}

/// Runs a command on a helper thread while the main thread keeps serving the window's
/// events and hand-offs (the program's relay threads wait for the main thread).
RunResult runPumping(const std::vector<std::string>& argv, int timeoutMs = 20000) {
    auto f = std::async(std::launch::async, [&] { return run(argv, timeoutMs); });
    // run() ends the child at its time-out, so the wait always ends.
    while (!QTest::qWaitFor(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        timeoutMs + 5000)) {
    }
    return f.get();
}

template <class F>
bool waitFor(F pred, int ms) {
    return QTest::qWaitFor(pred, ms);
}

// The second account of the shipped data: blanks, "&", "=", "%", "+" and a non-ASCII
// letter make the form encoding count.
const char* kUser = "tester \xC3\xBC";
const char* kPassword = "p&ss=w%rd+ 1";
constexpr int kDevA = 2001;  // maker logo, long serial
constexpr int kDevB = 2002;  // partner logo, short serial

}  // namespace

class ClientE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_netnsProblem.empty())
            GTEST_SKIP() << "needs a network namespace of its own (" << g_netnsProblem << ")";
        ASSERT_FALSE(bound(false, 3671) || bound(true, 3671) || bound(true, 443));
        standin_ = std::make_unique<Standin>();
        config_ = std::make_unique<TempDir>();
        writeFile((config_->path() + "/brenlo Tarnway.conf").c_str(),
                  "[General]\napihost=localhost:" + std::to_string(standin_->apiPort()) + "\n");
        ::setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
        w_ = std::make_unique<TMain>();
        w_->show();
    }

    void TearDown() override {
        if (w_) {
            w_->close();
            w_.reset();
        }
        standin_.reset();
    }

    void logIn(const char* user, const char* password) {
        w_->UsernameEdit->setText(QString::fromUtf8(user));
        w_->PasswordEdit->setText(QString::fromUtf8(password));
        w_->ConnectButtonClick(w_->ConnectButton);
    }

    // The simulated device's KNX interface as the stand-in reports it, and its open tunnels.
    nlohmann::json knxState(int devid) {
        return standin_->admin("GET", "/admin/knx?device=" + std::to_string(devid));
    }
    size_t knxChannels(int devid) {
        auto st = knxState(devid);
        return st.is_object() ? st["channels"].size() : size_t{0};
    }
    // knxd tunnelling in NAT mode to the first device's KNX link, with its socket and log
    // in dir as NAME.sock and NAME.log.
    static std::unique_ptr<Daemon> startKnxd(const std::string& dir, const std::string& name) {
        return std::make_unique<Daemon>(
            std::vector<std::string>{"knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", dir + "/" + name + ".sock",
                                     "-b", "iptn:127.0.0.1:3671"},
            dir + "/" + name + ".log");
    }

    // Logged in, device A's KNX link open and its UDP port bound.
    void openKnxLinkOfDevA() {
        logInAndWaitForRows();
        click(kDevA, 11);
        ASSERT_TRUE(waitFor([&] { return dev(kDevA) && dev(kDevA)->knx_con == 3671; }, 10000));
        ASSERT_TRUE(waitFor([&] { return bound(false, 3671); }, 5000));
    }

    void logInAndWaitForRows() {
        logIn(kUser, kPassword);
        ASSERT_TRUE(
            waitFor([&] { return view::findDeviceRow(w_->ScrollBox, kDevB) != nullptr; }, 10000))
            << "no device rows after log-in";
        EXPECT_NE(view::findDeviceRow(w_->ScrollBox, kDevA), nullptr);
        EXPECT_EQ(view::findDeviceRow(w_->ScrollBox, 2003), nullptr) << "empty serial: not listed";
    }

    /// Clicks a link image of a device row: tag 11 (KNX) or 21 (WWW).
    void click(int devid, int imageTag) {
        QFrame* row = view::findDeviceRow(w_->ScrollBox, devid);
        ASSERT_NE(row, nullptr);
        QWidget* image = view::findChildByTag<QWidget>(row, imageTag);
        ASSERT_NE(image, nullptr);
        w_->ButtonClick(image);
    }

    TZEMDevice* dev(int id) { return w_->Session->findDeviceById(id); }

    std::unique_ptr<Standin> standin_;
    std::unique_ptr<TempDir> config_;
    std::unique_ptr<TMain> w_;
};

TEST_F(ClientE2E, WrongPasswordIsRefusedOnTheLoginPanel) {
    logIn(kUser, "wrong");
    ASSERT_TRUE(waitFor([&] { return !w_->ErrorLabel->text().isEmpty(); }, 10000));
    EXPECT_TRUE(w_->ErrorLabel->text().startsWith("Login failed: "));
    EXPECT_TRUE(w_->ConnectButton->isEnabled());
    EXPECT_TRUE(w_->Session->devicelist.empty());
}

TEST_F(ClientE2E, DemoAccountShowsItsDevicesAndOpensOnlyWhatTheServiceOffers) {
    logIn("demo", "tarnway-demo");
    ASSERT_TRUE(
        waitFor([&] { return view::findDeviceRow(w_->ScrollBox, 1001) != nullptr; }, 10000));
    for (int id : {1001, 1002, 1003, 1005})
        EXPECT_NE(view::findDeviceRow(w_->ScrollBox, id), nullptr) << id;
    EXPECT_EQ(view::findDeviceRow(w_->ScrollBox, 1004), nullptr)
        << "not supported: hidden by default";
    ASSERT_NE(dev(1005), nullptr);
    EXPECT_EQ(dev(1005)->supports, 2) << "numbers sent as strings";
    EXPECT_EQ(dev(1005)->connected, 1);

    // An offline device: the click sends nothing and changes nothing.
    auto requests = [&] { return standin_->admin("GET", "/admin/state")["service"]["requests"]; };
    auto before = requests();
    click(1003, 11);
    QTest::qWait(200);
    EXPECT_EQ(dev(1003)->knx_con, 0);
    EXPECT_EQ(requests(), before);

    click(1005, 11);
    EXPECT_TRUE(waitFor([&] { return dev(1005)->knx_con == 3671; }, 10000));
    // Closing by a second click ends the grants at the service too.
    click(1005, 13);
    EXPECT_EQ(dev(1005)->knx_con, 0);
    EXPECT_TRUE(
        waitFor([&] { return standin_->admin("GET", "/admin/state")["service"]["grants"].empty(); },
                10000));
    EXPECT_TRUE(waitFor([&] { return !bound(false, 3671) && !bound(true, 3671); }, 10000));
}

// Closing the window ends its grants at the service before the program goes on to end.
TEST_F(ClientE2E, ClosingTheWindowEndsItsGrantsAtTheService) {
    logIn("demo", "tarnway-demo");
    ASSERT_TRUE(
        waitFor([&] { return view::findDeviceRow(w_->ScrollBox, 1005) != nullptr; }, 10000));
    click(1005, 11);
    ASSERT_TRUE(waitFor([&] { return dev(1005)->knx_con == 3671; }, 10000));
    EXPECT_FALSE(standin_->admin("GET", "/admin/state")["service"]["grants"].empty());
    w_->close();
    EXPECT_TRUE(w_->isHidden());
    EXPECT_TRUE(standin_->admin("GET", "/admin/state")["service"]["grants"].empty());
    EXPECT_FALSE(bound(false, 3671) || bound(true, 3671));
}

TEST_F(ClientE2E, KnxdWritesAndReadsGroupValuesThenThePollClosesTheRevokedLink) {
    logInAndWaitForRows();
    click(kDevA, 11);
    ASSERT_TRUE(waitFor([&] { return dev(kDevA) && dev(kDevA)->knx_con == 3671; }, 10000))
        << "KNX link did not open";
    ASSERT_TRUE(waitFor([&] { return bound(false, 3671) && bound(true, 3671); }, 5000));

    TempDir tmp;
    const std::string sock = tmp.path() + "/knx.sock";
    const std::string url = "local:" + sock;
    // knxd as a tunnelling client in NAT mode ("iptn") of the program's UDP listener.
    Daemon knxd({"knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", sock, "-b", "iptn:127.0.0.1:3671"},
                tmp.path() + "/knxd.log");
    // The tunnel is up once the device holds a channel for it.
    auto channels = [&] {
        auto st = standin_->admin("GET", "/admin/knx?device=" + std::to_string(kDevA));
        return st.is_object() ? st["channels"].size() : size_t{0};
    };
    ASSERT_TRUE(waitFor([&] { return channels() == 1; }, 10000)) << "knxd did not connect";
    ASSERT_TRUE(waitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, 5000));

    RunResult wr = runPumping({"knxtool", "groupswrite", url, "1/1/1", "1"}, 10000);
    EXPECT_EQ(wr.status, 0);
    auto written = [&] {
        auto st = standin_->admin("GET", "/admin/knx?device=" + std::to_string(kDevA));
        return st.is_object() && !st["writes"].empty() && st["writes"].back()["ga"] == "1/1/1" &&
               st["writes"].back()["data"] == "01";
    };
    EXPECT_TRUE(waitFor(written, 5000)) << "the group write did not reach the device";

    // Values only the device knows come back: the written switch and the temperature.
    RunResult r1 = runPumping({"knxtool", "groupreadresponse", url, "1/1/1"}, 10000);
    EXPECT_NE(r1.out.find("Response from 1.1.10: 01"), std::string::npos) << r1.out;
    RunResult r2 = runPumping({"knxtool", "groupreadresponse", url, "1/2/1"}, 10000);
    EXPECT_NE(r2.out.find("Response from 1.1.10: 0C 1A"), std::string::npos) << r2.out;

    // The service withdraws the link; the status poll must close it.
    ASSERT_TRUE(w_->Session->StatusCheckTimer->isActive());
    EXPECT_EQ(w_->Session->StatusCheckTimer->interval(), 10000);
    auto rv =
        standin_->admin("POST", "/admin/revoke?device=" + std::to_string(kDevA) + "&link=knx");
    ASSERT_EQ(rv["revoked"], 2) << "the UDP and the TCP variant";
    w_->Session->StatusCheckTimer->setInterval(300);  // the poll's own timer, only sooner
    EXPECT_TRUE(waitFor([&] { return dev(kDevA)->knx_con == 0; }, 10000));
    EXPECT_TRUE(waitFor([&] { return !bound(false, 3671) && !bound(true, 3671); }, 10000))
        << "the KNX listeners are still there";
}

TEST_F(ClientE2E, ClosingWithKnxdConnectedFreesTheTunnelSlotForAReopenAtOnce) {
    ASSERT_NO_FATAL_FAILURE(openKnxLinkOfDevA());
    auto knxState = [&] { return ClientE2E::knxState(kDevA); };
    auto channels = [&] { return knxChannels(kDevA); };
    TempDir tmp;
    auto knxd = [&](const std::string& name) { return startKnxd(tmp.path(), name); };
    auto first = knxd("first");
    ASSERT_TRUE(waitFor([&] { return channels() == 1; }, 10000)) << "knxd did not connect";

    // The device's interface has one tunnel slot; knxd still holds it as the link closes.
    click(kDevA, 13);
    EXPECT_EQ(dev(kDevA)->knx_con, 0);
    // The disconnect goes out within the close; the device hears of it a moment later.
    EXPECT_TRUE(waitFor([&] { return channels() == 0; }, 3000))
        << "the close left knxd's tunnel behind at the device";
    first.reset();

    click(kDevA, 11);
    ASSERT_TRUE(waitFor([&] { return dev(kDevA)->knx_con == 3671; }, 10000))
        << "KNX link did not reopen";
    auto second = knxd("second");
    const std::string url = "local:" + tmp.path() + "/second.sock";
    ASSERT_TRUE(waitFor(
        [&] {
            return channels() == 1 && ::access((tmp.path() + "/second.sock").c_str(), F_OK) == 0;
        },
        10000))
        << "the new knxd got no tunnel";
    RunResult wr = runPumping({"knxtool", "groupswrite", url, "1/1/2", "1"}, 10000);
    EXPECT_EQ(wr.status, 0);
    auto written = [&] {
        auto st = knxState();
        return st.is_object() && !st["writes"].empty() && st["writes"].back()["ga"] == "1/1/2";
    };
    EXPECT_TRUE(waitFor(written, 5000)) << "the new tunnel does not reach the device";
}

// knxd stopped with Ctrl-C, or killed, sends no DISCONNECT_REQUEST: its tunnel would hold
// the device's only slot for minutes. The link sees that knxd's socket is gone and frees
// the slot, so a new knxd tunnels within a few seconds, with the link left open.
TEST_F(ClientE2E, AKnxdThatEndedWithoutClosingLeavesTheTunnelSlotFree) {
    ASSERT_NO_FATAL_FAILURE(openKnxLinkOfDevA());
    auto knxState = [&] { return ClientE2E::knxState(kDevA); };
    auto channels = [&] { return knxChannels(kDevA); };
    TempDir tmp;
    auto knxd = [&](const std::string& name) { return startKnxd(tmp.path(), name); };
    struct Case {
        const char* name;
        int sig;
    } cases[] = {{"Ctrl-C", SIGINT}, {"killed", SIGKILL}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = knxd("first" + std::to_string(n));
        ASSERT_TRUE(waitFor([&] { return channels() == 1; }, 10000)) << "knxd did not connect";
        first->stop(c.sig);
        const std::string name = "second" + std::to_string(n++);
        auto second = knxd(name);
        const std::string sock = tmp.path() + "/" + name + ".sock";
        ASSERT_TRUE(waitFor([&] { return channels() == 1 && ::access(sock.c_str(), F_OK) == 0; }, 5000))
            << "the new knxd got no tunnel";
        RunResult wr = runPumping({"knxtool", "groupswrite", "local:" + sock, "1/1/3", "1"}, 10000);
        EXPECT_EQ(wr.status, 0);
        auto written = [&] {
            auto st = knxState();
            return st.is_object() && !st["writes"].empty() && st["writes"].back()["ga"] == "1/1/3";
        };
        EXPECT_TRUE(waitFor(written, 5000)) << "the new tunnel does not reach the device";
        EXPECT_EQ(dev(kDevA)->knx_con, 3671);
        // Ended in order: the next round's first knxd finds the slot free either way.
        second.reset();
    }
}

TEST_F(ClientE2E, ToolNotInNatModeSearchesAndTunnelsThroughTheLinksOwnAddress) {
    logInAndWaitForRows();
    click(kDevA, 11);
    ASSERT_TRUE(waitFor([&] { return dev(kDevA) && dev(kDevA)->knx_con == 3671; }, 10000));
    ASSERT_TRUE(waitFor([&] { return bound(false, 3671); }, 5000));

    // A tool that names its own endpoint everywhere and goes where the answers send it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof me;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const Bytes own{8,
                    1,
                    127,
                    0,
                    0,
                    1,
                    static_cast<uint8_t>(ntohs(me.sin_port) >> 8),
                    static_cast<uint8_t>(ntohs(me.sin_port) & 0xFF)};
    auto packet = [](uint16_t service, const Bytes& body) {
        Bytes p(6 + body.size());
        const size_t n = p.size();
        p[0] = 6;
        p[1] = 0x10;
        p[2] = static_cast<uint8_t>(service >> 8);
        p[3] = static_cast<uint8_t>(service);
        p[4] = static_cast<uint8_t>(n >> 8);
        p[5] = static_cast<uint8_t>(n);
        std::copy(body.begin(), body.end(), p.begin() + 6);
        return p;
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes linkHpai{8, 1, 127, 0, 0, 1, 0x0E, 0x57};
    auto sendTo = [&](const Bytes& hpai, const Bytes& p) {
        // Only ever the link's own endpoint: an unchanged answer would name the interface's
        // address on its own network, which this test must not try.
        if (hpai != linkHpai) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(3671);
        return ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(p.size());
    };
    // The window's thread hands the datagrams on: keep it running while we wait.
    auto recvService = [&](uint16_t service) {
        Bytes got;
        waitFor(
            [&] {
                uint8_t buf[1024];
                for (;;) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n < 0) return false;
                    if (n >= 4 && (buf[2] << 8 | buf[3]) == service) {
                        got.assign(buf, buf + n);
                        return true;
                    }
                }
            },
            5000);
        return got;
    };
    auto hpaiOf = [](const Bytes& p, size_t at) {
        return p.size() >= at + 8 ? Bytes(p.begin() + at, p.begin() + at + 8) : Bytes{};
    };

    ASSERT_TRUE(sendTo(linkHpai, packet(0x0201, own)));  // search by unicast
    Bytes found = recvService(0x0202);
    ASSERT_FALSE(found.empty()) << "no search response";
    const Bytes control = hpaiOf(found, 6);
    EXPECT_EQ(control, linkHpai) << "the search response names an endpoint the tool cannot reach";

    ASSERT_TRUE(sendTo(control, packet(0x0205, join(join(own, own), {4, 4, 2, 0}))));
    Bytes conn = recvService(0x0206);
    ASSERT_GE(conn.size(), 16u) << "no connect response";
    ASSERT_EQ(conn[7], 0) << "connect status";
    const uint8_t ch = conn[6];
    const Bytes data = hpaiOf(conn, 8);
    EXPECT_EQ(data, linkHpai) << "the data endpoint is not the link's";

    // Group write 1/1/3 := 0x42 on the tunnel, to the data endpoint it was given.
    const Bytes cemi{0x11, 0x00, 0xBC, 0xE0, 0, 0, 0x09, 0x03, 0x02, 0x00, 0x80, 0x42};
    ASSERT_TRUE(sendTo(data, packet(0x0420, join({4, ch, 0, 0}, cemi))));
    EXPECT_EQ(recvService(0x0421), packet(0x0421, {4, ch, 0, 0}));
    auto st = standin_->admin("GET", "/admin/knx?device=" + std::to_string(kDevA));
    ASSERT_FALSE(st["writes"].empty());
    EXPECT_EQ(st["writes"].back()["ga"], "1/1/3");
    EXPECT_EQ(st["writes"].back()["data"], "42");

    ASSERT_TRUE(sendTo(control, packet(0x0209, join({ch, 0}, own))));
    EXPECT_EQ(recvService(0x020A), packet(0x020A, {ch, 0}));
    ::close(fd);
}

// Two sites at once: both devices' KNX and WWW links open, each device on a loopback
// address of its own. knxd (in NAT mode for one site, not for the other) and knxtool reach
// each device through its address, each group write arriving only at its own device, and
// each address serves its own device's page.
TEST_F(ClientE2E, TwoSitesAtOnceEachThroughItsOwnAddress) {
    logInAndWaitForRows();
    for (int id : {kDevA, kDevB}) {
        click(id, 11);
        click(id, 21);
    }
    ASSERT_TRUE(waitFor(
        [&] {
            for (int id : {kDevA, kDevB})
                if (!dev(id) || dev(id)->knx_con != 3671 || dev(id)->www_con != 443) return false;
            return true;
        },
        15000))
        << "the links of both devices did not open";
    struct Site {
        int id;
        std::string name;
        const char* ga;     // written through this site
        const char* value;  // "1" or "0"
        const char* other;  // the ga written through the other site, read back here
        const char* otherInitial;
        const char* mode;  // knxd's tunnelling: "iptn" in NAT mode, "ipt" not
        std::string address;
        std::string sock;
        std::unique_ptr<Daemon> knxd;
    };
    Site sites[] = {{kDevA, "Test gateway A", "1/1/1", "1", "1/1/2", "01", "iptn", "", "", nullptr},
                    {kDevB, "Test gateway B", "1/1/2", "0", "1/1/1", "00", "ipt", "", "", nullptr}};
    for (Site& s : sites) s.address = dev(s.id)->address;
    EXPECT_EQ(std::set<std::string>({sites[0].address, sites[1].address}),
              std::set<std::string>({"127.0.0.1", "127.0.0.2"}));
    for (const Site& s : sites)
        ASSERT_TRUE(waitFor(
            [&] {
                return bound(false, 3671, s.address) && bound(true, 3671, s.address) &&
                       bound(true, 443, s.address);
            },
            5000))
            << s.address;

    auto knxState = [&](int id) {
        return standin_->admin("GET", "/admin/knx?device=" + std::to_string(id));
    };
    TempDir tmp;
    for (Site& s : sites) {
        s.sock = tmp.path() + "/" + std::to_string(s.id) + ".sock";
        s.knxd = std::make_unique<Daemon>(
            std::vector<std::string>{"knxd", "-e", "0.0.1", "-E", "0.0.2:8", "-u", s.sock, "-b",
                                     std::string(s.mode) + ":" + s.address + ":3671"},
            tmp.path() + "/knxd-" + std::to_string(s.id) + ".log");
    }
    for (const Site& s : sites)
        ASSERT_TRUE(waitFor(
            [&] {
                auto st = knxState(s.id);
                return st.is_object() && st["channels"].size() == 1 &&
                       ::access(s.sock.c_str(), F_OK) == 0;
            },
            10000))
            << "knxd did not tunnel to " << s.name << " through " << s.address;

    for (const Site& s : sites)
        EXPECT_EQ(
            runPumping({"knxtool", "groupswrite", "local:" + s.sock, s.ga, s.value}, 10000).status,
            0);
    for (const Site& s : sites) {
        SCOPED_TRACE(s.name);
        const std::string data = std::string("0") + s.value;
        EXPECT_TRUE(waitFor(
            [&] {
                auto w = knxState(s.id)["writes"];
                return w.size() == 1 && w[0]["ga"] == s.ga && w[0]["data"] == data;
            },
            5000))
            << "the device has not exactly its own write: " << knxState(s.id)["writes"].dump();
        // The other site's write changed nothing here.
        RunResult r =
            runPumping({"knxtool", "groupreadresponse", "local:" + s.sock, s.other}, 10000);
        EXPECT_NE(r.out.find(std::string("Response from 1.1.10: ") + s.otherInitial),
                  std::string::npos)
            << r.out;
        RunResult page =
            runPumping({"curl", "-sS", "--max-time", "10", "--cacert", testCerts().ca, "--resolve",
                        "localhost:443:" + s.address, "https://localhost/"});
        EXPECT_EQ(page.status, 0);
        EXPECT_NE(page.out.find("<h1>" + s.name + "</h1>"), std::string::npos) << page.out;
    }
}

TEST_F(ClientE2E, WwwLinkServesTheDevicePageByteIdentical) {
    logInAndWaitForRows();
    click(kDevB, 21);
    ASSERT_TRUE(waitFor([&] { return dev(kDevB) && dev(kDevB)->www_con == 443; }, 10000))
        << "WWW link did not open";
    ASSERT_TRUE(waitFor([&] { return bound(true, 443); }, 5000));
    const std::string direct = "https://localhost:" + std::to_string(standin_->webPort(kDevB));
    for (const char* path : {"/", "/data.bin", "/"}) {
        RunResult viaLink =
            runPumping({"curl", "-sS", "--cacert", testCerts().ca, "--resolve",
                        "localhost:443:127.0.0.1", std::string("https://localhost") + path});
        RunResult straight = run({"curl", "-sS", "--cacert", testCerts().ca, direct + path});
        ASSERT_EQ(viaLink.status, 0) << path;
        ASSERT_FALSE(straight.out.empty());
        EXPECT_TRUE(viaLink.out == straight.out)
            << path << ": " << viaLink.out.size() << " vs " << straight.out.size() << " bytes";
    }
    EXPECT_EQ(dev(kDevB)->www_con, 443);
    // For the documentation: RZ_E2E_SCREENSHOT=file.png saves the window with the open link.
    if (const char* shot = std::getenv("RZ_E2E_SCREENSHOT")) {
        QTest::qWait(300);  // the row's layout timer
        EXPECT_TRUE(w_->grab().save(QString::fromLocal8Bit(shot)));
    }
}

TEST_F(ClientE2E, UdpBurstThroughOddRelaySegmentsArrivesIntact) {
    ASSERT_FALSE(standin_->admin("POST", "/admin/mode?udp_echo=1&odd_segments=1").is_null());
    logInAndWaitForRows();
    click(kDevA, 11);
    ASSERT_TRUE(waitFor([&] { return dev(kDevA) && dev(kDevA)->knx_con == 3671; }, 10000));

    // Datagrams of many sizes, each one unique; sent in windows so the local socket buffers
    // never overflow (UDP may drop what does not fit: that would not be the program's fault).
    std::vector<Bytes> sent;
    for (int i = 0; i < 240; ++i) {
        size_t len = i % 40 == 39 ? 4000 + static_cast<size_t>(i) * 13
                                  : 1 + (static_cast<size_t>(i) * 53) % 700;
        Bytes d(len);
        for (size_t k = 0; k < len; ++k)
            d[k] = static_cast<uint8_t>((k * 31 + static_cast<size_t>(i) * 7) ^ (k >> 8));
        d[0] = static_cast<uint8_t>(i);
        sent.push_back(std::move(d));
    }
    std::vector<Bytes> got;
    std::string problem;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(3671);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const size_t window = 20;
        for (size_t at = 0; at < sent.size() && problem.empty(); at += window) {
            size_t end = std::min(sent.size(), at + window);
            for (size_t i = at; i < end; ++i)
                ::sendto(fd, sent[i].data(), sent[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            for (size_t i = at; i < end; ++i) {
                Bytes buf(65536);
                ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r < 0) {
                    problem = "no echo for datagram " + std::to_string(i);
                    break;
                }
                buf.resize(static_cast<size_t>(r));
                got.push_back(std::move(buf));
            }
        }
        ::close(fd);
        done = true;
    });
    waitFor([&] { return done.load(); }, 120000);
    peer.join();
    EXPECT_EQ(problem, "");
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(got[i] == sent[i]) << "datagram " << i << " of " << sent[i].size()
                                       << " bytes came back as " << got[i].size() << " bytes";
    }
}

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    // Before any thread exists: a user namespace can only be entered single-threaded.
    if (!listing) g_netnsProblem = enterNetworkNamespace();
    ::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing && g_netnsProblem.empty()) {
        // The program trusts the stand-in's test CA through OpenSSL's standard variable.
        ::setenv("SSL_CERT_FILE", testCerts().ca.c_str(), 1);
    }
    QApplication app(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    int rc = RUN_ALL_TESTS();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
