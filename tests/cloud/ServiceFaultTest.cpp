// The session against a cloud API that answers slowly, wrongly or not at all: polls that
// never pile up, hostile answers with a defined outcome, and log-in failures told apart.
#include <dirent.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "http/HTTPcallThread.h"
#include "relay/RemoteConnector.h"
#include "tests/cloud/QtTestMain.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCA.h"

using cloud::LinkFailure;
using cloud::LoginFailure;
using cloud::TCloudSession;
using cloudtest::pumpFor;
using cloudtest::pumpUntil;
using testsupport::CloudApiAnswer;
using testsupport::CloudApiRequest;
using testsupport::CloudApiServer;
using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

namespace {

std::string device(int id, const std::string& sn) {
    return R"({"name":"Device )" + std::to_string(id) + R"(","sn":")" + sn + R"(","id":)" +
           std::to_string(id) + R"(,"supports":2,"connected":1,"devtype":0})";
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::string httpAnswer(const std::string& contentType, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Recorder {
    int lists = 0, refused = 0, loginFailures = 0;
    std::vector<LinkFailure> failures;
    std::vector<std::string> memo;

    void Attach(TCloudSession& s) {
        s.OnListLoaded = [this] { ++lists; };
        s.OnLoginRefused = [this] { ++refused; };
        s.OnLoginFailed = [this](int, int) { ++loginFailures; };
        s.OnLinkFailed = [this](int, int, LinkFailure cause, const std::string&) {
            failures.push_back(cause);
        };
        s.OnMemo = [this](const std::string& line) { memo.push_back(line); };
    }
    bool MemoHas(const std::string& part) const {
        return std::any_of(memo.begin(), memo.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
};

}  // namespace

// A service that trickles its status answers keeps each exchange alive for a long time.
// The poll sends no new request while one is outstanding, and the exchange ends at its own
// deadline, so workers and descriptors stay flat however many poll periods pass.
TEST(ServiceFaults, StatusPollsNeverPileUp) {
    const std::string list = "[" + device(5, "S5") + "]";
    std::vector<ScriptedReply> script;
    ScriptedReply listReply;
    listReply.bytes = httpAnswer("text/plain", list);
    script.push_back(listReply);
    ScriptedReply trickle;
    // Each piece comes well within the read time-out; the whole would take minutes.
    trickle.bytes = httpAnswer("text/plain", "*\n{\"https\":1," + std::string(200000, ' ') + "}");
    trickle.dripBytes = 100;
    trickle.dripDelayMs = 100;
    for (int i = 0; i < 12; ++i) script.push_back(trickle);
    ScriptedServer api(script, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);

    TCloudSession s;
    Recorder r;
    r.Attach(s);
    s.SetApiHost("127.0.0.1:" + std::to_string(api.port()));
    s.StatusExchangeMs = 700;
    s.LogIn("jan", "pw");
    ASSERT_TRUE(pumpUntil([&] { return r.lists == 1 && s.httpcalls.empty(); }));
    // The test ticks by hand, faster than the timer's 10 s, which stays running so that a
    // network change (which checks nothing before the first list) asks as well.
    // The link's state is the session's own; only the poll matters here.
    s.linkedDevs[cloud::ProtoWWW] = {5};
    s.findDeviceById(5)->www_con = 443;

    const int fdsBefore = openDescriptors();
    const auto t0 = std::chrono::steady_clock::now();
    int mostWorkers = 0, mostCalls = 0, mostFds = 0;
    for (int tick = 0; tick < 30; ++tick) {
        // A network that comes and goes asks at once: no more than the timer may.
        if (tick % 2)
            s.NetworkChanged();
        else
            s.StatusCheckTimerTimer();
        mostCalls = std::max(mostCalls, static_cast<int>(s.httpcalls.size()));
        for (int i = 0; i < 10; ++i) {
            pumpFor(10);
            mostWorkers = std::max(mostWorkers, THTTPcallThread::LiveCount());
            mostFds = std::max(mostFds, openDescriptors());
        }
    }
    EXPECT_LE(mostCalls, 1);
    EXPECT_LE(mostWorkers, 1);
    // One exchange's descriptors (its socket and wake pipe, and the server's end of it)
    // at most, besides what was open before; one exchange per tick would be about 100.
    EXPECT_LE(mostFds, fdsBefore + 8);
    // Each trickled exchange ended at its deadline and the next poll went out: one per
    // 700 ms at most, never one per tick.
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const size_t polls = api.Accepted() - 1;
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, static_cast<size_t>(tookMs / 700 + 1)) << tookMs << " ms";
    // A failed poll is no revocation: the link stays.
    EXPECT_TRUE(s.Linked(cloud::ProtoWWW, 5));
    EXPECT_TRUE(r.failures.empty());
    EXPECT_TRUE(r.MemoHas("timed out") || r.MemoHas("in time"));
    s.linkedDevs[cloud::ProtoWWW].clear();
    ASSERT_TRUE(s.WaitIdle(5000));
}

// What the service may answer to an open or a status request, and what must come of it.
class HostileAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        api =
            std::make_unique<CloudApiServer>(cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key,
                                             [this](const CloudApiRequest& req) {
                                                 std::lock_guard<std::mutex> g(m);
                                                 if (req.target == cloud::kListPath)
                                                     return CloudApiAnswer{200, "text/plain", list};
                                                 if (!req.Field("connect").empty()) return open;
                                                 if (!req.Field("status").empty()) return status;
                                                 ++closes;
                                                 return CloudApiAnswer{200, "text/plain", "*\n{}"};
                                             });
        closes = 0;
        s = std::make_unique<TCloudSession>();
        r = Recorder();
        r.Attach(*s);
        s->SetApiHost(api->HostSetting());
    }
    void TearDown() override {
        s.reset();
        api.reset();
    }
    void logIn() {
        s->LogIn("jan", "pw");
        ASSERT_TRUE(s->WaitIdle(5000));
        ASSERT_EQ(r.lists, 1);
        s->StatusCheckTimer->stop();
    }

    std::mutex m;
    std::string list = "[" + device(5, "S5") + "]";
    CloudApiAnswer open, status{200, "text/plain", "*\n{\"https\":1}"};
    int closes = 0;
    std::unique_ptr<CloudApiServer> api;
    std::unique_ptr<TCloudSession> s;
    Recorder r;
};

TEST_F(HostileAnswers, OpenAnswersThatNameNoUsableRelayFailTheOpen) {
    const auto answer = [](const std::string& host, const std::string& port) {
        return CloudApiAnswer{
            200, "text/plain",
            "*\n{\"host\":\"" + host + "\",\"port\":" + port + ",\"token\":\"t\"}"};
    };
    struct Case {
        const char* what;
        CloudApiAnswer open;
    } cases[] = {
        {"port past 65535", answer("127.0.0.1", "106791")},
        {"port 0", answer("127.0.0.1", "0")},
        {"negative port", answer("127.0.0.1", "-1")},
        {"NUL in the host", answer("127.0.0.1\\u0000.evil.test", "1")},
        {"a URL for a host", answer("https://127.0.0.1/", "1")},
        {"host with a port", answer("127.0.0.1:1", "1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        open = c.open;
        logIn();
        s->OpenLink(cloud::ProtoWWW, 5);
        ASSERT_TRUE(s->WaitIdle(5000));
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_EQ(r.failures[0], LinkFailure::AnswerUnreadable);
        // The row shows it closed, nothing is registered, and the service hears of the
        // close of what it granted.
        EXPECT_EQ(s->findDeviceById(5)->www_con, 0);
        EXPECT_TRUE(s->linkedDevs[cloud::ProtoWWW].empty());
        EXPECT_EQ(closes, 1);
    }
}

TEST_F(HostileAnswers, DevicesWithoutAPositiveIdAreNotListed) {
    list = "[" + device(0, "Z0") + "," + device(-4, "N4") + "," + device(5, "S5") + "]";
    logIn();
    ASSERT_EQ(s->devicelist.size(), 1u);
    EXPECT_EQ(s->devicelist[0]->id, 5);
    EXPECT_FALSE(s->LinkAllowed(0));
    EXPECT_FALSE(s->LinkAllowed(-4));
    EXPECT_TRUE(r.MemoHas("device id -4 skipped"));
}

// A status answer that is not text was not read: a failed exchange, like a log-in with
// such an answer, and no link is closed on it. A text answer without the kind still
// revokes, so the poll itself works.
TEST_F(HostileAnswers, StatusAnswerThatIsNotTextClosesNothing) {
    const int www = rztest::freeLoopbackPort(false);
    SetLocalPortMapForTests([www](int p) { return p == 443 ? www : p; });
    CreateRemoteConnections();
    struct Registry {
        ~Registry() {
            DestroyRemoteConnections();
            SetLocalPortMapForTests(nullptr);
        }
    } registry;
    open = {200, "text/plain", "*\n{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"t\"}"};
    logIn();
    TZEMDevice* d = s->findDeviceById(5);
    s->OpenLink(cloud::ProtoWWW, 5);
    ASSERT_TRUE(s->WaitIdle(5000));
    ASSERT_EQ(d->www_con, 443);
    status = {200, "application/json", "*\n{}"};
    s->StatusCheckTimerTimer();
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_TRUE(s->Linked(cloud::ProtoWWW, 5));
    EXPECT_EQ(d->www_con, 443);
    EXPECT_TRUE(r.failures.empty());
    EXPECT_TRUE(r.MemoHas("not text"));
    EXPECT_EQ(closes, 0);

    status = {200, "text/plain", "*\n{}"};
    s->StatusCheckTimerTimer();
    ASSERT_TRUE(s->WaitIdle(5000));
    EXPECT_TRUE(s->linkedDevs[cloud::ProtoWWW].empty());
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], LinkFailure::Revoked);
}

// Each way a log-in can fail, against a real peer of that kind, is told apart, with the
// system's or TLS library's own words in one diagnostics line.
TEST(LoginFailures, EachKindAgainstItsTwin) {
    testsupport::TestTempDir dir;
    const auto selfSigned = testsupport::TestCA::SelfSigned(dir.path(), "self");
    ScriptedReply silentReply;
    silentReply.hold = true;
    silentReply.waitForRequest = true;
    ScriptedReply unauthorized;
    unauthorized.bytes = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    ScriptedReply refusedBody;
    refusedBody.bytes = httpAnswer("text/plain", "error - 106");
    ScriptedReply serverError;
    serverError.bytes = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
    // Within the body bound, far past the nesting bound: no list, not an empty account.
    ScriptedReply nested;
    nested.bytes = httpAnswer("text/plain", std::string((16u << 20) - 4096, '['));

    ScriptedServer untrusted({ScriptedReply{}}, selfSigned.cert, selfSigned.key);
    ScriptedServer silent({silentReply}, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    ScriptedServer denied({unauthorized}, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    ScriptedServer refused({refusedBody}, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    ScriptedServer broken({serverError}, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    ScriptedServer deep({nested}, cloudtest::Env().leaf.cert, cloudtest::Env().leaf.key);
    const auto at = [](const ScriptedServer& srv) {
        return "127.0.0.1:" + std::to_string(srv.port());
    };

    struct Case {
        const char* what;
        std::string apihost;
        LoginFailure kind;
        bool refusedEvent;
        std::string words;  // in the diagnostics line
    } cases[] = {
        {"untrusted certificate", at(untrusted), LoginFailure::Untrusted, false, "certificate"},
        {"unknown host", "no-such-host.invalid", LoginFailure::HostUnknown, false,
         "no-such-host.invalid"},
        {"closed port", "127.0.0.1:" + std::to_string(rztest::freeLoopbackPort()),
         LoginFailure::NoAnswer, false, "refused"},
        {"silent server", at(silent), LoginFailure::TimedOut, false, "time"},
        {"HTTP 401", at(denied), LoginFailure::Refused, true, "401"},
        {"refused in the body", at(refused), LoginFailure::Refused, true, "refused"},
        {"HTTP 500", at(broken), LoginFailure::Other, false, "HTTP 500"},
        {"16 MiB of nesting", at(deep), LoginFailure::Other, false, "no device list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCloudSession s;
        Recorder r;
        r.Attach(s);
        s.SetApiHost(c.apihost);
        s.ExchangeMs = 1500;
        s.LogIn("jan", "s3cr3t");
        ASSERT_TRUE(pumpUntil([&] { return r.refused + r.loginFailures > 0; }, 10000));
        EXPECT_EQ(r.refused, c.refusedEvent ? 1 : 0);
        EXPECT_EQ(r.loginFailures, c.refusedEvent ? 0 : 1);
        EXPECT_EQ(s.lastLoginProblem.kind, c.kind);
        // Where nothing answered the port is named too; elsewhere the host is the point.
        const bool noAnswer = c.kind == LoginFailure::NoAnswer || c.kind == LoginFailure::TimedOut;
        EXPECT_EQ(s.lastLoginProblem.host,
                  noAnswer ? c.apihost : c.apihost.substr(0, c.apihost.find(':')));
        const auto lines = std::count_if(r.memo.begin(), r.memo.end(), [](const std::string& l) {
            return l.rfind("log-in failed: ", 0) == 0;
        });
        EXPECT_EQ(lines, 1);
        EXPECT_TRUE(r.MemoHas(c.words)) << (r.memo.empty() ? "" : r.memo.back());
        EXPECT_FALSE(r.MemoHas("s3cr3t"));
        EXPECT_EQ(r.lists, 0);
    }
}
