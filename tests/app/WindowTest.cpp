// The window driven through its handlers against a local HTTPS stand-in of the cloud API
// and a small relay server; widgets are found by tag.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/MainForm.h"
#include "app/SessionEnd.h"
#include "app/Settings.h"
#include "cloud/CloudProtocol.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/cloud/QtTestMain.h"
#include "tests/support/OtherAccount.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RelayServerFixture.h"
#include "view/DeviceRows.h"
#include "view/ImageControl.h"
#include "view/KeyButton.h"
#include "view/Tag.h"

using testsupport::CloudApiAnswer;
using testsupport::CloudApiRequest;
using testsupport::CloudApiServer;

namespace {

const char* const kList = "/hc2/getZEMDeviceList.php?v=2";
const char* const kLink = "/hc2/ZEMv2.php";

using cloudtest::pumpUntil;
using cloudtest::pumpFor;

std::string device(int id, const std::string& sn, int supports = 2, int connected = 1,
                   int devtype = 0, const std::string& name = "") {
    return R"({"name":")" + (name.empty() ? "Device " + std::to_string(id) : name) + R"(","sn":")" +
           sn + R"(","id":)" + std::to_string(id) + R"(,"supports":)" + std::to_string(supports) +
           R"(,"connected":)" + std::to_string(connected) + R"(,"devtype":)" +
           std::to_string(devtype) + "}";
}

std::string qstr(const QString& s) {
    return s.toStdString();
}

// A loopback socket of the test bound to port (and listening, for TCP); -1 when the port
// cannot be had. Without address reuse, so it fails while any listener holds the port.
int bindPort(int port, bool udp) {
    const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (!udp && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool portFree(int port, bool udp) {
    const int fd = bindPort(port, udp);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Drops (or gives back) this thread's privilege to bind ports below 1024, as a user
// without it has: the tests run as root. The listeners bind on the main thread.
bool setBindPrivilege(bool on) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    if (on)
        data[0].effective |= data[0].permitted & (1u << CAP_NET_BIND_SERVICE);
    else
        data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
    return syscall(SYS_capset, &head, data) == 0;
}

// A free loopback TCP port below the first one anybody may bind; 0 when there is none.
int privilegedFreePort() {
    int start = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
    for (int port = std::min(start, 1024) - 1; port > 900; --port)
        if (portFree(port, false)) return port;
    return 0;
}

// What the stand-in answers; changed by the tests while it runs.
struct Script {
    std::mutex m;
    std::string list = "[]";
    int relayPort = 1;
    std::map<int, std::string> status;  // device -> JSON object of its status answer
    std::string linkFailure;            // non-empty: every link answer is this body
    std::map<int, CloudApiAnswer> statusAnswer;  // device -> its whole status answer
};

}  // namespace

class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        knxPort_ = rztest::freeListenerPort();
        wwwPort_ = rztest::freeLoopbackPort(false);
        const int knx = knxPort_, www = wwwPort_;
        SetLocalPortMapForTests([knx, www](int p) { return p == 3671 ? knx : p == 443 ? www : p; });
        writeSetting("Shownotsupporteddevices", "0");
        startApi(cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    }

    void TearDown() override {
        if (api) api->Hold(false);
        w.reset();
        api.reset();
        relay.reset();
        SetLocalPortMapForTests(nullptr);
    }

    void startApi(const std::string& cert, const std::string& key) {
        api = std::make_unique<CloudApiServer>(
            cert, key, [this](const CloudApiRequest& r) { return answer(r); });
        writeSetting("apihost", api->HostSetting());
    }

    // The ways an exchange with the cloud API fails: an error status, a certificate nobody
    // vouches for, nothing listening.
    struct ApiFault {
        const char* what;
        std::function<void()> apply;
    };
    std::vector<ApiFault> exchangeFaults() {
        static testsupport::TestTempDir dir;
        static const auto rogue = testsupport::TestCA::SelfSigned(dir.path(), "rogue");
        return {
            {"HTTP 500",
             [this] {
                 api->SetHandler([](const CloudApiRequest&) {
                     return CloudApiAnswer{500, "text/plain", "oops"};
                 });
             }},
            {"untrusted certificate", [this] { startApi(rogue.cert, rogue.key); }},
            {"nothing listening",
             [this] {
                 writeSetting("apihost", "127.0.0.1:" + std::to_string(rztest::freeLoopbackPort()));
             }},
        };
    }

    CloudApiAnswer answer(const CloudApiRequest& r) {
        std::lock_guard<std::mutex> lock(script.m);
        CloudApiAnswer a;
        if (r.target == kList) {
            a.body = script.list;
        } else if (!script.linkFailure.empty()) {
            a.body = script.linkFailure;
        } else if (!r.Field("connect").empty()) {
            a.body = "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(script.relayPort) +
                     ",\"token\":\"tok" + r.Field("device") + "p" + r.Field("proto") + "\"}";
        } else if (!r.Field("status").empty() &&
                   script.statusAnswer.count(std::stoi(r.Field("device")))) {
            return script.statusAnswer.at(std::stoi(r.Field("device")));
        } else if (!r.Field("status").empty()) {
            auto it = script.status.find(std::stoi(r.Field("device")));
            a.body = "*\n" + (it == script.status.end() ? std::string(R"({"knx":1,"https":1})")
                                                        : it->second);
        } else {
            a.body = "*\n{}";
        }
        return a;
    }

    void setList(const std::string& list) {
        std::lock_guard<std::mutex> lock(script.m);
        script.list = list;
    }

    void useRelay() {
        rztest::RelayServerFixture::Options o;
        // Only the length counts: every relay link here is device 1's, "tok1p1" or "tok1p2".
        o.token = "tok1p1";
        // Nothing flows through the links here; the relay side closes once the program does.
        o.mode = rztest::RelayServerFixture::Mode::Echo;
        relay = std::make_unique<rztest::RelayServerFixture>(o);
        relay->setOnChange(platform::notifyMainThread);
        std::lock_guard<std::mutex> lock(script.m);
        script.relayPort = relay->port();
    }

    // Handshakes the relay has answered, in the order its connections came in.
    std::vector<std::string> relayHandshakes() {
        std::vector<std::string> v;
        for (size_t i = 0; i < relay->connections(); ++i)
            if (auto r = relay->record(i); !r.handshake.empty()) v.push_back(r.handshake);
        return v;
    }

    // Waits until cond(handshakes so far, relay connections the program still holds) holds.
    bool relayUntil(const std::function<bool(size_t, int)>& cond) {
        return platform::waitWhileServicing(
            [&] {
                int open = 0;
                for (size_t i = 0; i < relay->connections(); ++i)
                    if (!relay->record(i).closed) ++open;
                return cond(relayHandshakes().size(), open);
            },
            5000);
    }

    // Opens the window and logs in with the given device list.
    void login(const std::string& list, const std::string& user = "jan",
               const std::string& pass = "pw") {
        setList(list);
        w = std::make_unique<TMain>();
        w->resize(434, 529);
        w->show();
        w->UsernameEdit->setText(QString::fromStdString(user));
        w->PasswordEdit->setText(QString::fromStdString(pass));
        w->ConnectButtonClick(w->ConnectButton);
        ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty(); }));
        ASSERT_TRUE(w->LoginPanel->isHidden());
    }

    bool idle() {
        return pumpUntil([&] { return w->Session->httpcalls.empty(); });
    }

    QFrame* row(int devid) { return view::findDeviceRow(w->ScrollBox, devid); }
    QFrame* refreshRow() { return view::findRefreshRow(w->ScrollBox); }
    template <class T = QWidget>
    T* part(int devid, int tag) {
        QFrame* r = row(devid);
        return r ? view::findChildByTag<T>(r, tag) : nullptr;
    }
    bool shown(int devid, int tag) {
        QWidget* p = part(devid, tag);
        return p && p->isVisibleTo(row(devid));
    }
    view::TImage* image(int devid, int tag) { return part<view::TImage>(devid, tag); }
    TZEMDevice* dev(int id) { return w->Session->findDeviceById(id); }

    // Row tags from the top of the list down; rows stack without gaps.
    std::vector<int> rowOrder() {
        QList<QFrame*> rows = view::allRows(w->ScrollBox);
        std::sort(rows.begin(), rows.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
        std::vector<int> tags;
        for (int i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]->y(), 80 * i);
            tags.push_back(view::isRefreshRow(rows[i]) ? -1000 : view::tagOf(rows[i]));
        }
        return tags;
    }

    // Outstanding calls as "call/proto/devid tail-of-body".
    std::vector<std::string> outstanding() {
        std::vector<std::string> v;
        for (THTTPcall* c : w->Session->httpcalls) {
            const std::string creds = "username=jan&password=pw";
            std::string tail =
                c->post.rfind(creds, 0) == 0 ? c->post.substr(creds.size()) : "?" + c->post;
            v.push_back(std::to_string(c->call) + "/" + std::to_string(c->proto) + "/" +
                        std::to_string(c->devid) + " " + tail);
        }
        return v;
    }

    /// The link requests' bodies after the credentials, from the from-th request on.
    std::vector<std::string> linkBodies(size_t from = 0) {
        std::vector<std::string> v;
        const auto requests = api->Requests();
        for (size_t i = from; i < requests.size(); ++i)
            if (requests[i].target == kLink)
                v.push_back(requests[i].body.substr(std::string("username=jan&password=pw").size()));
        return v;
    }

    /// Those since the before-th request, sorted: closes sent side by side come in any order.
    std::vector<std::string> linkClosesSince(size_t before) {
        std::vector<std::string> v = linkBodies(before);
        std::sort(v.begin(), v.end());
        return v;
    }

    std::string memo() {
        w->flushMemo();
        return qstr(w->Memo1->toPlainText());
    }

    std::string linkState(int devid, int first) {
        // Which of closed/opening/open/port are shown, e.g. "C..." or "..OP".
        std::string s;
        s += shown(devid, first) ? 'C' : '.';
        s += shown(devid, first + 1) ? 'A' : '.';
        s += shown(devid, first + 2) ? 'O' : '.';
        s += shown(devid, first + 3) ? 'P' : '.';
        return s;
    }

    Script script;
    std::unique_ptr<CloudApiServer> api;
    std::unique_ptr<rztest::RelayServerFixture> relay;
    std::unique_ptr<TMain> w;
    int knxPort_ = 0;
    int wwwPort_ = 0;
};

