// The session without a window, driven through its API against a local HTTPS stand-in of
// the cloud API and a small relay server; what it reports is recorded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/cloud/QtTestMain.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RelayServerFixture.h"

using cloud::LinkFailure;
using cloud::TCloudSession;
using testsupport::CloudApiAnswer;
using testsupport::CloudApiRequest;
using testsupport::CloudApiServer;
using Mode = rztest::RelayServerFixture::Mode;

namespace {

const char* const kList = "/hc2/getZEMDeviceList.php?v=2";
const char* const kLink = "/hc2/ZEMv2.php";

using cloudtest::pumpUntil;

std::string device(int id, const std::string& sn, int supports = 2, int connected = 1) {
    return R"({"name":"Device )" + std::to_string(id) + R"(","sn":")" + sn + R"(","id":)" +
           std::to_string(id) + R"(,"supports":)" + std::to_string(supports) + R"(,"connected":)" +
           std::to_string(connected) + R"(,"devtype":0})";
}

struct Failure {
    int devid, proto;
    LinkFailure cause;
    std::string detail;
};

}  // namespace

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        // Table tests start over with TearDown and SetUp for each case.
        lists = refused = loginFailures = 0;
        changed.clear();
        failures.clear();
        memo.clear();
        openAnswer.clear();
        status = R"({"knx":1,"https":1})";
        relayPort = 1;
        knxPort_ = rztest::freeListenerPort();
        wwwPort_ = rztest::freeLoopbackPort(false);
        const int knx = knxPort_, www = wwwPort_;
        SetLocalPortMapForTests([knx, www](int p) { return p == 3671 ? knx : p == 443 ? www : p; });
        CreateRemoteConnections();
        api = std::make_unique<CloudApiServer>(
            cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key,
            [this](const CloudApiRequest& r) { return answer(r); });
        newSession();
    }

    // A session wired to the fixture's counters (a new one is the program's next run).
    void newSession() {
        s = std::make_unique<TCloudSession>();
        s->SetApiHost(api->HostSetting());
        s->OnListLoaded = [this] { ++lists; };
        s->OnLoginRefused = [this] { ++refused; };
        s->OnLoginFailed = [this](int, int) { ++loginFailures; };
        s->OnDeviceChanged = [this](int devid) { changed.push_back(devid); };
        s->OnLinkFailed = [this](int devid, int proto, LinkFailure cause, const std::string& d) {
            failures.push_back({devid, proto, cause, d});
        };
        s->OnMemo = [this](const std::string& line) { memo.push_back(line); };
    }

    void TearDown() override {
        api->Hold(false);
        // Links still open report their closing to the session, so it goes after them.
        DestroyRemoteConnections();
        s.reset();
        api.reset();
        relay.reset();
        SetLocalPortMapForTests(nullptr);
        SetRelayLimitsForTests(TRelayLimits{});
    }

    CloudApiAnswer answer(const CloudApiRequest& r) {
        std::lock_guard<std::mutex> lock(m);
        if (r.target == kList) return {200, "text/plain", list};
        if (!r.Field("connect").empty()) {
            if (!openAnswer.empty()) return {200, "text/plain", openAnswer};
            return {200, "text/plain",
                    "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                        ",\"token\":\"tok" + r.Field("device") + "p" + r.Field("proto") + "\"}"};
        }
        if (!r.Field("status").empty()) return {200, "text/plain", "*\n" + status};
        return {200, "text/plain", "*\n{}"};
    }

    void set(std::string& field, const std::string& value) {
        std::lock_guard<std::mutex> lock(m);
        field = value;
    }

    void useRelay(const std::string& reply = "V1CCR200") {
        rztest::RelayServerFixture::Options o;
        o.token = "tok1p1";  // only its length counts
        o.reply = reply;
        o.mode = rztest::RelayServerFixture::Mode::Echo;
        relay = std::make_unique<rztest::RelayServerFixture>(o);
        relay->setOnChange(platform::notifyMainThread);
        std::lock_guard<std::mutex> lock(m);
        relayPort = relay->port();
    }

    void useRelay(rztest::RelayServerFixture::Options o) {
        o.token = "tok1p1";
        relay = std::make_unique<rztest::RelayServerFixture>(o);
        relay->setOnChange(platform::notifyMainThread);
        std::lock_guard<std::mutex> lock(m);
        relayPort = relay->port();
    }

    // The KNX link of device 1 is open and its relay accepted it: only a link that passed
    // once heals.
    bool openAccepted() {
        return openSettled(cloud::ProtoKNX, 1) &&
               pumpUntil([&] { return s->findDeviceById(1)->knx_rtt >= 0; });
    }

    size_t requestsWith(const std::string& part) {
        const auto bodies = linkBodies();
        return static_cast<size_t>(
            std::count_if(bodies.begin(), bodies.end(),
                          [&](const std::string& b) { return b.find(part) != std::string::npos; }));
    }

    void logIn(const std::string& devices) {
        set(list, devices);
        s->LogIn("jan", "pw");
        ASSERT_TRUE(s->WaitIdle(5000));
        ASSERT_EQ(lists, 1);
    }

    std::vector<std::string> linkBodies() {
        std::vector<std::string> v;
        for (const auto& r : api->Requests())
            if (r.target == kLink)
                v.push_back(r.body.substr(std::string("username=jan&password=pw").size()));
        return v;
    }

    // Opens the link and waits until it is open and every request of it is answered.
    bool openSettled(int proto, int devid) {
        s->OpenLink(proto, devid);
        return pumpUntil([&] {
            const TZEMDevice* d = s->findDeviceById(devid);
            const bool open =
                d && (proto == cloud::ProtoKNX ? d->knx_con == 3671 : d->www_con == 443);
            return open && s->httpcalls.empty();
        });
    }

    bool listening(int port, const char* ip = "127.0.0.1") {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(port), ip);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }

    std::mutex m;
    std::string list = "[]";
    std::string status = R"({"knx":1,"https":1})";
    std::string openAnswer;  // non-empty: every open is answered with it
    int relayPort = 1;

    std::unique_ptr<CloudApiServer> api;
    std::unique_ptr<rztest::RelayServerFixture> relay;
    std::unique_ptr<TCloudSession> s;
    int knxPort_ = 0;
    int wwwPort_ = 0;

    int lists = 0, refused = 0, loginFailures = 0;
    std::vector<int> changed;
    std::vector<Failure> failures;
    std::vector<std::string> memo;
};

