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
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/support/CloudApiServer.h"
#include "tests/cloud/QtTestMain.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RelayServerFixture.h"

using cloud::LinkFailure;
using cloud::TCloudSession;
using testsupport::CloudApiAnswer;
using testsupport::CloudApiRequest;
using testsupport::CloudApiServer;

namespace {

const char* const kList = "/hc2/getZEMDeviceList.php?v=2";
const char* const kLink = "/hc2/ZEMv2.php";

using cloudtest::pumpUntil;

std::string device(int id, const std::string& sn, int supports = 2, int connected = 1) {
    return R"({"name":"Device )" + std::to_string(id) + R"(","sn":")" + sn + R"(","id":)" +
           std::to_string(id) + R"(,"supports":)" + std::to_string(supports) +
           R"(,"connected":)" + std::to_string(connected) + R"(,"devtype":0})";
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
        api = std::make_unique<CloudApiServer>(cloudtest::Env().leaf.cert,
                                               cloudtest::Env().leaf.key,
                                               [this](const CloudApiRequest& r) { return answer(r); });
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
            const bool open = d && (proto == cloud::ProtoKNX ? d->knx_con == 3671 : d->www_con == 443);
            return open && s->httpcalls.empty();
        });
    }

    bool listening(int port) {
        const int fd = rztest::loopbackConnect(static_cast<uint16_t>(port));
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
        {"device list", {200, "text/plain", "[" + device(4, "S4") + "," + device(2, "S2") + "]"},
         1, 0, 0, 2},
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
            EXPECT_NE(std::find(memo.begin(), memo.end(), " Device 4 4 S4"), memo.end());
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
    EXPECT_EQ(s->connectedKNXdev, 1);
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->knx_con == 3671 && s->httpcalls.empty(); }));
    EXPECT_NE(std::find(changed.begin(), changed.end(), 1), changed.end());
    EXPECT_TRUE(listening(knxPort_));

    set(status, R"({"https":1})");
    s->CheckStillConnected();
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->knx_con == 0 && s->httpcalls.empty(); }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].devid, 1);
    EXPECT_EQ(failures[0].proto, cloud::ProtoKNX);
    EXPECT_EQ(failures[0].cause, LinkFailure::Revoked);
    EXPECT_EQ(s->connectedKNXdev, 0);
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
        {"local port held", cloud::ProtoWWW, [&] { held = rztest::holdLoopbackPort(static_cast<uint16_t>(wwwPort_), false); },
         {LinkFailure::PortInUse}},
        // The relay connection of the KNX link's UDP listener opens at once.
        {"nothing at the relay port", cloud::ProtoKNX,
         [&] {
             std::lock_guard<std::mutex> lock(m);
             relayPort = rztest::freeLoopbackPort();
         },
         {LinkFailure::RelayUnreachable, LinkFailure::RelayRefused}},
        {"relay refuses", cloud::ProtoKNX, [&] { useRelay("V1CCR403"); },
         {LinkFailure::RelayRefused}},
        {"relay refuses a browser's connection", cloud::ProtoWWW,
         [&] { useRelay("V1CCR403"); }, {LinkFailure::RelayRefused}, true},
        {"failure answer", cloud::ProtoWWW, [&] { set(openAnswer, "no relay - 12"); },
         {LinkFailure::ServiceRefused}},
        {"answer without a token", cloud::ProtoWWW,
         [&] { set(openAnswer, R"(*
{"host":"127.0.0.1","port":9})"); },
         {LinkFailure::AnswerUnreadable}},
        {"exchange fails", cloud::ProtoWWW,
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
                       (c.proto == cloud::ProtoKNX ? s->connectedKNXdev : s->connectedWWWdev) == 0 &&
                       s->httpcalls.empty();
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
    ASSERT_TRUE(listening(wwwPort_));

    EXPECT_TRUE(s->Shutdown(5000));
    EXPECT_FALSE(s->StatusCheckTimer->isActive());
    EXPECT_EQ(s->connectedKNXdev, 0);
    EXPECT_EQ(s->connectedWWWdev, 0);
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 0);
    EXPECT_EQ(s->findDeviceById(2)->www_con, 0);
    EXPECT_FALSE(listening(knxPort_));
    EXPECT_FALSE(listening(wwwPort_));
    const auto bodies = linkBodies();
    for (const char* close : {"&disconnect=3671&device=1&proto=2",
                              "&disconnect=3671&device=1&proto=1", "&disconnect=443&device=2&proto=1"})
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
    EXPECT_EQ(s->connectedWWWdev, 1);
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
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->knx_con == 3671 && s->httpcalls.size() == 1; }));
    gate.Release();
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_EQ(s->findDeviceById(1)->knx_con, 3671);
    EXPECT_EQ(s->connectedKNXdev, 1);
    EXPECT_TRUE(listening(knxPort_));
    EXPECT_TRUE(failures.empty());

    // The next poll asks about the new link: its verdict holds.
    api->SetHandler([this](const CloudApiRequest& r) { return answer(r); });
    set(status, "{}");
    s->CheckStillConnected();
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->knx_con == 0 && s->httpcalls.empty(); }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, LinkFailure::Revoked);
}