// ---- log-in ----

TEST_F(Window, LoginSendsFormBodyAndShowsRowsInListOrder) {
    setList("[" + device(7, "ABCDEFGHIJKLMNOPQ", 2, 1, 2, "Huis") + "," + device(3, "ABCDEFG") +
            "," + device(9, "XYZ12") + "]");
    w = std::make_unique<TMain>();
    w->show();
    w->UsernameEdit->setText(QString::fromUtf8("jan de vri\xC3\xABs"));
    w->PasswordEdit->setText(" p&ss=1 ");
    w->ConnectButtonClick(w->ConnectButton);
    EXPECT_FALSE(w->ConnectButton->isEnabled());
    ASSERT_EQ(w->Session->httpcalls.size(), 1u);
    EXPECT_EQ(w->Session->httpcalls[0]->call, 0);
    EXPECT_EQ(w->Session->httpcalls[0]->proto, 0);
    EXPECT_EQ(w->Session->httpcalls[0]->devid, 0);
    ASSERT_TRUE(idle());

    const auto reqs = api->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, kList);
    EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].body, "username=jan+de+vri%C3%ABs&password=+p%26ss%3D1+");

    EXPECT_TRUE(w->LoginPanel->isHidden());
    EXPECT_TRUE(w->Session->StatusCheckTimer->isActive());
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 7, 3, 9}));
    EXPECT_EQ(qstr(part<QLabel>(7, 1)->text()), "Huis");
    EXPECT_EQ(qstr(part<QLabel>(7, 2)->text()), "ABCDE-FGHIJ-KLMNO");
    EXPECT_EQ(qstr(part<QLabel>(3, 2)->text()), "ABCDE-FG-");
    EXPECT_EQ(image(7, 81)->currentPicture().toImage(), QPixmap(":/logo_fenmar").toImage());
    EXPECT_EQ(image(3, 81)->currentPicture().toImage(), QPixmap(":/logo_brenlo").toImage());
    EXPECT_FALSE(image(3, 81)->currentPicture().isNull());
    EXPECT_EQ(qstr(view::findChildByTag<QLabel>(refreshRow(), -2)->text()), "Refresh list");
    // Centred labels centre across only; text of every label starts at its top.
    const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignTop;
    EXPECT_EQ(view::findChildByTag<QLabel>(refreshRow(), -2)->alignment(), centred);
    EXPECT_EQ(part<QLabel>(7, 14)->alignment(), centred);
    EXPECT_EQ(part<QLabel>(7, 24)->alignment(), centred);
    EXPECT_EQ(part<QLabel>(7, 3)->alignment(), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_EQ(part<QLabel>(7, 1)->alignment(), Qt::AlignLeft | Qt::AlignTop);
    // Font sizes are N div DPI points: 16, 14, 9 and 8 at 96 dpi; the caption is white.
    const int dpi = w->logicalDpiY();
    EXPECT_EQ(part<QLabel>(7, 1)->font().pointSize(), 1536 / dpi);
    EXPECT_EQ(part<QLabel>(7, 2)->font().pointSize(), 1344 / dpi);
    EXPECT_EQ(part<QLabel>(7, 3)->font().pointSize(), 768 / dpi);
    EXPECT_EQ(part<QLabel>(7, view::kReasonTag)->font().pointSize(), 768 / dpi);
    EXPECT_EQ(part<QLabel>(7, 14)->font().pointSize(), 864 / dpi);
    QLabel* caption = view::findChildByTag<QLabel>(refreshRow(), -2);
    EXPECT_EQ(caption->font().pointSize(), 1344 / dpi);
    EXPECT_EQ(caption->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_NE(memo().find("\nlisted: Huis 7 ABCDEFGHIJKLMNOPQ\nlisted: Device 3 3 ABCDEFG"
                          "\nlisted: Device 9 9 XYZ12"),
              std::string::npos)
        << memo();
    // Online, supported, closed: the grey images, no status text.
    EXPECT_EQ(linkState(7, 11), "C...");
    EXPECT_EQ(linkState(7, 21), "C...");
    EXPECT_FALSE(shown(7, 3));
}

TEST_F(Window, RefusedLoginShowsTextAndGivesButtonBack) {
    setList("error - 106 wrong password");
    w = std::make_unique<TMain>();
    w->show();
    w->ConnectButtonClick(w->ConnectButton);
    ASSERT_TRUE(idle());
    EXPECT_EQ(qstr(w->ErrorLabel->text()), "Login failed: user name or password refused.");
    EXPECT_TRUE(w->ConnectButton->isEnabled());
    EXPECT_FALSE(w->LoginPanel->isHidden());
    EXPECT_FALSE(w->Session->StatusCheckTimer->isActive());
    EXPECT_EQ(refreshRow(), nullptr);
    EXPECT_TRUE(w->Session->devicelist.empty());

    // A second attempt clears the text first.
    setList("[]");
    w->ConnectButtonClick(w->ConnectButton);
    EXPECT_EQ(qstr(w->ErrorLabel->text()), "");
    ASSERT_TRUE(idle());
    EXPECT_TRUE(w->LoginPanel->isHidden());
}

TEST_F(Window, FailedLoginExchangeGivesButtonBack) {
    std::vector<ApiFault> cases = exchangeFaults();
    cases.insert(cases.end(), {
        // A 200 whose body is not taken as text holds no list: not an empty account.
        {"JSON content type",
         [&] {
             api->SetHandler([](const CloudApiRequest&) {
                 return CloudApiAnswer{200, "application/json", "[" + device(1, "S1") + "]"};
             });
         }},
        {"chunked body",
         [&] {
             api->SetHandler([](const CloudApiRequest&) {
                 return CloudApiAnswer{200, "text/plain", "[" + device(1, "S1") + "]", true};
             });
         }},
        {"empty body",
         [&] {
             api->SetHandler([](const CloudApiRequest&) {
                 return CloudApiAnswer{200, "text/plain", ""};
             });
         }},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startApi(cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
        c.apply();
        w = std::make_unique<TMain>();
        w->ConnectButtonClick(w->ConnectButton);
        EXPECT_FALSE(w->ConnectButton->isEnabled());
        ASSERT_TRUE(pumpUntil([&] { return w->ConnectButton->isEnabled(); }, 15000));
        EXPECT_EQ(qstr(w->ErrorLabel->text()).rfind("Login failed: ", 0), 0u);
        EXPECT_TRUE(w->Session->httpcalls.empty());
        EXPECT_FALSE(w->LoginPanel->isHidden());
        EXPECT_TRUE(w->Session->devicelist.empty());
        EXPECT_FALSE(w->Session->StatusCheckTimer->isActive());
        w.reset();
    }
}

// ---- rows ----

TEST_F(Window, NotSupportedRowsFollowTheMenuItem) {
    login("[" + device(1, "S1") + "," + device(2, "S2", 1) + "," + device(3, "S3", 0) + "," +
          device(4, "S4", 2, 0) + "," + device(5, "S5", 2, 7) + "]");
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 1, 4, 5}));
    EXPECT_TRUE(shown(4, 3));
    EXPECT_EQ(qstr(part<QLabel>(4, 3)->text()), "Device not connected");
    EXPECT_EQ(linkState(4, 11) + linkState(4, 21), "........");
    // connected neither 0 nor 1: no links, status text untouched (still hidden and empty).
    EXPECT_FALSE(shown(5, 3));
    EXPECT_EQ(linkState(5, 11) + linkState(5, 21), "........");

    const size_t before = api->Requests().size();
    w->ShownotsupporteddevicesClick(w->Shownotsupporteddevices);
    EXPECT_EQ(readSetting("Shownotsupporteddevices", "?"), "1");
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 1, 2, 3, 4, 5}));
    EXPECT_EQ(qstr(part<QLabel>(2, 3)->text()), "Tarnway not supported");
    EXPECT_TRUE(shown(2, 3));
    EXPECT_EQ(linkState(2, 11) + linkState(2, 21), "........");
    EXPECT_TRUE(shown(3, 3));
    EXPECT_EQ(api->Requests().size(), before);  // rebuilt without asking the service

    w->ShownotsupporteddevicesClick(w->Shownotsupporteddevices);
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 1, 4, 5}));

    // Once the list is shown, a right click anywhere in it opens the menu.
    QWidget* name = part(1, 1);
    QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(2, 2), name->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(name, &ev);
    EXPECT_TRUE(w->PopupMenu1->isVisible());
    w->PopupMenu1->hide();
}