TEST_F(Session, LogInOutcomes) {
    struct Case {
        const char* what;
        CloudApiAnswer answer;
        int lists, refused, failed;
        size_t devices;
    } cases[] = {
        {"device list",
         {200, "text/plain", "[" + device(4, "S4") + "," + device(2, "S2") + "]"},
         1,
         0,
         0,
         2},
        {"refused", {200, "text/plain", "error - 106"}, 0, 1, 0, 0},
        {"HTTP 500", {500, "text/plain", "oops"}, 0, 0, 1, 0},
        {"not text", {200, "application/json", "[" + device(4, "S4") + "]"}, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        api->SetHandler([&](const CloudApiRequest&) { return c.answer; });
        s->LogIn("jan de vri\xC3\xABs", " p&ss ");
        ASSERT_TRUE(s->WaitIdle(5000));
        EXPECT_EQ(lists, c.lists);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(loginFailures, c.failed);
        EXPECT_EQ(s->devicelist.size(), c.devices);
        // The status poll starts with the first list only.
        EXPECT_EQ(s->StatusCheckTimer->isActive(), c.lists == 1);
        EXPECT_EQ(api->Requests().at(0).body, "username=jan+de+vri%C3%ABs&password=+p%26ss+");
        if (c.devices == 2) {
            EXPECT_EQ(s->devicelist[0]->id, 4);
            EXPECT_EQ(s->devicelist[1]->id, 2);
            EXPECT_NE(std::find(memo.begin(), memo.end(), "listed: Device 4 4 S4"), memo.end());
            EXPECT_EQ(s->StatusCheckTimer->interval(), 10000);
        }
    }
}

TEST_F(Session, KnxLinkOpensReportsAndIsRevoked) {
    useRelay();
    logIn("[" + device(1, "S1") + "," + device(2, "S2", 2, 0) + "]");
    EXPECT_TRUE(s->LinkAllowed(1));
    EXPECT_FALSE(s->LinkAllowed(2));  // offline
    EXPECT_FALSE(s->LinkAllowed(9));  // unknown

    s->OpenLink(cloud::ProtoKNX, 1);
    EXPECT_EQ(s->findDeviceById(1)->knx_con, -1);
    EXPECT_TRUE(s->Linked(cloud::ProtoKNX, 1));
    ASSERT_TRUE(
        pumpUntil([&] { return s->findDeviceById(1)->knx_con == 3671 && s->httpcalls.empty(); }));
    EXPECT_NE(std::find(changed.begin(), changed.end(), 1), changed.end());
    EXPECT_TRUE(listening(knxPort_));

    set(status, R"({"https":1})");
    s->CheckStillConnected();
    ASSERT_TRUE(
        pumpUntil([&] { return s->findDeviceById(1)->knx_con == 0 && s->httpcalls.empty(); }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].devid, 1);
    EXPECT_EQ(failures[0].proto, cloud::ProtoKNX);
    EXPECT_EQ(failures[0].cause, LinkFailure::Revoked);
    EXPECT_TRUE(s->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_FALSE(listening(knxPort_));
    const auto bodies = linkBodies();
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "&disconnect=3671&device=1&proto=2"), 1);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "&disconnect=3671&device=1&proto=1"), 1);
}

// A browser opens connections while the window may be busy: a new local connection
// must reach the relay server and get its answer without waiting for the main thread,
// and its row is still refreshed once the main thread runs again.
TEST_F(Session, NewLocalConnectionDoesNotWaitForTheMainThread) {
    useRelay();
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));
    changed.clear();

    // From here the main thread serves nothing until the answer is in.
    const int fd = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
    ASSERT_GE(fd, 0);
    rztest::sendAll(fd, "GET /");
    EXPECT_EQ(rztest::recvExact(fd, 5, 3000), "GET /");
    ::close(fd);

    EXPECT_TRUE(pumpUntil([&] { return std::count(changed.begin(), changed.end(), 1) > 0; }));
}

TEST_F(Session, LinkFailuresCarryTheirCause) {
    struct Case {
        const char* what;
        int proto;
        std::function<void()> arrange;
        std::vector<LinkFailure> causes;  // either is right
        bool connectLocalClient = false;  // the failure needs a local client
    };
    int held = -1;
    const Case cases[] = {
        // On the device's own address: a device new to this computer would move on.
        {"local port held",
         cloud::ProtoWWW,
         [&] {
             s->Addresses.load = [] { return std::map<int, std::string>{{1, "127.0.0.1"}}; };
             held = rztest::holdLoopbackPort(static_cast<uint16_t>(wwwPort_), false);
         },
         {LinkFailure::PortInUse}},
        // The relay connection of the KNX link's UDP listener opens at once.
        {"nothing at the relay port",
         cloud::ProtoKNX,
         [&] {
             std::lock_guard<std::mutex> lock(m);
             relayPort = rztest::freeLoopbackPort();
         },
         {LinkFailure::RelayUnreachable, LinkFailure::RelayRefused}},
        {"relay refuses",
         cloud::ProtoKNX,
         [&] { useRelay("V1CCR403"); },
         {LinkFailure::RelayRefused}},
        {"relay refuses a browser's connection",
         cloud::ProtoWWW,
         [&] { useRelay("V1CCR403"); },
         {LinkFailure::RelayRefused},
         true},
        {"failure answer",
         cloud::ProtoWWW,
         [&] { set(openAnswer, "no relay - 12"); },
         {LinkFailure::ServiceRefused}},
        {"answer without a token",
         cloud::ProtoWWW,
         [&] {
             set(openAnswer, R"(*
{"host":"127.0.0.1","port":9})");
         },
         {LinkFailure::AnswerUnreadable}},
        {"exchange fails",
         cloud::ProtoWWW,
         [&] {
             api->SetHandler([](const CloudApiRequest&) {
                 return CloudApiAnswer{503, "text/plain", "busy"};
             });
         },
         {LinkFailure::ServiceUnreachable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        logIn("[" + device(1, "S1") + "]");
        c.arrange();
        s->OpenLink(c.proto, 1);
        ASSERT_TRUE(s->WaitIdle(5000));
        int client = -1;
        if (c.connectLocalClient) client = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
        ASSERT_TRUE(pumpUntil([&] { return !failures.empty(); }));
        EXPECT_EQ(failures[0].devid, 1);
        EXPECT_EQ(failures[0].proto, c.proto);
        EXPECT_NE(std::find(c.causes.begin(), c.causes.end(), failures[0].cause), c.causes.end())
            << cloud::linkFailureName(failures[0].cause) << ": " << failures[0].detail;
        if (held >= 0) ::close(held);
        held = -1;
        if (failures[0].cause != LinkFailure::AnswerUnreadable) {
            // The link ends whole: closed, unregistered, nothing left listening.
            ASSERT_TRUE(pumpUntil([&] {
                const TZEMDevice* d = s->findDeviceById(1);
                return (c.proto == cloud::ProtoKNX ? d->knx_con : d->www_con) == 0 &&
                       s->linkedDevs[c.proto].empty() && s->httpcalls.empty();
            }));
            EXPECT_FALSE(listening(c.proto == cloud::ProtoKNX ? knxPort_ : wwwPort_));
        }
        if (client >= 0) ::close(client);
        if (held >= 0) ::close(held);
        held = -1;
    }
}

TEST_F(Session, ShutdownClosesLinksAndTellsTheService) {
    useRelay();
    logIn("[" + device(1, "S1") + "," + device(2, "S2") + "]");
    s->OpenLink(cloud::ProtoKNX, 1);
    s->OpenLink(cloud::ProtoWWW, 2);
    ASSERT_TRUE(pumpUntil([&] {
        return s->findDeviceById(1)->knx_con == 3671 && s->findDeviceById(2)->www_con == 443 &&
               s->httpcalls.empty();
    }));
    ASSERT_TRUE(listening(knxPort_));
    ASSERT_TRUE(listening(wwwPort_, "127.0.0.2"));

    EXPECT_TRUE(s->Shutdown(5000));
    EXPECT_FALSE(s->StatusCheckTimer->isActive());
    EXPECT_TRUE(s->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_TRUE(s->linkedDevs[cloud::ProtoWWW].empty());
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 0);
    EXPECT_EQ(s->findDeviceById(2)->www_con, 0);
    EXPECT_FALSE(listening(knxPort_));
    EXPECT_FALSE(listening(wwwPort_, "127.0.0.2"));
    const auto bodies = linkBodies();
    for (const char* close :
         {"&disconnect=3671&device=1&proto=2", "&disconnect=3671&device=1&proto=1",
          "&disconnect=443&device=2&proto=1"})
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), close), 1) << close;
    EXPECT_TRUE(failures.empty());
}