// Moving a link to another device closes the old one at once and asks for the new one a
// moment later from the event loop, not from inside the call: the window is never held.
// A close or another move in that moment leaves one open at most.
TEST_F(Session, LinkMovedToAnotherDeviceIsAskedForFromTheEventLoop) {
    useRelay();
    logIn("[" + device(1, "S1") + "," + device(2, "S2") + "," + device(3, "S3") + "]");
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));

    s->OpenLink(cloud::ProtoWWW, 2);
    EXPECT_TRUE(s->opencalls.empty()) << "the open request went out inside the call";
    EXPECT_EQ(s->findDeviceById(1)->www_con, 0);
    EXPECT_EQ(s->findDeviceById(2)->www_con, -1);
    EXPECT_EQ(s->connectedWWWdev, 2);
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(2)->www_con == 443 && s->httpcalls.empty(); }));

    auto opensOf = [&](int devid) {
        const auto bodies = linkBodies();
        return std::count(bodies.begin(), bodies.end(),
                          "&connect=443&device=" + std::to_string(devid) + "&proto=1");
    };
    // Moved to 3 and, before its request went out, back to 1 and then closed: nothing opens.
    s->OpenLink(cloud::ProtoWWW, 3);
    s->OpenLink(cloud::ProtoWWW, 1);
    s->CloseLink(cloud::ProtoWWW, 1);
    cloudtest::pumpFor(800);  // past the pause
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_EQ(opensOf(3), 0);
    EXPECT_EQ(opensOf(1), 1);  // the first open only
    EXPECT_EQ(s->connectedWWWdev, 0);
    EXPECT_FALSE(listening(wwwPort_));

    // Moved twice in the moment: only the last device is asked for, and it opens.
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 2));
    s->OpenLink(cloud::ProtoWWW, 3);
    ASSERT_TRUE(openSettled(cloud::ProtoWWW, 1));
    EXPECT_EQ(opensOf(3), 0);
    EXPECT_EQ(opensOf(1), 2);
    EXPECT_EQ(s->findDeviceById(3)->www_con, 0);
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
        if (!r.Field("disconnect").empty())
            a.beforeSending = gate.Hold();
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
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->www_con == 443 && s->httpcalls.empty(); }));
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
        if (!r.Field("connect").empty())
            a.beforeSending = gate.Hold();
        return a;
    });
    s->OpenLink(cloud::ProtoWWW, 1);
    const size_t before = api->Requests().size();
    s->CheckStillConnected();
    ASSERT_TRUE(pumpUntil([&] { return s->httpcalls.size() == 1; }));  // the poll answered
    EXPECT_EQ(s->findDeviceById(1)->www_con, -1);
    EXPECT_EQ(s->connectedWWWdev, 1);
    gate.Release();
    ASSERT_TRUE(pumpUntil([&] { return s->findDeviceById(1)->www_con == 443 && s->httpcalls.empty(); }));
    EXPECT_GT(api->Requests().size(), before);
    EXPECT_TRUE(failures.empty());
}