TEST_F(Window, EmptyListGivesRefreshRowAloneAndRefreshAsksAgain) {
    login("[]", "jan", "pw");
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000}));
    EXPECT_TRUE(w->Session->StatusCheckTimer->isActive());

    setList("[" + device(4, "S4") + "]");
    w->ButtonClick(view::findChildByTag<QLabel>(refreshRow(), -2));
    ASSERT_TRUE(idle());
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 4}));
    w->ButtonClick(refreshRow());
    ASSERT_TRUE(idle());
    const auto reqs = api->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.target, kList);
        EXPECT_EQ(r.body, "username=jan&password=pw");
    }

    // A refused refresh leaves the rows.
    setList("- 106");
    w->ButtonClick(refreshRow());
    ASSERT_TRUE(idle());
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000, 4}));
    EXPECT_TRUE(w->LoginPanel->isHidden());
}

TEST_F(Window, LayoutColumnsFollowTheWidthAndTheTimerGoes) {
    auto timers = [&] {
        return w->ScrollBox->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly).size();
    };
    login("[" + device(1, "S1") + "]");
    pumpFor(300);
    const auto base = timers();
    // Every rebuild adds one single-shot layout timer, which fires once and is freed.
    w->updateDeviceList();
    EXPECT_EQ(timers(), base + 1);
    ASSERT_TRUE(pumpUntil([&] { return timers() == base; }, 3000));
    pumpFor(20);

    auto check = [&](int W) {
        QFrame* r = row(1);
        ASSERT_EQ(r->width(), W);
        EXPECT_EQ(part(1, 11)->x(), W - 130);
        // The port labels stand centred under their images, 5 pixels wider on each side.
        EXPECT_EQ(part(1, 14)->x(), W - 135);
        EXPECT_EQ(part(1, 14)->width(), 60);
        EXPECT_EQ(part(1, 21)->x(), W - 70);
        EXPECT_EQ(part(1, 24)->x(), W - 75);
        // The keyboard's controls over the images, a pixel wider on each side for the
        // focus frame.
        EXPECT_EQ(part(1, view::kKnxControlTag)->x(), W - 131);
        EXPECT_EQ(part(1, view::kWwwControlTag)->x(), W - 71);
        EXPECT_EQ(part(1, 1)->width(), W - 110);
        EXPECT_EQ(part(1, 2)->width(), W - 110);
        EXPECT_EQ(part(1, 3)->x() + part(1, 3)->width(), W - 20);
        EXPECT_EQ(part(1, 81)->x(), 10);
        QFrame* rr = refreshRow();
        QWidget* caption = view::findChildByTag<QWidget>(rr, -2);
        QWidget* bg = view::findChildByTag<QWidget>(rr, -1);
        EXPECT_EQ(caption->x(), (rr->width() - caption->width()) / 2);
        EXPECT_EQ(bg->x(), (rr->width() - bg->width()) / 2);
    };
    const int W0 = row(1)->width();
    check(W0);
    // Tops and heights stay as created; widths of the fixed parts too.
    struct Geometry {
        int tag, top, width, height;  // width -1: follows the row
    } parts[] = {{1, 5, -1, 40},
                 {2, 47, -1, 40},
                 {81, 15, 50, 50},
                 {3, 33, -1, 15},
                 {11, 5, 50, 50},
                 {12, 5, 50, 50},
                 {13, 5, 50, 50},
                 {21, 5, 50, 50},
                 {22, 5, 50, 50},
                 {23, 5, 50, 50},
                 {14, 53, 60, 25},
                 {24, 53, 60, 25},
                 {view::kKnxControlTag, 4, 52, 52},
                 {view::kWwwControlTag, 4, 52, 52}};
    for (const auto& g : parts) {
        SCOPED_TRACE(g.tag);
        const QRect r = part(1, g.tag)->geometry();
        EXPECT_EQ(r.top(), g.top);
        EXPECT_EQ(r.height(), g.height);
        if (g.width > 0) {
            EXPECT_EQ(r.width(), g.width);
        }
    }
    EXPECT_EQ(row(1)->height(), 80);
    QWidget* bg = view::findChildByTag<QWidget>(refreshRow(), -1);
    QWidget* caption = view::findChildByTag<QWidget>(refreshRow(), -2);
    EXPECT_EQ(bg->geometry(), QRect(bg->x(), 20, 215, 40));
    EXPECT_EQ(caption->geometry(), QRect(caption->x(), 28, 195, 32));
    w->resize(w->width() + 200, w->height());
    ASSERT_TRUE(pumpUntil([&] { return row(1)->width() == W0 + 200; }));
    check(W0 + 200);
}

TEST_F(Window, StateDisplayFollowsTheLinkStates) {
    login("[" + device(1, "S1") + "]");
    struct Case {
        int knx, www;
        std::string want;  // KNX then WWW: Closed, Animated, Open, Port
    } cases[] = {
        {0, 0, "C...C..."},   {-1, 0, ".A..C..."},   {3671, -1, "..OP.A.."},
        {0, 443, "C.....OP"}, {-5, 443, "......OP"}, {0, 0, "C...C..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        dev(1)->knx_con = c.knx;
        dev(1)->www_con = c.www;
        w->updateDeviceState(1);
        EXPECT_EQ(linkState(1, 11) + linkState(1, 21), c.want);
        EXPECT_EQ(image(1, 12)->animating(), c.knx == -1);
        EXPECT_EQ(image(1, 22)->animating(), c.www == -1);
        if (c.knx > 0) {
            EXPECT_EQ(qstr(part<QLabel>(1, 14)->text()), std::to_string(c.knx));
        }
        if (c.www > 0) {
            EXPECT_EQ(qstr(part<QLabel>(1, 24)->text()), std::to_string(c.www));
        }
    }
    EXPECT_TRUE(image(1, 12)->isAnimatedGif());
    EXPECT_EQ(image(1, 12)->movie()->speed(), 400);
    // No record, no row: nothing happens.
    w->updateDeviceState(99);
    w->updateDeviceStateSync(99);
}

// ---- requests of the links ----

TEST_F(Window, LinkRequestBodiesAndOrder) {
    login("[" + device(1, "S1") + "," + device(2, "S2") + "," + device(6, "S6", 2, 0) + "]");
    api->Hold(true);  // nothing completes: httpcalls keeps the sending order

    w->ButtonClick(image(1, 11));
    EXPECT_EQ(outstanding(), (std::vector<std::string>{"2/1/1 &connect=3671&device=1&proto=2",
                                                       "3/1/1 &connect=3671&device=1&proto=1"}));
    EXPECT_EQ(dev(1)->knx_con, -1);
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
    EXPECT_EQ(linkState(1, 11), ".A..");
    EXPECT_TRUE(image(1, 12)->animating());

    w->ButtonClick(image(1, 12));  // close while the open answers are under way
    EXPECT_EQ(dev(1)->knx_con, 0);
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_EQ(linkState(1, 11), "C...");

    w->ButtonClick(image(1, 21));
    EXPECT_EQ(dev(1)->www_con, -1);
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoWWW, 1));
    EXPECT_EQ(outstanding(), (std::vector<std::string>{"2/1/1 &connect=3671&device=1&proto=2",
                                                       "3/1/1 &connect=3671&device=1&proto=1",
                                                       "2/1/1 &disconnect=3671&device=1&proto=2",
                                                       "3/1/1 &disconnect=3671&device=1&proto=1",
                                                       "1/2/1 &connect=443&device=1&proto=1"}));

    // A device that is offline: nothing is sent, nothing changes.
    w->ButtonClick(image(6, 11));
    EXPECT_EQ(w->Session->httpcalls.size(), 5u);
    EXPECT_EQ(dev(6)->knx_con, 0);

    // Another device's KNX link opens beside device 2's: nothing of device 2 is closed.
    // Device 1's own closes from above are still unanswered: its opens wait for them.
    w->ButtonClick(image(2, 11));  // KNX on 2
    ASSERT_TRUE(pumpUntil([&] { return linkBodies().size() == 7; }));
    const size_t before = w->Session->httpcalls.size();
    auto added = [&] {
        const auto all = outstanding();
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    };
    w->ButtonClick(image(1, 11));
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 2));
    EXPECT_EQ(dev(1)->knx_con, -1);
    EXPECT_EQ(dev(2)->knx_con, -1);
    pumpFor(600);
    EXPECT_TRUE(added().empty());
    api->Hold(false);
    // Once the closes are answered the opens go: the service sees them after the closes.
    auto at = [&](const std::vector<std::string>& bodies, const std::string& body) {
        std::vector<size_t> where;
        for (size_t i = 0; i < bodies.size(); ++i)
            if (bodies[i] == body) where.push_back(i);
        return where;
    };
    ASSERT_TRUE(pumpUntil([&] { return at(linkBodies(), "&connect=3671&device=1&proto=1").size() == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return at(linkBodies(), "&connect=3671&device=1&proto=2").size() == 2; }));
    const auto bodies = linkBodies();
    // (The failing relay ends the new links later, with closes of their own.)
    size_t lastClose = 0;
    for (const char* close : {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1"})
        lastClose = std::max(lastClose, at(bodies, close).front());
    for (const char* open : {"&connect=3671&device=1&proto=2", "&connect=3671&device=1&proto=1"})
        EXPECT_GT(at(bodies, open).back(), lastClose) << open;
    EXPECT_TRUE(at(bodies, "&disconnect=3671&device=2&proto=2").empty() ||
                at(bodies, "&disconnect=3671&device=2&proto=2").front() > lastClose)
        << "device 2's link was closed for device 1's";
}

TEST_F(Window, RegistrationClosesTheRegisteredDeviceFirstAndListsOnlyPositiveIds) {
    login("[" + device(1, "S1") + "," + device(-3, "SN") + "]");
    api->Hold(true);
    auto addedBy = [&](const std::function<void()>& act) {
        const size_t before = w->Session->httpcalls.size();
        act();
        const auto all = outstanding();
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    };

    // A device whose id is not above 0 could be given a link that no poll keeps in step:
    // it is not listed, so it has no row and no link.
    EXPECT_EQ(w->Session->findDeviceById(-3), nullptr);
    EXPECT_EQ(addedBy([&] { w->ButtonClick(image(1, 11)); }),
              (std::vector<std::string>{"2/1/1 &connect=3671&device=1&proto=2",
                                        "3/1/1 &connect=3671&device=1&proto=1"}));

    // The registered device is closed first even when it is the one opened again (its
    // state went back to 0 through a relay event, its registration stayed). Its opens wait
    // for the answers to those closes, which are held here.
    dev(1)->knx_con = 0;
    EXPECT_EQ(addedBy([&] {
                  w->ButtonClick(image(1, 11));
                  pumpFor(600);  // past the pause
              }),
              (std::vector<std::string>{"2/1/1 &disconnect=3671&device=1&proto=2",
                                        "3/1/1 &disconnect=3671&device=1&proto=1"}));
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
    EXPECT_EQ(dev(1)->knx_con, -1);

    // A status answer carrying neither member closes both links of the device, WWW first.
    w->Session->linkedDevs[cloud::ProtoWWW].insert(1);
    dev(1)->www_con = 443;
    auto* status = new THTTPcall(w.get());
    status->call = 4;
    status->proto = 2;
    status->devid = 1;
    // Handled as its answer arrives; the call leaves the outstanding calls on the way.
    EXPECT_EQ(addedBy([&] {
                  w->Session->httpcalls.push_back(status);
                  w->Session->ZEMcallReturned(status, 1, 200, true, "*\n{}");
              }),
              (std::vector<std::string>{"1/2/1 &disconnect=443&device=1&proto=1",
                                        "2/1/1 &disconnect=3671&device=1&proto=2",
                                        "3/1/1 &disconnect=3671&device=1&proto=1"}));
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoWWW].empty());
    // Nothing listens any more: both show closed, also without a relay event.
    EXPECT_EQ(dev(1)->knx_con, 0);
    EXPECT_EQ(dev(1)->www_con, 0);
}