TEST_F(Session, FailedCloseAnswerLeavesTheLinkOpenedAgain) {
    useRelay();
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));
    // Closed and opened again; the close is refused, the new open granted.
    api->SetHandler([this](const CloudApiRequest& r) {
        if (!r.Field("disconnect").empty()) return CloudApiAnswer{200, "text/plain", "error - 3"};
        return answer(r);
    });
    api->Hold(true);
    s->CloseLink(cloud::ProtoWWW, 1);
    s->OpenLink(cloud::ProtoWWW, 1);
    api->Hold(false);
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_EQ(s->findDeviceById(1)->www_con, 443);
    EXPECT_TRUE(s->Linked(cloud::ProtoWWW, 1));
    EXPECT_TRUE(listening(wwwPort_));
    EXPECT_TRUE(failures.empty());
}

// A status answer computed before a close-and-reopen but read after it speaks of the old
// link: the new one stays open. Status answers for the current link still count.
TEST_F(Session, StatusAnswerOvertakenByAReopenLeavesTheNewLinkOpen) {
    useRelay();
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoKNX, 1));

    testsupport::AnswerGate gate;
    api->SetHandler([&](const CloudApiRequest& r) {
        if (r.Field("status").empty()) return answer(r);
        // The service has seen the close, not yet the new open: nothing is granted.
        CloudApiAnswer a{200, "text/plain", "*\n{}"};
        a.beforeSending = gate.Hold();
        return a;
    });
    const size_t before = api->Requests().size();
    s->CheckStillConnected();
    ASSERT_TRUE(api->WaitForRequests(before + 1));

    s->CloseLink(cloud::ProtoKNX, 1);
    s->OpenLink(cloud::ProtoKNX, 1);
    ASSERT_TRUE(pumpUntil(
        [&] { return s->findDeviceById(1)->knx_con == 3671 && s->httpcalls.size() == 1; }));
    gate.Release();
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
    EXPECT_TRUE(s->Linked(cloud::ProtoKNX, 1));
    EXPECT_TRUE(listening(knxPort_));
    EXPECT_TRUE(failures.empty());

    // The next poll asks about the new link: its verdict holds.
    api->SetHandler([this](const CloudApiRequest& r) { return answer(r); });
    set(status, "{}");
    s->CheckStillConnected();
    ASSERT_TRUE(
        pumpUntil([&] { return s->findDeviceById(1)->knx_con == 0 && s->httpcalls.empty(); }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, LinkFailure::Revoked);
}

// Several sites at once: each device's links listen on a loopback address of its own, the
// first device's on 127.0.0.1 as ever. A device keeps its address for both kinds, after a
// close and in the next run; an address another program holds is passed over.
TEST_F(Session, EachDeviceListensOnAnAddressOfItsOwnAndKeepsIt) {
    useRelay();
    std::map<int, std::string> book;
    s->Addresses = {[&] { return book; }, [&](int id, const std::string& a) { book[id] = a; }};
    logIn("[" + device(1, "S1") + "," + device(2, "S2") + "," + device(3, "S3") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 2));
    ASSERT_TRUE(openSettled(cloud::ProtoKNX, 2));
    EXPECT_EQ(s->findDeviceById(1)->www_con, 443) << "the second site closed the first";
    EXPECT_EQ(s->findDeviceById(1)->address, "127.0.0.1");
    EXPECT_EQ(s->findDeviceById(2)->address, "127.0.0.2");
    EXPECT_TRUE(listening(wwwPort_, "127.0.0.1"));
    EXPECT_TRUE(listening(wwwPort_, "127.0.0.2"));
    EXPECT_TRUE(listening(knxPort_, "127.0.0.2"));
    EXPECT_FALSE(listening(knxPort_, "127.0.0.1"));
    EXPECT_EQ(book, (std::map<int, std::string>{{1, "127.0.0.1"}, {2, "127.0.0.2"}}));

    // Closing one site leaves the other alone; the closed one keeps its address.
    s->CloseLink(cloud::ProtoWWW, 1);
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_FALSE(listening(wwwPort_, "127.0.0.1"));
    EXPECT_TRUE(listening(wwwPort_, "127.0.0.2"));
    EXPECT_EQ(s->findDeviceById(2)->www_con, 443);
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 3));
    EXPECT_EQ(s->findDeviceById(3)->address, "127.0.0.3");
    ASSERT_TRUE(s->Shutdown(5000));

    // The next run: device 2 opens first and still gets its own address. A device new to
    // the book whose first free address another program holds takes the next one.
    book[3] = "0.0.0.0";  // edited by hand: not a loopback address, so not used
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in third{};
    third.sin_family = AF_INET;
    third.sin_port = htons(static_cast<uint16_t>(wwwPort_));
    inet_pton(AF_INET, "127.0.0.3", &third.sin_addr);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&third), sizeof third), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    newSession();
    s->Addresses = {[&] { return book; }, [&](int id, const std::string& a) { book[id] = a; }};
    lists = 0;
    logIn("[" + device(1, "S1") + "," + device(2, "S2") + "," + device(3, "S3") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoKNX, 2));
    EXPECT_EQ(s->findDeviceById(2)->address, "127.0.0.2");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 3));
    EXPECT_EQ(s->findDeviceById(3)->address, "127.0.0.4");
    EXPECT_EQ(book[3], "127.0.0.4");
    EXPECT_TRUE(listening(wwwPort_, "127.0.0.4"));
    ::close(held);
    EXPECT_TRUE(failures.empty());
}

// Requests travel on workers of their own: a close still under way could reach the service
// after the open that follows it and take that open's grant away. A link closed and opened
// again asks for the open only once the close has been answered.
TEST_F(Session, ReopenWaitsForTheCloseAnswerOfTheSameLink) {
    useRelay();
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));

    testsupport::AnswerGate gate;
    api->SetHandler([&](const CloudApiRequest& r) {
        CloudApiAnswer a = answer(r);
        if (!r.Field("disconnect").empty()) a.beforeSending = gate.Hold();
        return a;
    });
    const auto opens = [&] {
        const auto bodies = linkBodies();
        return std::count(bodies.begin(), bodies.end(), "&connect=443&device=1&proto=1");
    };

    s->CloseLink(cloud::ProtoWWW, 1);
    s->OpenLink(cloud::ProtoWWW, 1);
    EXPECT_EQ(s->findDeviceById(1)->www_con, -1);
    cloudtest::pumpFor(300);
    EXPECT_EQ(opens(), 1) << "the open went out before the close was answered";
    gate.Release();
    ASSERT_TRUE(
        pumpUntil([&] { return s->findDeviceById(1)->www_con == 443 && s->httpcalls.empty(); }));
    EXPECT_EQ(opens(), 2);
    const auto bodies = linkBodies();
    EXPECT_EQ(bodies.back(), "&connect=443&device=1&proto=1");
    EXPECT_TRUE(listening(wwwPort_));
    EXPECT_TRUE(failures.empty());
}

// A status poll sent while a link is still opening may reach the service before the open
// does: its "not granted" cannot judge that link, which opens all the same.
TEST_F(Session, StatusPollWhileTheLinkOpensDoesNotJudgeIt) {
    useRelay();
    logIn("[" + device(1, "S1") + "]");
    testsupport::AnswerGate gate;
    api->SetHandler([&](const CloudApiRequest& r) {
        if (!r.Field("status").empty()) return CloudApiAnswer{200, "text/plain", "*\n{}"};
        CloudApiAnswer a = answer(r);
        if (!r.Field("connect").empty()) a.beforeSending = gate.Hold();
        return a;
    });
    s->OpenLink(cloud::ProtoWWW, 1);
    const size_t before = api->Requests().size();
    s->CheckStillConnected();
    ASSERT_TRUE(pumpUntil([&] { return s->httpcalls.size() == 1; }));  // the poll answered
    EXPECT_EQ(s->findDeviceById(1)->www_con, -1);
    EXPECT_TRUE(s->Linked(cloud::ProtoWWW, 1));
    gate.Release();
    ASSERT_TRUE(
        pumpUntil([&] { return s->findDeviceById(1)->www_con == 443 && s->httpcalls.empty(); }));
    EXPECT_GT(api->Requests().size(), before);
    EXPECT_TRUE(failures.empty());
}

// ---- a link's life: its port first, a lost relay connection healed, sleep, round trip ----