TEST_F(Window, StatusPollAsksOncePerDevice) {
    login("[" + device(5, "S5") + "," + device(7, "S7") + "," + device(-3, "SN") + "]");
    api->Hold(true);
    struct Case {
        std::set<int> knx, www;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {}, {}},
        {{5}, {5}, {"4/2/5 &status=1&device=5"}},
        {{7}, {5}, {"4/2/5 &status=1&device=5", "4/2/7 &status=1&device=7"}},
        {{}, {7}, {"4/2/7 &status=1&device=7"}},
        {{5, 7}, {7}, {"4/2/5 &status=1&device=5", "4/2/7 &status=1&device=7"}},
        {{-3}, {}, {}},  // ids of 0 or less are no registration
    };
    for (const auto& c : cases) {
        const size_t before = w->Session->httpcalls.size();
        w->Session->linkedDevs[cloud::ProtoKNX] = c.knx;
        w->Session->linkedDevs[cloud::ProtoWWW] = c.www;
        w->Session->StatusCheckTimerTimer();
        const auto all = outstanding();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  c.want);
        // While that poll is under way the next tick sends nothing: polls never pile up.
        w->Session->StatusCheckTimerTimer();
        EXPECT_EQ(outstanding().size(), all.size());
        api->Hold(false);
        ASSERT_TRUE(idle());
        api->Hold(true);
    }
}

TEST_F(Window, FailureAnswerUnregistersAndLogs) {
    login("[" + device(1, "S1") + "]");
    {
        std::lock_guard<std::mutex> lock(script.m);
        script.linkFailure = "no relay - 12";
    }
    w->ButtonClick(image(1, 21));
    ASSERT_TRUE(idle());
    EXPECT_EQ(dev(1)->www_con, 0);
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoWWW].empty());
    EXPECT_NE(memo().find("\nfailed no relay - 12"), std::string::npos);
    EXPECT_EQ(linkState(1, 21), "C...");
    EXPECT_TRUE(shown(1, view::kReasonTag));  // the reason line says why

    // "*" alone and "*" plus one character carry no JSON and change nothing.
    for (const char* body : {"*", "*x", "*x[1]"}) {
        {
            std::lock_guard<std::mutex> lock(script.m);
            script.linkFailure = body;
        }
        w->ButtonClick(image(1, 11));
        ASSERT_TRUE(idle());
        EXPECT_EQ(dev(1)->knx_con, -1) << body;
        EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
        w->ButtonClick(image(1, 11));
        ASSERT_TRUE(idle());
    }
}

// ---- relay events ----

TEST_F(Window, RelayEventsFromTwoThreadsRefreshTheirOwnRows) {
    login("[" + device(5, "S5") + "," + device(7, "S7") + "]");
    TRemoteConnection knx5, www7;
    knx5.devid = 5;
    knx5.proto = 1;
    knx5.isUDP = true;
    www7.devid = 7;
    www7.proto = 2;
    for (int round = 0; round < 20; ++round) {
        const bool open = round % 2 == 0;
        dev(5)->knx_conport = 3671;
        dev(5)->knx_con = open ? -1 : 3671;
        dev(7)->www_con = 443;
        w->updateDeviceState(5);
        w->updateDeviceState(7);
        std::latch start(2);
        std::atomic<int> done{0};
        auto fire = [&](TRemoteConnection* c, int code) {
            start.arrive_and_wait();  // both hand off at the same moment
            w->Session->ZEMpart2Returned(c, code);
            ++done;
            platform::notifyMainThread();
        };
        std::thread a(fire, &knx5, open ? 1 : 2);
        std::thread b(fire, &www7, 2);
        ASSERT_TRUE(platform::waitWhileServicing([&] { return done.load() == 2; }, 5000));
        a.join();
        b.join();
        EXPECT_EQ(dev(5)->knx_con, open ? 3671 : 0);
        EXPECT_EQ(linkState(5, 11), open ? "..OP" : "C...");
        EXPECT_EQ(dev(7)->www_con, 0);
        EXPECT_EQ(linkState(7, 21), "C...");
    }
    // Redraw requests straight from two threads: each carries its own id.
    for (int round = 0; round < 20; ++round) {
        const bool open = round % 2 == 0;
        dev(5)->knx_con = open ? 3671 : 0;
        dev(7)->www_con = open ? -1 : 443;
        std::latch start(2);
        std::atomic<int> done{0};
        auto redraw = [&](int devid) {
            start.arrive_and_wait();
            w->updateDeviceStateSync(devid);
            ++done;
            platform::notifyMainThread();
        };
        std::thread a(redraw, 5);
        std::thread b(redraw, 7);
        ASSERT_TRUE(platform::waitWhileServicing([&] { return done.load() == 2; }, 5000));
        a.join();
        b.join();
        EXPECT_EQ(linkState(5, 11), open ? "..OP" : "C...");
        EXPECT_EQ(linkState(7, 21), open ? ".A.." : "..OP");
    }
    // Event 1 from a relay link that is not the UDP listener's changes nothing.
    TRemoteConnection tcp5;
    tcp5.devid = 5;
    tcp5.proto = 1;
    dev(5)->knx_con = -1;
    w->Session->ZEMpart2Returned(&tcp5, 1);
    EXPECT_EQ(dev(5)->knx_con, -1);
    // An event for a device that has no record changes nothing.
    TRemoteConnection gone;
    gone.devid = 42;
    gone.proto = 1;
    w->Session->ZEMpart2Returned(&gone, 2);
}

TEST_F(Window, KnxLinkOpensThroughTheRelayAndClosesOnStatus) {
    useRelay();
    login("[" + device(1, "S1") + "]");
    w->ButtonClick(image(1, 11));
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->knx_con == 3671 && w->Session->httpcalls.empty(); }));
    EXPECT_EQ(dev(1)->knx_conport, 3671);
    EXPECT_EQ(linkState(1, 11), "..OP");
    EXPECT_EQ(qstr(part<QLabel>(1, 14)->text()), "3671");
    ASSERT_TRUE(relayUntil([](size_t hs, int) { return hs >= 1; }));
    EXPECT_EQ(relayHandshakes()[0], "V1CCT1tok1p2");  // the UDP listener's relay link

    // A local KNX tool over TCP gets a relay link of its own.
    const int fd = rztest::loopbackConnect(static_cast<uint16_t>(knxPort_));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(relayUntil([](size_t hs, int open) { return hs >= 2 && open == 2; }));
    EXPECT_EQ(relayHandshakes()[1], "V1CCT1tok1p1");

    // The service no longer grants KNX: close requests, everything closed, shown closed.
    {
        std::lock_guard<std::mutex> lock(script.m);
        script.status[1] = R"({"https":1})";
    }
    w->Session->StatusCheckTimerTimer();
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->knx_con == 0 && w->Session->httpcalls.empty(); }));
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_EQ(linkState(1, 11), "C...");
    ASSERT_TRUE(relayUntil([](size_t, int open) { return open == 0; }));
    const auto bodies = linkBodies();
    ASSERT_GE(bodies.size(), 5u);
    EXPECT_EQ(bodies[2], "&status=1&device=1");
    EXPECT_EQ(std::set<std::string>(bodies.begin() + 3, bodies.end()),
              (std::set<std::string>{"&disconnect=3671&device=1&proto=2",
                                     "&disconnect=3671&device=1&proto=1"}));
    ::close(fd);
}