// Two copies of the program on one service: the second, whose local port the first holds,
// asks the service nothing. Asking would replace the first copy's grant, and closing what
// it never got would end it.
TEST_F(Session, SecondCopyWithThePortTakenAsksNothingAndSparesTheFirstLink) {
    useRelay();
    // The service keeps one grant per device and relay transport: an open makes it, a
    // close ends it, and the status poll reports the KNX link while its UDP grant lives.
    std::set<std::string> granted;
    std::mutex gm;
    api->SetHandler([&](const CloudApiRequest& r) {
        const std::string key = r.Field("device") + "/" + r.Field("proto");
        {
            std::lock_guard<std::mutex> lock(gm);
            if (!r.Field("connect").empty()) granted.insert(key);
            if (!r.Field("disconnect").empty()) granted.erase(key);
            if (!r.Field("status").empty())
                return CloudApiAnswer{
                    200, "text/plain",
                    granted.count(r.Field("device") + "/2") ? "*\n{\"knx\":1}" : "*\n{}"};
        }
        return answer(r);
    });
    // Copies of the program share the settings, and so the devices' addresses.
    std::map<int, std::string> book;
    cloud::AddressBook shared{[&] { return book; },
                              [&](int id, const std::string& a) { book[id] = a; }};
    s->Addresses = shared;
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    const size_t entries = RemoteConnections()->connectionCount();
    const size_t linkRequests = linkBodies().size();

    TCloudSession second;
    second.Addresses = shared;
    second.SetApiHost(api->HostSetting());
    std::vector<Failure> secondFailures;
    second.OnLinkFailed = [&](int devid, int proto, LinkFailure cause, const std::string& d) {
        secondFailures.push_back({devid, proto, cause, d});
    };
    second.LogIn("jan", "pw");
    ASSERT_TRUE(second.WaitIdle(5000));
    second.OpenLink(cloud::ProtoKNX, 1);
    ASSERT_TRUE(second.WaitIdle(5000));
    ASSERT_EQ(secondFailures.size(), 1u);
    EXPECT_EQ(secondFailures[0].cause, LinkFailure::PortInUse) << secondFailures[0].detail;
    EXPECT_EQ(second.findDeviceById(1)->knx_con, 0);
    EXPECT_TRUE(second.linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_EQ(linkBodies().size(), linkRequests) << "the copy without the port asked the service";
    EXPECT_EQ(RemoteConnections()->connectionCount(), entries);  // nothing of it stays

    // The first copy's link survives the next poll.
    s->CheckStillConnected();
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
    EXPECT_TRUE(listening(knxPort_));
    EXPECT_TRUE(failures.empty());
}

namespace {
// A local KNX tool: one UDP socket whose address stays the same for the whole test.
struct KnxPeer {
    rztest::LoopbackUdp udp;
    std::vector<std::string> got;
    void drain() {
        std::string d;
        while (udp.recv(d, 0)) got.push_back(d);
    }
    bool has(const std::string& d) const {
        return std::find(got.begin(), got.end(), d) != got.end();
    }
};
}  // namespace

TEST_F(Session, LostRelayConnectionHealsAndTheLocalPeerKeepsItsAddress) {
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // per relay connection; "" none
        std::function<void(rztest::RelayServerFixture&)> lose;
        size_t udpOpens;  // open requests of the KNX link's UDP relay in all
    };
    const Case cases[] = {
        {"relay closes", {}, [](rztest::RelayServerFixture& r) { r.close(0); }, 1},
        {"relay resets mid-stream", {}, [](rztest::RelayServerFixture& r) { r.reset(0); }, 1},
        // The grant we have is tried first; the relay's no asks the service for a new one.
        {"relay refuses once, then accepts",
         {"V1CCR200", "V1CCR403"},
         [](rztest::RelayServerFixture& r) { r.close(0); },
         2},
        {"relay accepts, then never answers",
         {"V1CCR200", ""},
         [](rztest::RelayServerFixture& r) { r.close(0); },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        TRelayLimits limits;
        limits.verdictMs = 300;
        SetRelayLimitsForTests(limits);
        rztest::RelayServerFixture::Options o;
        o.mode = Mode::Echo;
        o.replies = c.replies;
        useRelay(o);
        s->Heal = cloud::HealLimits{20, 200, 600000, 0.2};
        std::vector<std::string> lost;
        int recovered = 0, recoveredRtt = -2;
        bool openWhileHealing = false;
        int maxTry = 0;
        s->OnLinkLost = [&](int, int, const std::string& why) { lost.push_back(why); };
        s->OnLinkRecovered = [&](int, int, int rtt) {
            ++recovered;
            recoveredRtt = rtt;
        };
        s->OnDeviceChanged = [&](int devid) {
            if (const TZEMDevice* d = s->findDeviceById(devid)) {
                openWhileHealing = openWhileHealing || (d->knx_heal > 0 && d->knx_con > 0);
                maxTry = std::max(maxTry, d->knx_heal);
            }
        };
        logIn("[" + device(1, "S1") + "]");
        ASSERT_TRUE(openAccepted());

        KnxPeer peer;
        peer.udp.sendTo(static_cast<uint16_t>(knxPort_), "a0");
        ASSERT_TRUE(pumpUntil([&] {
            peer.drain();
            return peer.has("a0");
        }));

        c.lose(*relay);
        // Datagrams keep coming while the link heals.
        int sent = 0;
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (sent < 200)
                    peer.udp.sendTo(static_cast<uint16_t>(knxPort_), "b" + std::to_string(sent++));
                cloudtest::pumpFor(5);
                peer.drain();
                return recovered == 1;
            },
            10000));
        peer.udp.sendTo(static_cast<uint16_t>(knxPort_), "c");
        ASSERT_TRUE(pumpUntil([&] {
            peer.drain();
            return peer.has("c");
        }));

        ASSERT_EQ(lost.size(), 1u);
        EXPECT_FALSE(lost[0].empty());
        EXPECT_GE(maxTry, 1);
        EXPECT_FALSE(openWhileHealing);
        EXPECT_GE(recoveredRtt, 0);
        const TZEMDevice* d = s->findDeviceById(1);
        EXPECT_EQ(d->knx_con, 3671);
        EXPECT_EQ(d->knx_heal, 0);
        EXPECT_TRUE(s->Linked(cloud::ProtoKNX, 1));
        EXPECT_TRUE(failures.empty());
        EXPECT_EQ(requestsWith("&connect=3671&device=1&proto=2"), c.udpOpens);
        EXPECT_EQ(requestsWith("&disconnect="), 0u);
        // What came back during the heal came in order and once.
        int last = -1;
        for (const std::string& g : peer.got) {
            if (g[0] != 'b') continue;
            const int n = std::stoi(g.substr(1));
            EXPECT_GT(n, last) << "duplicated or out of order: " << g;
            last = n;
        }
    }
}

// Today's behaviour on request (tarnway --no-reconnect): the lost link ends with its reason.
TEST_F(Session, WithoutReconnectALostRelayConnectionEndsTheLink) {
    useRelay();
    s->AutoReconnect = false;
    int lost = 0;
    s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    relay->close(0);
    ASSERT_TRUE(pumpUntil([&] { return !failures.empty() && s->httpcalls.empty(); }));
    EXPECT_EQ(failures[0].cause, LinkFailure::RelayUnreachable);
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 0);
    EXPECT_TRUE(s->linkedDevs[cloud::ProtoKNX].empty());
    EXPECT_EQ(lost, 0);
    EXPECT_FALSE(listening(knxPort_));
    EXPECT_EQ(requestsWith("&disconnect=3671&device=1&proto=2"), 1u);
}

TEST_F(Session, HealingEndsWhenTheServiceRevokesOrTimeRunsOut) {
    struct Case {
        const char* what;
        int giveUpMs;
        bool revoke;
        LinkFailure cause;
    } cases[] = {
        {"revoked while healing", 600000, true, LinkFailure::Revoked},
        {"not healed in time", 400, false, LinkFailure::RelayUnreachable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        useRelay();
        s->Heal = cloud::HealLimits{20, 100, c.giveUpMs, 0.2};
        int lost = 0;
        s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
        logIn("[" + device(1, "S1") + "]");
        ASSERT_TRUE(openAccepted());
        relay.reset();  // gone for good: every try finds nothing there
        ASSERT_TRUE(pumpUntil([&] { return lost == 1 && s->findDeviceById(1)->knx_heal > 0; }));
        if (c.revoke) {
            set(status, "{}");
            s->CheckStillConnected();
        }
        ASSERT_TRUE(pumpUntil([&] { return !failures.empty() && s->httpcalls.empty(); }, 10000));
        EXPECT_EQ(failures[0].cause, c.cause) << failures[0].detail;
        EXPECT_EQ(s->findDeviceById(1)->knx_con, 0);
        EXPECT_EQ(s->findDeviceById(1)->knx_heal, 0);
        EXPECT_TRUE(s->linkedDevs[cloud::ProtoKNX].empty());
        EXPECT_FALSE(listening(knxPort_));
        EXPECT_EQ(requestsWith("&disconnect=3671&device=1&proto=2"), 1u);
    }
}

TEST_F(Session, FiftyHealsLeaveNoThreadOrDescriptorBehind) {
    useRelay();
    s->Heal = cloud::HealLimits{5, 20, 600000, 0.2, 20};
    int recovered = 0;
    s->OnLinkRecovered = [&](int, int, int) { ++recovered; };
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    int fds = 0, threads = 0;
    for (int i = 0; i < 50; ++i) {
        relay->close(static_cast<size_t>(i));
        ASSERT_TRUE(pumpUntil([&] { return recovered == i + 1; })) << "heal " << i;
        if (i == 1) {
            cloudtest::pumpFor(100);
            fds = rztest::openFdCount();
            threads = rztest::threadCount();
        }
    }
    EXPECT_TRUE(pumpUntil([&] {
        return rztest::openFdCount() <= fds && rztest::threadCount() <= threads;
    })) << rztest::openFdCount()
        << " descriptors (" << fds << "), " << rztest::threadCount() << " threads (" << threads
        << ")";
    EXPECT_LE(RemoteConnections()->connectionCount(),
              4u);  // two listeners, a link and its predecessor
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
}

// After a sleep the relay connections may be dead without a word: the links are checked
// at once instead of at the next poll or keep-alive.
TEST_F(Session, ResumeIsNoticedAndTheLinksAreCheckedAtOnce) {
    useRelay();
    s->ChangePollGapMs = 0;  // the cases follow each other at once
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    using std::chrono::seconds;
    struct Case {
        const char* what;
        seconds steady, wall;
        bool checks;
    } cases[] = {
        {"on time", seconds(5), seconds(5), false},
        {"wall clock ran ahead (suspended)", seconds(5), seconds(300), true},
        {"step came far too late", seconds(60), seconds(60), true},
    };
    auto t = std::chrono::steady_clock::now();
    auto w = std::chrono::system_clock::now();
    s->ClockTick(t, w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t polls = requestsWith("&status=1&device=1");
        s->ClockTick(t += c.steady, w += c.wall);
        ASSERT_TRUE(s->WaitIdle(5000));
        EXPECT_EQ(requestsWith("&status=1&device=1") > polls, c.checks);
    }
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
}

TEST_F(Session, RelayRoundTripIsMeasuredAtTheVerdict) {
    for (int delay : {0, 600}) {
        SCOPED_TRACE(delay);
        TearDown();
        SetUp();
        rztest::RelayServerFixture::Options o;
        o.mode = Mode::Echo;
        o.replyDelayMs = delay;
        useRelay(o);
        logIn("[" + device(1, "S1") + "]");
        ASSERT_TRUE(openAccepted());
        ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->knx_rtt >= 0; }));
        const int rtt = s->findDeviceById(1)->knx_rtt;
        EXPECT_GE(rtt, delay);
        EXPECT_EQ(rtt > cloud::kSlowRelayMs, delay > cloud::kSlowRelayMs) << rtt;
    }
}

// A device whose id is 0 or below counts as no registration: moving its link to another
// device must still close it, or its listener would keep the port.
TEST_F(Session, MovingALinkAwayFromADeviceWithIdBelowOneClosesItsListener) {
    useRelay();
    logIn("[" + device(-3, "S3") + "," + device(1, "S1") + "]");
    if (!s->findDeviceById(-3)) GTEST_SKIP() << "devices with such ids are not listed";
    // The relay twin reads a token as long as device 1's.
    set(openAnswer, "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                        ",\"token\":\"tok1p1\"}");
    ASSERT_TRUE(openSettled(cloud::ProtoKNX, -3));
    ASSERT_TRUE(openAccepted());
    EXPECT_EQ(s->findDeviceById(-3)->knx_con, 0);
    EXPECT_TRUE(failures.empty()) << cloud::linkFailureName(failures[0].cause);
    EXPECT_EQ(requestsWith("&disconnect=3671&device=-3&proto=2"), 1u);
}

// A network that came back (an interface or address the system reports, or a resume) is
// worth a try at once: the healing link does not sit out its back-off.
TEST_F(Session, NetworkChangeTriesAHealingLinkAtOnce) {
    useRelay();
    s->Heal = cloud::HealLimits{60000, 60000, 600000, 0.0, 100};
    int lost = 0, recovered = 0;
    s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
    s->OnLinkRecovered = [&](int, int, int) { ++recovered; };
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    relay->close(0);
    ASSERT_TRUE(pumpUntil([&] { return lost == 1; }));
    cloudtest::pumpFor(200);
    EXPECT_EQ(recovered, 0);  // a minute to wait
    const size_t polls = requestsWith("&status=1&device=1");
    s->NetworkChanged();
    ASSERT_TRUE(pumpUntil([&] { return recovered == 1; }));
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_GT(requestsWith("&status=1&device=1"), polls);
}

// A WWW link needs nothing per connection, but a browser connection the relay refuses
// makes it fetch a new grant, under which the next connection passes.
TEST_F(Session, RefusedBrowserConnectionFetchesANewGrantForTheNextOne) {
    useRelay();
    s->Heal = cloud::HealLimits{20, 200, 600000, 0.2, 100};
    int lost = 0, recovered = 0;
    s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
    s->OnLinkRecovered = [&](int, int, int) { ++recovered; };
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));
    auto fetch = [&] {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
        rztest::sendAll(fd, "GET /");
        std::string got;
        pumpUntil([&] {
            got += rztest::recvExact(fd, 5 - got.size(), 0);
            return got.size() == 5;
        });
        ::close(fd);
        return got;
    };
    ASSERT_EQ(fetch(), "GET /");
    relay->setReply("V1CCR403");
    const int fd = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pumpUntil([&] { return lost == 1; }));
    ::close(fd);
    EXPECT_EQ(s->findDeviceById(1)->www_con, -1);  // never shown open while it cannot pass
    relay->setReply("V1CCR200");
    ASSERT_TRUE(pumpUntil([&] { return recovered == 1 && s->httpcalls.empty(); }));
    EXPECT_EQ(s->findDeviceById(1)->www_con, 443);
    EXPECT_EQ(requestsWith("&connect=443&device=1&proto=1"), 2u);
    EXPECT_EQ(fetch(), "GET /");
    EXPECT_TRUE(failures.empty());
}