// Two sites at once: the second device's links listen on an address of their own, which
// its row shows where a tool must look, and which it keeps in the next run.
TEST_F(Window, TwoSitesOpenAtOnceEachOnItsOwnAddress) {
    useRelay();
    login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    for (int id : {1, 2})
        for (int tag : {11, 21}) w->ButtonClick(image(id, tag));
    ASSERT_TRUE(pumpUntil([&] {
        return w->Session->httpcalls.empty() && dev(1)->knx_con == 3671 && dev(2)->knx_con == 3671 &&
               dev(1)->www_con == 443 && dev(2)->www_con == 443;
    }));
    EXPECT_EQ(linkState(1, 11) + linkState(1, 21) + linkState(2, 11) + linkState(2, 21),
              "..OP..OP..OP..OP");
    EXPECT_EQ(qstr(part<QLabel>(1, 14)->text()), "3671");
    EXPECT_EQ(qstr(part<QLabel>(1, 24)->text()), "443");
    // The second site's address once above both its ports.
    EXPECT_EQ(qstr(part<QLabel>(2, 14)->text()), "3671");
    EXPECT_EQ(qstr(part<QLabel>(2, 24)->text()), "443");
    EXPECT_EQ(qstr(part<QLabel>(2, view::kAddressTag)->text()), "127.0.0.2");
    EXPECT_TRUE(shown(2, view::kAddressTag));
    EXPECT_FALSE(shown(1, view::kAddressTag));
    EXPECT_NE(qstr(part<QLabel>(1, 14)->toolTip()).find("127.0.0.1:3671"), std::string::npos);
    EXPECT_NE(qstr(part<QLabel>(2, 24)->toolTip()).find("127.0.0.2:443"), std::string::npos);
    EXPECT_NE(qstr(image(2, 13)->toolTip()).find("127.0.0.2:3671"), std::string::npos);
    for (const char* ip : {"127.0.0.1", "127.0.0.2"})
        for (int port : {knxPort_, wwwPort_}) {
            const int fd = rztest::loopbackConnect(static_cast<uint16_t>(port), ip);
            EXPECT_GE(fd, 0) << ip << ":" << port;
            if (fd >= 0) ::close(fd);
        }
    EXPECT_EQ(readLinkAddresses(),
              (std::map<int, std::string>{{1, "127.0.0.1"}, {2, "127.0.0.2"}}));

    // Closing one site leaves the other one's links alone.
    w->ButtonClick(image(1, 13));
    ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(1)->knx_con == 0; }));
    EXPECT_EQ(dev(2)->knx_con, 3671);
    EXPECT_EQ(linkState(2, 11), "..OP");

    // The next run: device 2 alone still listens where its tools look for it.
    w.reset();
    login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    w->ButtonClick(image(2, 11));
    ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(2)->knx_con == 3671; }));
    EXPECT_EQ(dev(2)->address, "127.0.0.2");
    EXPECT_EQ(qstr(part<QLabel>(2, view::kAddressTag)->text()), "127.0.0.2");
    if (const char* shot = std::getenv("RZ_TWO_SITES_SHOT")) {
        w->ButtonClick(image(1, 21));
        ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(1)->www_con == 443; }));
        w->grab().save(QString::fromLocal8Bit(shot));
    }
}

// A KNX tool of another account (uid 65534, forked from the test, which runs as root) is
// turned away: the link stays open for this user and its row names the account, in words.
TEST_F(Window, AnotherUsersToolIsNamedOnTheRowWhileTheLinkStaysOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a tool as another user";
    useRelay();
    login("[" + device(1, "S1") + "]");
    w->ButtonClick(image(1, 11));
    ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(1)->knx_con == 3671; }));
    const uint16_t port = static_cast<uint16_t>(knxPort_);
    EXPECT_EQ(rztest::childExitCode(rztest::forkAsOtherUser([port] {
                  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                  sockaddr_in to = rztest::loopbackAddress(port);
                  if (::sendto(fd, "knx", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 3) return 1;
                  // The socket stays while the link asks for its owner: a socket already
                  // gone names no account (seen once in a loaded run).
                  pollfd p{fd, POLLIN, 0};
                  ::poll(&p, 1, 1000);
                  return 0;
              })),
              0);
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->knx_refused == "nobody"; }));
    EXPECT_EQ(linkState(1, 11), "..OP");
    ASSERT_TRUE(shown(1, view::kReasonTag));
    QLabel* reasonLine = part<QLabel>(1, view::kReasonTag);
    EXPECT_EQ(qstr(reasonLine->text()), "KNX: refused another user (nobody)");
    // Whole at the default width: the account is what the user needs to read.
    EXPECT_EQ(reasonLine->fontMetrics().horizontalAdvance(reasonLine->text()) <= reasonLine->width(), true)
        << reasonLine->width();
    EXPECT_NE(qstr(reasonLine->toolTip()).find("only your own programs are served"), std::string::npos)
        << qstr(reasonLine->toolTip());
    if (const char* shot = std::getenv("RZ_REFUSED_SHOT")) w->grab().save(QString::fromLocal8Bit(shot));
    // Closing and opening the link again starts with a clean row.
    w->ButtonClick(image(1, 13));
    ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(1)->knx_con == 0; }));
    w->ButtonClick(image(1, 11));
    ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty() && dev(1)->knx_con == 3671; }));
    EXPECT_TRUE(dev(1)->knx_refused.empty());
}

TEST_F(Window, WwwLinkShowsOpenAtOnceAndFollowsItsRelayLinks) {
    useRelay();
    login("[" + device(1, "S1") + "]");
    auto wwwListening = [&] {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    w->ButtonClick(image(1, 21));
    ASSERT_TRUE(idle());
    EXPECT_EQ(dev(1)->www_con, 443);  // open before any browser connects
    EXPECT_EQ(dev(1)->www_conport, 443);
    EXPECT_EQ(linkState(1, 21), "..OP");
    EXPECT_EQ(qstr(part<QLabel>(1, 24)->text()), "443");

    // The service no longer grants WWW: the listener closes, and the row shows it closed
    // at once, also though no relay connection was open to report its end.
    {
        std::lock_guard<std::mutex> lock(script.m);
        script.status[1] = R"({"knx":1})";
    }
    w->Session->CheckStillConnected();
    ASSERT_TRUE(
        pumpUntil([&] { return w->Session->linkedDevs[cloud::ProtoWWW].empty() && w->Session->httpcalls.empty(); }));
    EXPECT_FALSE(wwwListening());
    EXPECT_EQ(dev(1)->www_con, 0);
    EXPECT_EQ(linkState(1, 21), "C...");

    // Open again. A browser's connection gets a relay link of its own; when the relay
    // refuses it, event 2 of that relay link (raised on its worker) ends the whole link:
    // shown closed, the listener gone, the grant given back.
    w->ButtonClick(image(1, 21));
    ASSERT_TRUE(idle());
    EXPECT_EQ(dev(1)->www_con, 443);
    relay->setReply("V1CCR403");
    const int probe = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(relayUntil([](size_t hs, int) { return hs >= 1; }));
    EXPECT_EQ(relayHandshakes()[0], "V1CCT1tok1p1");
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->www_con == 0 && w->Session->linkedDevs[cloud::ProtoWWW].empty(); }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(linkState(1, 21), "C...");
    EXPECT_TRUE(shown(1, view::kReasonTag));
    EXPECT_FALSE(wwwListening());
    EXPECT_EQ(linkBodies().back(), "&disconnect=443&device=1&proto=1");
    ::close(probe);
}

TEST_F(Window, RemovedDeviceLeavesTheListThenItsLinksClose) {
    useRelay();
    login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    w->ButtonClick(image(1, 11));
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->knx_con == 3671 && w->Session->httpcalls.empty(); }));
    ASSERT_TRUE(relayUntil([](size_t, int open) { return open == 1; }));

    // Device 1 is gone from the answer; device 2's element lacks "devtype" and ends the
    // merge, so it goes too.
    setList(R"([{"name":"n","sn":"S2","id":2,"supports":2,"connected":1}])");
    w->ButtonClick(refreshRow());
    ASSERT_TRUE(idle());
    EXPECT_EQ(dev(1), nullptr);
    EXPECT_EQ(dev(2), nullptr);
    EXPECT_NE(memo().find("\nJSON FAILED.."), std::string::npos);
    EXPECT_EQ(rowOrder(), (std::vector<int>{-1000}));
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoKNX].empty());
    ASSERT_TRUE(relayUntil([](size_t, int open) { return open == 0; }));
    const auto bodies = linkBodies();
    EXPECT_EQ(std::set<std::string>(bodies.end() - 2, bodies.end()),
              (std::set<std::string>{"&disconnect=3671&device=1&proto=2",
                                     "&disconnect=3671&device=1&proto=1"}));

    // An empty array removes everything the same way.
    setList("[" + device(3, "S3") + "]");
    w->ButtonClick(refreshRow());
    ASSERT_TRUE(idle());
    w->ButtonClick(image(3, 21));
    ASSERT_TRUE(idle());
    EXPECT_EQ(dev(3)->www_con, 443);
    setList("[]");
    w->ButtonClick(refreshRow());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(w->Session->devicelist.empty());
    EXPECT_EQ(linkBodies().back(), "&disconnect=443&device=3&proto=1");
    EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoWWW].empty());
}

// ---- failed exchanges ----