// A relay that says yes and then drops the connection, every time: the yes is no recovery.
// The back-off must grow across the drops and the link be given up in time, as for a relay
// that refuses outright; nothing may say "recovered".
TEST_F(Session, RelayThatDropsEveryLinkAfterItsYesBacksOffAndIsGivenUp) {
    struct Case {
        const char* what;
        int proto;
        LinkFailure cause;
    } cases[] = {
        {"KNX: every relay connection closed right after the verdict", cloud::ProtoKNX,
         LinkFailure::RelayUnreachable},
        {"WWW: every browser connection after the first refused", cloud::ProtoWWW,
         LinkFailure::RelayRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        TRelayLimits limits;
        limits.verdictMs = 300;  // browsers waiting for a grant are let go after this
        SetRelayLimitsForTests(limits);
        rztest::RelayServerFixture::Options o;
        o.mode = Mode::Echo;
        if (c.proto == cloud::ProtoKNX) o.closeAfterReply = true;
        useRelay(o);
        // Tries at 20, 40, 80, then every 160 ms: about 12 before the 1.5 s are up.
        s->Heal = cloud::HealLimits{20, 160, 1500, 0.2, 5000};
        int lost = 0, recovered = 0, maxTry = 0;
        bool openWhileHealing = false;
        s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
        s->OnLinkRecovered = [&](int, int, int) { ++recovered; };
        s->OnDeviceChanged = [&](int devid) {
            if (const TZEMDevice* d = s->findDeviceById(devid)) {
                const int heal = c.proto == cloud::ProtoKNX ? d->knx_heal : d->www_heal;
                const int con = c.proto == cloud::ProtoKNX ? d->knx_con : d->www_con;
                openWhileHealing = openWhileHealing || (heal > 0 && con > 0);
                maxTry = std::max(maxTry, heal);
            }
        };
        logIn("[" + device(1, "S1") + "]");
        s->OpenLink(c.proto, 1);
        std::vector<int> browsers;
        if (c.proto == cloud::ProtoWWW) {
            ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->www_con == 443; }));
            const int fd = rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_));
            rztest::sendAll(fd, "GET /");
            EXPECT_EQ(rztest::recvExact(fd, 5, 5000), "GET /");
            ::close(fd);
            relay->setReply("V1CCR403");
        }
        // A browser that tries again every 50 ms, as the review's did every second.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (c.proto == cloud::ProtoWWW) {
                    browsers.push_back(rztest::loopbackConnect(static_cast<uint16_t>(wwwPort_)));
                    if (browsers.size() > 4) {
                        ::close(browsers.front());
                        browsers.erase(browsers.begin());
                    }
                }
                cloudtest::pumpFor(50);
                return !failures.empty();
            },
            8000));
        for (int fd : browsers) ::close(fd);
        EXPECT_EQ(failures[0].cause, c.cause) << failures[0].detail;
        EXPECT_EQ(lost, 1);
        EXPECT_EQ(recovered, 0);
        EXPECT_FALSE(openWhileHealing);
        EXPECT_GE(maxTry, 5);
        // One relay connection per try, or per browser that waited for the try's grant
        // (four at most here), and the first, accepted one.
        EXPECT_LE(relay->connections(),
                  c.proto == cloud::ProtoKNX ? static_cast<size_t>(maxTry) + 2
                                             : 5 * static_cast<size_t>(maxTry) + 2);
        const std::string opens = c.proto == cloud::ProtoKNX ? "&connect=3671&device=1&proto=2"
                                                             : "&connect=443&device=1&proto=1";
        EXPECT_LE(requestsWith(opens), static_cast<size_t>(maxTry) + 1);
        EXPECT_FALSE(s->Linked(c.proto, 1));
    }
}

// A relay that refuses the KNX link's TCP side while a local tool keeps connecting, ten
// at a time: one new grant at a time, after a growing pause, and the process stays within
// bounds whatever the tool does.
TEST_F(Session, RefusedLocalTcpClientsAskForOneGrantAtATime) {
    TRelayLimits limits;
    limits.verdictMs = 300;
    SetRelayLimitsForTests(limits);
    rztest::RelayServerFixture::Options o;
    o.mode = Mode::Echo;
    o.replies = {"V1CCR200", "V1CCR200"};  // the UDP link and the first TCP client
    o.reply = "V1CCR403";
    useRelay(o);
    s->Heal = cloud::HealLimits{20, 160, 600000, 0.2, 5000};
    logIn("[" + device(1, "S1") + "]");
    ASSERT_TRUE(openAccepted());
    const int first = rztest::loopbackConnect(static_cast<uint16_t>(knxPort_));
    rztest::sendAll(first, "tcp");
    EXPECT_EQ(rztest::recvExact(first, 3, 5000), "tcp");
    cloudtest::pumpFor(100);
    const int fds = rztest::openFdCount(), threads = rztest::threadCount();
    int peakFds = fds, peakThreads = threads;
    size_t maxOut = 0;
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<int> tool;
        for (int i = 0; i < 10; ++i) {
            tool.push_back(rztest::loopbackConnect(static_cast<uint16_t>(knxPort_)));
            rztest::sendAll(tool.back(), "x");
        }
        for (int step = 0; step < 4; ++step) {
            cloudtest::pumpFor(10);
            size_t out = 0;
            for (const THTTPcall* call : s->opencalls)
                if (call->call == cloud::CallKNXtcp) ++out;
            maxOut = std::max(maxOut, out);
            peakFds = std::max(peakFds, rztest::openFdCount());
            peakThreads = std::max(peakThreads, rztest::threadCount());
        }
        for (int fd : tool) ::close(fd);
    }
    ::close(first);
    ASSERT_TRUE(s->WaitIdle(5000));
    const size_t tcpOpens = requestsWith("&connect=3671&device=1&proto=1");
    // 1.5 s of back-off from 20 ms to 160 ms: about a dozen, against 300 connections.
    EXPECT_LE(tcpOpens, 16u);
    EXPECT_LE(maxOut, 1u);
    // The tool's own ten sockets and their far ends count here too.
    EXPECT_LE(peakThreads - threads, 50) << peakThreads << " threads at most, " << threads
                                         << " before";
    EXPECT_LE(peakFds - fds, 100) << peakFds << " descriptors at most, " << fds << " before";
    // The link itself went on over UDP all along.
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
    EXPECT_TRUE(failures.empty());
}