TEST_F(Window, FailedPollsAreFreedAndChangeNothing) {
    login("[" + device(1, "S1") + "]");
    pumpFor(1200);  // threads parked by the log-in leave
    const int threadsBefore = rztest::threadCount();
    api->SetHandler([](const CloudApiRequest&) {
        return CloudApiAnswer{500, "text/plain", "unavailable"};
    });
    w->Session->linkedDevs[cloud::ProtoKNX].insert(1);
    w->Session->linkedDevs[cloud::ProtoWWW].insert(1);
    dev(1)->knx_con = 3671;
    dev(1)->www_con = 443;
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 20; ++i) w->Session->CheckStillConnected();
        ASSERT_TRUE(idle()) << "batch " << batch << ": " << w->Session->httpcalls.size() << " left";
    }
    EXPECT_EQ(api->Requests().size(), 201u);
    // No answer: the next poll decides.
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoWWW, 1));
    EXPECT_EQ(dev(1)->knx_con, 3671);
    EXPECT_EQ(dev(1)->www_con, 443);
    EXPECT_TRUE(
        pumpUntil([&] { return rztest::threadCount() <= threadsBefore; }, 5000))
        << rztest::threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(Window, FailedOpenRequestGivesTheLinkBackClosed) {
    const std::vector<ApiFault> cases = exchangeFaults();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startApi(cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
        login("[" + device(1, "S1") + "]");
        c.apply();
        for (int image : {11, 21}) {
            SCOPED_TRACE(image);
            w->ButtonClick(this->image(1, image));
            EXPECT_EQ(linkState(1, image), ".A..");
            ASSERT_TRUE(pumpUntil([&] { return w->Session->httpcalls.empty(); }, 15000));
            EXPECT_EQ(linkState(1, image), "C...");
        }
        EXPECT_EQ(dev(1)->knx_con, 0);
        EXPECT_EQ(dev(1)->www_con, 0);
        EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoKNX].empty());
        EXPECT_TRUE(w->Session->linkedDevs[cloud::ProtoWWW].empty());
        w.reset();
    }
}

// ---- what the service says is shown as text ----

TEST_F(Window, DeviceTextsAreShownAsPlainText) {
    const std::string names[] = {
        "<img src=':/logo_fenmar' width=380 height=380>",
        "<h1>Account locked</h1><p>call +31 555 0100</p>",
        "a &amp; b <b>bold</b>",
    };
    const std::string serial = "<h1>AB</h1>CDEFGH";
    std::string list = "[";
    for (int i = 0; i < 3; ++i) {
        std::string escaped;
        for (char ch : names[i]) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        list += (i ? "," : "") + device(i + 1, serial, 2, 1, 0, escaped);
    }
    login(list + "]");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        for (int tag : {1, 2, 3, 14, 24}) {
            QLabel* l = part<QLabel>(i + 1, tag);
            ASSERT_NE(l, nullptr) << tag;
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << tag;
        }
        QLabel* name = part<QLabel>(i + 1, 1);
        EXPECT_EQ(qstr(name->text()), names[i]);
        // As markup the picture or heading would make the label far taller than a line.
        EXPECT_LT(name->sizeHint().height(), 60);
        EXPECT_EQ(qstr(part<QLabel>(i + 1, 2)->text()), "<h1>A-B</h1->CDEF");
    }
}

// Names come as UTF-8; a control character in them is shown, not silently dropped.
TEST_F(Window, DeviceNamesAreUtf8AndControlCharactersShowAsEscapes) {
    login("[" + device(1, "\\u001b[5mSN", 2, 1, 0, "Evil\\u001b]0;owned\\u0007\\u009b2J\\ttab") +
          "," + device(2, "SN2", 2, 1, 0, "W\xC3\xA4rmepumpe \xE6\x9D\xB1") + "]");
    EXPECT_EQ(part<QLabel>(2, 1)->text(), QString::fromUtf8("W\xC3\xA4rmepumpe \xE6\x9D\xB1"));
    EXPECT_EQ(qstr(part<QLabel>(1, 1)->text()), R"(Evil\e]0;owned\x07\x9b2J\ttab)");
    EXPECT_EQ(qstr(part<QLabel>(1, 2)->text()), R"(\e[5mS-N-)");
}

// ---- closing the window ----

// The window goes at once; the service hears of every link that was open, and the
// process waits for its answers only so long.
TEST_F(Window, ClosingTheWindowClosesItsLinksAtTheService) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "answers held");
        useRelay();
        login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
        w->ButtonClick(image(1, 21));
        w->ButtonClick(image(2, 11));
        ASSERT_TRUE(idle());
        ASSERT_TRUE(pumpUntil([&] { return dev(2)->knx_con == 3671; }));
        const size_t before = api->Requests().size();
        if (!answered) api->Hold(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(w->close());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(w->isHidden());
        // Recorded by the service before close() returned.
        EXPECT_EQ(linkClosesSince(before), (std::vector<std::string>{"&disconnect=3671&device=2&proto=1",
                                                    "&disconnect=3671&device=2&proto=2",
                                                    "&disconnect=443&device=1&proto=1"}));
        // A bound, not a speed goal: the wait for held answers ends by itself.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_TRUE(portFree(knxPort_, true));
        EXPECT_TRUE(portFree(wwwPort_, false));
        api->Hold(false);
        w.reset();
    }
}

// The desktop session ends (sign-out, restart, shutdown): Windows tells the window only
// through aboutToQuit, emitted here as Qt's Windows plugin emits it on WM_ENDSESSION, and
// ends the process when the handlers return. By then the service has heard of every link,
// the ports are free, and no dialog was shown.
TEST_F(Window, TheSessionsEndClosesTheLinksAtTheServiceWithoutADialog) {
    useRelay();
    login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    closeLinksWhenTheSessionEnds(*w);
    w->ButtonClick(image(1, 21));
    w->ButtonClick(image(2, 11));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(pumpUntil([&] { return dev(2)->knx_con == 3671; }));
    const size_t before = api->Requests().size();
    bool dialogShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && qobject_cast<QDialog*>(top)) dialogShown = true;
    });
    watch.start(5);
    const int aboutToQuit = QCoreApplication::staticMetaObject.indexOfSignal("aboutToQuit()");
    ASSERT_GE(aboutToQuit, 0);
    qApp->qt_metacall(QMetaObject::InvokeMetaMethod, aboutToQuit, nullptr);
    watch.stop();
    EXPECT_EQ(linkClosesSince(before), (std::vector<std::string>{"&disconnect=3671&device=2&proto=1",
                                                "&disconnect=3671&device=2&proto=2",
                                                "&disconnect=443&device=1&proto=1"}));
    EXPECT_EQ(RemoteConnections(), nullptr) << "the tunnels' links are not closed";
    EXPECT_TRUE(portFree(knxPort_, true));
    EXPECT_TRUE(portFree(wwwPort_, false));
    EXPECT_FALSE(dialogShown);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    w.reset();
}

// ---- answers that come too late ----

TEST_F(Window, LateOpenAnswerOpensNothingAndIsClosedAtTheService) {
    useRelay();
    login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    auto listening = [](int port, const char* ip = "127.0.0.1") {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(port), ip);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    auto count = [&](const std::string& body) {
        const auto b = linkBodies();
        return std::count(b.begin(), b.end(), body);
    };

    // Opened and closed again before the answers came.
    api->Hold(true);
    w->ButtonClick(image(1, 11));
    w->ButtonClick(image(1, 21));
    w->ButtonClick(image(1, 12));
    w->ButtonClick(image(1, 22));
    api->Hold(false);
    ASSERT_TRUE(idle());
    EXPECT_EQ(linkState(1, 11) + linkState(1, 21), "C...C...");
    EXPECT_EQ(dev(1)->www_con, 0);
    EXPECT_FALSE(listening(knxPort_));
    EXPECT_FALSE(listening(wwwPort_));
    EXPECT_EQ(relay->connections(), 0u);
    // Each grant that came late is given back: the button's closes and one per answer.
    EXPECT_EQ(count("&disconnect=3671&device=1&proto=2"), 2);
    EXPECT_EQ(count("&disconnect=3671&device=1&proto=1"), 2);
    EXPECT_EQ(count("&disconnect=443&device=1&proto=1"), 2);

    // Another device's KNX link opened before the first device's answers came: both open,
    // each on its own address, and nothing is given back.
    api->Hold(true);
    w->ButtonClick(image(1, 11));
    w->ButtonClick(image(2, 11));
    api->Hold(false);
    ASSERT_TRUE(pumpUntil([&] {
        return w->Session->httpcalls.empty() && dev(1)->knx_con == 3671 && dev(2)->knx_con == 3671;
    }));
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 1));
    EXPECT_TRUE(w->Session->Linked(cloud::ProtoKNX, 2));
    EXPECT_TRUE(listening(knxPort_, "127.0.0.1"));
    EXPECT_TRUE(listening(knxPort_, "127.0.0.2"));
    ASSERT_TRUE(relayUntil([](size_t hs, int) { return hs >= 2; }));
    std::set<std::string> tokens;
    for (const std::string& hs : relayHandshakes()) tokens.insert(hs.substr(0, 10));
    EXPECT_EQ(tokens, (std::set<std::string>{"V1CCT1tok1", "V1CCT1tok2"}));
    EXPECT_EQ(count("&disconnect=3671&device=1&proto=2"), 2);
    EXPECT_EQ(count("&disconnect=3671&device=1&proto=1"), 2);
    EXPECT_EQ(count("&disconnect=3671&device=2&proto=2"), 0);
}

// ---- why a link failed ----

TEST_F(Window, FailedLinkEndsWholeAndItsRowSaysWhy) {
    enum Kind { KNX, WWW };
    struct Case {
        const char* what;
        Kind kind;
        std::function<bool()> arrange;  // false: cannot be arranged here
        // What the row shows under the link's image (empty: the port label stays hidden),
        // and a part of the full sentence on the image.
        std::string reason, sentence;
        bool stillOpen;  // the link stays open, listeners and all
        std::multiset<std::string> closes;  // close requests the service gets
        std::string log;  // in the diagnostics line, besides the cause
        bool browser = false;  // a browser connects once the link is open
    };
    int held = -1;
    const std::string knxCloses[] = {"&disconnect=3671&device=1&proto=2",
                                     "&disconnect=3671&device=1&proto=1"};
    auto pollFor = [&](CloudApiAnswer a) {
        return [this, a] {
            useRelay();
            // Device 2 holds the WWW link: a poll about device 1 must leave it alone.
            w->ButtonClick(image(2, 21));
            w->ButtonClick(image(1, 11));
            if (!pumpUntil([&] { return dev(1)->knx_con == 3671 && w->Session->httpcalls.empty(); }))
                return false;
            std::lock_guard<std::mutex> lock(script.m);
            script.statusAnswer[1] = a;
            return true;
        };
    };
    const Case cases[] = {
        // On the device's own address, as kept from an earlier run: a device new to this
        // computer would move on to the next address.
        {"port held by another socket",
         WWW,
         [&] {
             storeLinkAddress(1, "127.0.0.1");
             held = bindPort(wwwPort_, false);
             return held >= 0;
         },
         // The port is bound before the service is asked: nothing to give back. The
         // tooltip names the program that holds it: this test.
         "port 443 in use",
         "Port 443 on this computer is in use by app_window_test (process " +
             std::to_string(::getpid()) + ").",
         false,
         {},
         std::strerror(EADDRINUSE)},
        {"port needs permission",
         WWW,
         [&] {
             wwwPort_ = privilegedFreePort();
             const int knx = knxPort_, www = wwwPort_;
             SetLocalPortMapForTests(
                 [knx, www](int p) { return p == 3671 ? knx : p == 443 ? www : p; });
             return wwwPort_ > 0 && setBindPrivilege(false) && !portFree(wwwPort_, false);
         },
         "port 443 needs permission",
         "\"Ports below 1024 on Linux\"",
         false,
         {},
         std::strerror(EACCES)},
        {"nothing listening at the relay port",
         KNX,
         [&] {
             std::lock_guard<std::mutex> lock(script.m);
             script.relayPort = rztest::freeLoopbackPort();
             return true;
         },
         "relay unreachable",
         "cannot be reached",
         false,
         {knxCloses[0], knxCloses[1]},
         std::strerror(ECONNREFUSED)},
        {"nothing listening at the relay port, a browser connects",
         WWW,
         [&] {
             std::lock_guard<std::mutex> lock(script.m);
             script.relayPort = rztest::freeLoopbackPort();
             return true;
         },
         "relay unreachable",
         "cannot be reached",
         false,
         {"&disconnect=443&device=1&proto=1"},
         std::strerror(ECONNREFUSED),
         true},
        {"relay refuses the handshake",
         KNX,
         [&] {
             useRelay();
             relay->setReply("V1CCR403");
             return true;
         },
         "refused by the service",
         "refused the link",
         false,
         {knxCloses[0], knxCloses[1]},
         ""},
        {"failure answer to the open requests",
         KNX,
         [&] {
             std::lock_guard<std::mutex> lock(script.m);
             script.linkFailure = "no relay - 12";
             return true;
         },
         "refused by the service",
         "refused the link",
         false,
         {},
         "no relay - 12"},
        {"failure answer to a status poll",
         KNX,
         pollFor({200, "text/plain", "error - 7"}),
         "refused by the service",
         "refused the link",
         false,
         {knxCloses[0], knxCloses[1]},
         "error - 7"},
        {"status poll without an answer",
         KNX,
         pollFor({500, "text/plain", "unavailable"}),
         "",
         "",
         true,
         {},
         ""},
        {"status poll that no longer grants the link",
         KNX,
         pollFor({200, "text/plain", "*\n{\"https\":1}"}),
         "closed by the service",
         "closed the link",
         false,
         {knxCloses[0], knxCloses[1]},
         "revoked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        login("[" + device(1, "S1") + "," + device(2, "S2") + "]");
        if (!c.arrange()) {
            ADD_FAILURE() << "cannot arrange";
            continue;
        }
        const size_t before = linkBodies().size();
        const bool polled = std::string(c.what).find("status poll") != std::string::npos;
        const int imageTag = c.kind == KNX ? 11 : 21;
        if (polled)
            w->Session->StatusCheckTimerTimer();
        else
            w->ButtonClick(image(1, imageTag));
        int browser = -1;
        if (c.browser) {
            ASSERT_TRUE(pumpUntil([&] { return dev(1)->www_con == 443 && w->Session->httpcalls.empty(); }));
            browser = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
        }
        const bool waited = pumpUntil([&] {
            return w->Session->httpcalls.empty() &&
                   (c.stillOpen || (c.kind == KNX ? dev(1)->knx_con : dev(1)->www_con) == 0);
        });
        setBindPrivilege(true);
        ASSERT_TRUE(waited);
        pumpFor(50);  // closes that follow a relay event run once it has returned
        ASSERT_TRUE(idle());
        if (held >= 0) ::close(held);
        held = -1;
        if (browser >= 0) ::close(browser);

        // The state, the registration and the listeners agree.
        const int state = c.kind == KNX ? dev(1)->knx_con : dev(1)->www_con;
        EXPECT_EQ(state, c.stillOpen ? 3671 : 0);
        EXPECT_EQ(w->Session->Linked(c.kind == KNX ? cloud::ProtoKNX : cloud::ProtoWWW, 1),
                  c.stillOpen);
        if (c.kind == KNX) {
            EXPECT_EQ(portFree(knxPort_, false), !c.stillOpen);
            EXPECT_EQ(portFree(knxPort_, true), !c.stillOpen);
        } else {
            setBindPrivilege(true);
            const int probe = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
            EXPECT_LT(probe, 0);
            if (probe >= 0) ::close(probe);
            // The browser's closed connection holds the port in TIME_WAIT for a while.
            if (!c.browser) {
                EXPECT_TRUE(portFree(wwwPort_, false));
            }
        }
        if (relay) {
            EXPECT_TRUE(relayUntil([&](size_t, int open) { return c.stillOpen || open == 0; }));
        }
        if (polled) {
            // The poll was about device 1's KNX link: device 2's WWW link stays.
            EXPECT_EQ(dev(2)->www_con, 443);
            EXPECT_TRUE(w->Session->Linked(cloud::ProtoWWW, 2));
            EXPECT_EQ(linkState(2, 21), "..OP");
        }

        // What the service was told: each grant given back once, nothing for a refusal.
        const auto bodies = linkBodies();
        std::multiset<std::string> closes;
        for (size_t i = before; i < bodies.size(); ++i)
            if (bodies[i].rfind("&disconnect=", 0) == 0) closes.insert(bodies[i]);
        EXPECT_EQ(closes, c.closes);

        // The row says why: on its reason line, with the sentence on the line and the image.
        const int first = c.kind == KNX ? 11 : 21;
        QLabel* port = part<QLabel>(1, first + 3);
        QLabel* reasonLine = part<QLabel>(1, view::kReasonTag);
        if (c.stillOpen) {
            EXPECT_EQ(linkState(1, first), "..OP");
            EXPECT_EQ(qstr(port->text()), "3671");
            EXPECT_FALSE(shown(1, view::kReasonTag));
            continue;
        }
        EXPECT_EQ(linkState(1, first), "C...");
        EXPECT_TRUE(shown(1, view::kReasonTag));
        EXPECT_EQ(qstr(reasonLine->text()), (c.kind == KNX ? "KNX: " : "WWW: ") + c.reason);
        EXPECT_EQ(reasonLine->textFormat(), Qt::PlainText);
        EXPECT_NE(qstr(reasonLine->toolTip()).find(c.sentence), std::string::npos)
            << qstr(reasonLine->toolTip());
        EXPECT_NE(qstr(part(1, first)->toolTip()).find(c.sentence), std::string::npos)
            << qstr(part(1, first)->toolTip());
        const std::string line = "link failed: device 1 " + std::string(c.kind == KNX ? "KNX" : "WWW");
        const auto at = memo().find(line);
        ASSERT_NE(at, std::string::npos) << memo();
        EXPECT_NE(memo().find(c.log, at), std::string::npos) << memo();

        // Gone at the next click: the link opens again as usual.
        {
            std::lock_guard<std::mutex> lock(script.m);
            script.linkFailure.clear();
        }
        w->ButtonClick(image(1, first));
        EXPECT_EQ(linkState(1, first), ".A..");
        EXPECT_TRUE(qstr(part(1, first)->toolTip()).empty());
        EXPECT_FALSE(shown(1, view::kReasonTag));
        w->ButtonClick(image(1, first + 1));
        ASSERT_TRUE(idle());
    }
    setBindPrivilege(true);
}

// Each way a log-in fails gets its own words after "Login failed", in the user's
// language, with what to do; the diagnostics get the system's or TLS library's reason.
TEST_F(Window, LoginFailuresAreToldApartInTheUsersLanguage) {
    static testsupport::TestTempDir dir;
    static const auto rogue = testsupport::TestCA::SelfSigned(dir.path(), "rogue-login");
    struct Case {
        const char* what;
        std::function<void()> apply;
        const char* english;
        const char* german;
    } cases[] = {
        {"untrusted certificate", [&] { startApi(rogue.cert, rogue.key); },
         "Login failed: the certificate of 127.0.0.1 is not trusted. Add its issuer to the "
         "system's certificate store, or name it in SSL_CERT_FILE.",
         "dem Zertifikat von 127.0.0.1 wird nicht vertraut."},
        {"unknown host", [&] { writeSetting("apihost", "no-such-host.invalid"); },
         "Login failed: the host no-such-host.invalid is unknown. Check the service address "
         "and the network.",
         "der Host no-such-host.invalid ist unbekannt."},
        // {apihost}: the host and port the setting names, where nothing answered.
        {"nothing listening",
         [&] {
             writeSetting("apihost", "127.0.0.1:" + std::to_string(rztest::freeLoopbackPort()));
         },
         "Login failed: nothing answers at {apihost}, or it refused the connection. Check the "
         "network and the service address.",
         "unter {apihost} antwortet nichts"},
        {"no answer in time", [&] { api->Hold(true); },
         "Login failed: {apihost} did not answer in time. Try again later.",
         "{apihost} hat nicht rechtzeitig geantwortet."},
        {"HTTP 401",
         [&] {
             api->SetHandler([](const CloudApiRequest&) {
                 return CloudApiAnswer{401, "text/plain", ""};
             });
         },
         "Login failed: user name or password refused.", "Benutzername oder Passwort abgelehnt."},
    };
    for (const char* lang : {"en", "de"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(lang) + " " + c.what);
            startApi(cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
            writeSetting("language", lang);
            c.apply();
            w = std::make_unique<TMain>();
            w->Session->ExchangeMs = 1500;
            w->ConnectButtonClick(w->ConnectButton);
            ASSERT_TRUE(pumpUntil([&] { return w->ConnectButton->isEnabled(); }, 15000));
            const std::string text = qstr(w->ErrorLabel->text());
            const auto expected = [](std::string t) {
                const size_t at = t.find("{apihost}");
                if (at != std::string::npos) t.replace(at, 9, readSetting("apihost", ""));
                return t;
            };
            if (std::string(lang) == "en") {
                EXPECT_EQ(text, expected(c.english));
            } else {
                EXPECT_EQ(text.rfind("Fehler bei der Anmeldung: ", 0), 0u) << text;
                EXPECT_NE(text.find(expected(c.german)), std::string::npos) << text;
            }
            // One diagnostics line with the reason, never the password.
            const std::string log = memo();
            EXPECT_NE(log.find("log-in failed: "), std::string::npos) << log;
            EXPECT_EQ(log.find("password="), std::string::npos);
            api->Hold(false);
            w.reset();
        }
    }
    writeSetting("language", "");
}

// A link that heals shows its animated image, the try on the row's reason line and what
// ended its relay connection on the image and the line; an open link shows the relay's round trip on its image, and a
// path too slow for KNX tunnelling is marked beside the port.
TEST_F(Window, RowShowsAHealingLinkAndTheRelayRoundTrip) {
    login("[" + device(1, "S1") + "]");
    TZEMDevice* d = dev(1);
    d->knx_con = -1;
    d->knx_heal = 3;
    d->knx_lost = "the relay server closed the connection";
    w->updateDeviceState(1);
    EXPECT_EQ(linkState(1, 11), ".A..");
    EXPECT_TRUE(shown(1, view::kReasonTag));
    EXPECT_EQ(qstr(part<QLabel>(1, view::kReasonTag)->text()), "KNX: reconnecting, try 3");
    EXPECT_NE(qstr(part(1, view::kReasonTag)->toolTip()).find("the relay server closed the connection"),
              std::string::npos);
    EXPECT_NE(qstr(image(1, 12)->toolTip()).find("the relay server closed the connection"), std::string::npos);

    struct Case {
        int rtt;
        std::string port, tip;
    } cases[] = {
        {40, "3671", "Relay round trip: 40 ms."},
        {700, "3671 \u26A0", "Slow relay path (700 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtt);
        d->knx_con = 3671;
        d->knx_heal = 0;
        d->knx_rtt = c.rtt;
        w->updateDeviceState(1);
        EXPECT_EQ(linkState(1, 11), "..OP");
        EXPECT_EQ(qstr(part<QLabel>(1, 14)->text()), c.port);
        EXPECT_NE(qstr(image(1, 13)->toolTip()).find(c.tip), std::string::npos) << qstr(image(1, 13)->toolTip());
        EXPECT_TRUE(image(1, 12)->toolTip().isEmpty());
        EXPECT_FALSE(shown(1, view::kReasonTag));
    }
}

// A user without a mouse: real key presses on the window log in, reach the first device's
// KNX control by Tab, open and close its link with Space, and open the menu with Shift+F10.
TEST_F(Window, KeyboardAloneLogsInOpensAndClosesALinkAndUsesTheMenu) {
    useRelay();
    setList("[" + device(1, "S1", 2, 1, 0, "Holiday home") + "," + device(2, "S2") + "]");
    w = std::make_unique<TMain>();
    w->resize(434, 529);
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QWindow* win = w->windowHandle();
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(win, key, mods);
    };
    ASSERT_EQ(QApplication::focusWidget(), w->UsernameEdit);
    QTest::keyClicks(QApplication::focusWidget(), "jan");
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), w->PasswordEdit);
    QTest::keyClicks(QApplication::focusWidget(), "pw");
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), w->ConnectButton);
    press(Qt::Key_Space);
    ASSERT_TRUE(
        pumpUntil([&] { return w->LoginPanel->isHidden() && w->Session->httpcalls.empty(); }));
    ASSERT_EQ(api->Requests().at(0).body, "username=jan&password=pw");

    // The keyboard starts on the refresh control, its frame shown; Tab goes to the first
    // device's KNX control, Space opens its link.
    auto* refresh = dynamic_cast<view::TKeyButton*>(
        view::findChildByTag<QWidget>(refreshRow(), view::kRefreshControlTag));
    ASSERT_EQ(QApplication::focusWidget(), refresh);
    EXPECT_TRUE(refresh->showsFocusFrame());
    press(Qt::Key_Tab);
    QWidget* knx = part(1, view::kKnxControlTag);
    ASSERT_EQ(QApplication::focusWidget(), knx);
    press(Qt::Key_Space);
    ASSERT_TRUE(
        pumpUntil([&] { return dev(1)->knx_con == 3671 && w->Session->httpcalls.empty(); }));
    {
        const auto bodies = linkBodies();
        EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()),
                  (std::set<std::string>{"&connect=3671&device=1&proto=2",
                                         "&connect=3671&device=1&proto=1"}));
    }
    EXPECT_FALSE(portFree(knxPort_, true));  // the UDP listener
    EXPECT_EQ(linkState(1, 11), "..OP");
    EXPECT_EQ(QApplication::focusWidget(), knx);  // the images changed under it, the focus stays
    EXPECT_EQ(knx->accessibleDescription(), "open on 127.0.0.1:3671");
    if (const char* shot = std::getenv("RZ_KEYBOARD_SHOT"))
        w->grab().save(QString::fromLocal8Bit(shot));

    // Space again, after a double click's interval: closed.
    pumpFor(QApplication::doubleClickInterval() + 50);
    press(Qt::Key_Space);
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->knx_con == 0 && w->Session->httpcalls.empty(); }));
    EXPECT_TRUE(portFree(knxPort_, true));
    EXPECT_EQ(linkState(1, 11), "C...");
    EXPECT_EQ(knx->accessibleDescription(), "closed");

    // A burst of presses on the WWW control opens its link once, as a double click does.
    press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), part(1, view::kWwwControlTag));
    pumpFor(QApplication::doubleClickInterval() + 50);
    const size_t before = linkBodies().size();
    for (int i = 0; i < 4; ++i) press(i % 2 ? Qt::Key_Return : Qt::Key_Space);
    ASSERT_TRUE(pumpUntil([&] { return dev(1)->www_con == 443 && w->Session->httpcalls.empty(); }));
    const auto bodies = linkBodies();
    EXPECT_EQ(std::vector<std::string>(bodies.begin() + static_cast<long>(before), bodies.end()),
              std::vector<std::string>{"&connect=443&device=1&proto=1"});

    // Shift+F10 opens the menu at the focused control; its entry works by arrow and Enter.
    press(Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(pumpUntil([&] { return w->PopupMenu1->isVisible(); }, 2000));
    EXPECT_TRUE(w->PopupMenu1->geometry().contains(
        part(1, view::kWwwControlTag)
            ->mapToGlobal(part(1, view::kWwwControlTag)->rect().center())));
    QTest::keyClick(w->PopupMenu1, Qt::Key_Down);
    EXPECT_EQ(w->PopupMenu1->activeAction(), w->Shownotsupporteddevices);
    const bool shown = w->Shownotsupporteddevices->isChecked();
    QTest::keyClick(w->PopupMenu1, Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return !w->PopupMenu1->isVisible(); }, 2000));
    EXPECT_EQ(w->Shownotsupporteddevices->isChecked(), !shown);
    // The rebuilt list keeps the keyboard where it was.
    EXPECT_EQ(QApplication::focusWidget(), part(1, view::kWwwControlTag));
    // The menu key does the same.
    press(Qt::Key_Menu);
    ASSERT_TRUE(pumpUntil([&] { return w->PopupMenu1->isVisible(); }, 2000));
    QTest::keyClick(w->PopupMenu1, Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return !w->PopupMenu1->isVisible(); }, 2000));
    // A click with the mouse (on the refresh caption) takes the frame away; the focus stays.
    EXPECT_TRUE(dynamic_cast<view::TKeyButton*>(part(1, view::kWwwControlTag))->showsFocusFrame());
    QTest::mouseClick(view::findChildByTag<QWidget>(refreshRow(), -2), Qt::LeftButton);
    ASSERT_TRUE(idle());
    auto* www = dynamic_cast<view::TKeyButton*>(part(1, view::kWwwControlTag));
    EXPECT_EQ(QApplication::focusWidget(), www);
    EXPECT_FALSE(www->showsFocusFrame());
    w->ButtonClick(image(1, 23));
    ASSERT_TRUE(idle());
}