// A network that keeps changing: the reports come every 150 ms (an address flapping
// every 0.5 s, with the poll, its gap and the back-off scaled down 20 times). Status polls
// and heal tries stay within twice those of a quiet network.
TEST_F(Session, FlappingNetworkPollsAndTriesWithinTwiceAQuietOne) {
    struct Figures {
        size_t polls = 0;
        int tries = 0;
    };
    auto run = [&](bool flapping) {
        TearDown();
        SetUp();
        useRelay();
        s->Heal = cloud::HealLimits{50, 200, 600000, 0.2, 5000};
        s->ChangePollGapMs = 500;
        int lost = 0;
        s->OnLinkLost = [&](int, int, const std::string&) { ++lost; };
        logIn("[" + device(1, "S1") + "]");
        EXPECT_TRUE(openAccepted());
        s->StatusCheckTimer->setInterval(500);
        s->StartStatusPoll();
        // The relay refuses from now on: the link heals all through the run, and each try
        // shows as a relay connection.
        relay->setReply("V1CCR403");
        relay->close(0);
        EXPECT_TRUE(pumpUntil([&] { return lost == 1; }));
        const size_t polls = requestsWith("&status=1&device=1");
        const size_t triesBefore = relay->connections();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            if (flapping) s->NetworkChanged();
            cloudtest::pumpFor(150);
        }
        EXPECT_TRUE(s->WaitIdle(5000));
        return Figures{requestsWith("&status=1&device=1") - polls,
                       static_cast<int>(relay->connections() - triesBefore)};
    };
    const Figures quiet = run(false);
    const Figures flapping = run(true);
    RecordProperty("polls_quiet", static_cast<int>(quiet.polls));
    RecordProperty("polls_flapping", static_cast<int>(flapping.polls));
    RecordProperty("tries_quiet", quiet.tries);
    RecordProperty("tries_flapping", flapping.tries);
    EXPECT_GE(quiet.polls, 4u);
    EXPECT_LE(flapping.polls, 2 * quiet.polls);
    EXPECT_GE(quiet.tries, 5);
    EXPECT_LE(flapping.tries, 2 * quiet.tries);
}

// A device new to the computer does not take an address on which another program holds
// the other kind's port: two devices on one address would share a browser origin.
TEST_F(Session, NewDeviceAvoidsAnAddressWhereAnotherProgramHoldsEitherPort) {
    struct Case {
        const char* what;
        int proto;
        bool heldUdp;  // the other program's socket: UDP 3671, or TCP 443
    } cases[] = {
        {"KNX link, a web server on 127.0.0.1:443", cloud::ProtoKNX, false},
        {"WWW link, a KNX gateway on 127.0.0.1:3671 (UDP)", cloud::ProtoWWW, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        useRelay();
        std::map<int, std::string> book;
        s->Addresses.load = [&] { return book; };
        s->Addresses.store = [&](int devid, const std::string& a) { book[devid] = a; };
        const int held = rztest::holdLoopbackPort(
            static_cast<uint16_t>(c.heldUdp ? knxPort_ : wwwPort_), c.heldUdp);
        ASSERT_GE(held, 0);
        logIn("[" + device(1, "S1") + "]");
        s->OpenLink(c.proto, 1);
        ASSERT_TRUE(pumpUntil([&] { return !s->findDeviceById(1)->address.empty(); }));
        EXPECT_EQ(s->findDeviceById(1)->address, "127.0.0.2");
        EXPECT_EQ(book[1], "127.0.0.2");
        ASSERT_TRUE(s->WaitIdle(5000));
        ::close(held);
    }
}

// A resolver that never answers: the relay link fails at the connect's deadline and says
// so, instead of keeping the user waiting without a word; the lookups under way stay few
// however many links wait for one.
TEST_F(Session, RelayHostNameThatIsNeverResolvedFailsInTime) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int lookups = 0;
    };
    auto gate = std::make_shared<Gate>();  // outlives the test in the lookups' threads
    SetHostResolverForTests([gate](const std::string& host) -> std::string {
        std::unique_lock<std::mutex> lk(gate->m);
        ++gate->lookups;
        gate->cv.wait(lk, [&] { return gate->open; });
        throw std::runtime_error("cannot resolve " + host);
    });
    set(openAnswer, "*\n{\"host\":\"relay.invalid\",\"port\":4000,\"token\":\"tok1p1\"}");
    std::string devices;
    for (int id = 1; id <= 12; ++id)
        devices += (id > 1 ? "," : "") + device(id, "S" + std::to_string(id));
    logIn("[" + devices + "]");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        failures.clear();
        for (int id = 1; id <= 12; ++id) s->OpenLink(cloud::ProtoKNX, id);
        ASSERT_TRUE(pumpUntil([&] { return failures.size() == 12; }, 8000));
        for (const Failure& f : failures) {
            EXPECT_EQ(f.cause, LinkFailure::RelayUnreachable);
            EXPECT_EQ(f.detail, "relay host name not resolved in time");
        }
        ASSERT_TRUE(s->WaitIdle(5000));
    }
    {
        // Each lookup that hangs holds a thread: they are few, and the second round, with
        // the first round's still hanging, adds none.
        std::lock_guard<std::mutex> lk(gate->m);
        EXPECT_LE(gate->lookups, 8);
    }
    {
        std::lock_guard<std::mutex> lk(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    cloudtest::pumpFor(100);
    SetHostResolverForTests(nullptr);
}

// The program that holds a port, read from a failed bind's text for the row's tooltip.
TEST(PortHolder, ReadFromTheBindFailure) {
    struct Case {
        const char* detail;
        const char* name;  // nullptr: none
        long pid;
    } cases[] = {
        {"bind 127.0.0.1:3671: Address already in use; held by python3 (process 28189)", "python3",
         28189},
        // Windows adds what the system process is.
        {"bind 127.0.0.1:443: access denied; held by System (process 4): HTTP.sys, serving IIS",
         "System", 4},
        {"bind 127.0.0.1:443: in use; held by my (odd) tool (process 7)", "my (odd) tool", 7},
        // A system text that mentions "held by" comes first; the lookup's part is the last.
        {"bind: held by x (process 1); held by nginx (process 812)", "nginx", 812},
        {"bind 127.0.0.1:3671: Address already in use; held by a program (process 9)", nullptr, 0},
        {"bind 127.0.0.1:3671: Address already in use; held by a program of user id 1000", nullptr,
         0},
        {"bind 127.0.0.1:3671: Address already in use", nullptr, 0},
        {"held by python3 (process )", nullptr, 0},
        {"held by python3 (process 12", nullptr, 0},
        {"held by  (process 12)", nullptr, 0},
        {"held by python3 (process 123456789012345)", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto h = cloud::portHolderOf(c.detail);
        ASSERT_EQ(h.has_value(), c.name != nullptr);
        if (!h) continue;
        EXPECT_EQ(h->name, c.name);
        EXPECT_EQ(h->pid, c.pid);
    }
}
