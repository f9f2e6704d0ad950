// A link serves only local programs of the user who runs it: every account on the
// computer can reach the loopback address. A client of another account (uid 65534, forked
// from the test, which runs as root) gets nothing through a KNX link over UDP or TCP, nor
// a WWW link, and the relay sees nothing of it; the test's own user is served as before.
// Linux, as root (elsewhere skipped).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "RelayHarness.h"
#include "relay/RelayWire.h"
#include "tests/support/OtherAccount.h"

namespace {

// Exit codes of the other user's clients.
constexpr int kGotNothing = 0;  // refused: nothing came back
constexpr int kGotAnswer = 1;
constexpr int kSetupFailed = 2;

// Sends a datagram from port (0: any) and waits 600 ms for anything to come back.
int udpClient(uint16_t target, uint16_t from, int readyFd, int goFd, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = rztest::loopbackAddress(from);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kSetupFailed;
    (void)!::write(readyFd, "r", 1);
    if (goFd >= 0) {  // holds the port until told, sending nothing
        char b;
        (void)!::read(goFd, &b, 1);
        return kGotNothing;
    }
    sockaddr_in to = rztest::loopbackAddress(target);
    for (int i = 0; i < 3; ++i)
        ::sendto(fd, "other", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return rztest::waitReadable(fd, 600) == 1 ? kGotAnswer : kGotNothing;
}

// Connects, writes, and sees whether anything but the end comes back within 2 s.
int tcpClient(uint16_t target, int readyFd) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = rztest::loopbackAddress(target);
    (void)!::write(readyFd, "r", 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return kGotNothing;
    ::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    if (rztest::waitReadable(fd, 2000) != 1) return kSetupFailed;  // neither closed nor served
    char b[64];
    return ::recv(fd, b, sizeof b, 0) > 0 ? kGotAnswer : kGotNothing;
}

class RelayOtherUserTest : public RelayHarness {
  public:
    using RelayHarness::settleUntil;

  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
        RelayHarness::SetUp();
        SetLogSink([this](const std::string& line) {
            if (line.find("refused a local program") != std::string::npos) {
                std::lock_guard<std::mutex> g(m_);
                refusals_.push_back(line);
            }
        });
    }
    void TearDown() override {
        SetAllowOtherUsers(false);
        if (::geteuid() == 0) RelayHarness::TearDown();
    }
    std::vector<std::string> refusals() {
        std::lock_guard<std::mutex> g(m_);
        return refusals_;
    }
    std::vector<std::string> refusals_;
};

// A child process of another account; its exit code is the script's result.
class OtherUser {
  public:
    /// script runs in the child as rztest::kOtherUid; it writes to readyFd once set up.
    explicit OtherUser(const std::function<int(int readyFd, int goFd)>& script) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = rztest::forkAsOtherUser([&] {
            ::close(ready[0]);
            ::close(go[1]);
            return script(ready[1], go[0]);
        });
        ::close(ready[1]);
        ::close(go[0]);
        ready_ = ready[0];
        go_ = go[1];
    }
    ~OtherUser() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0) ::close(ready_);
        if (go_ >= 0) ::close(go_);
    }
    bool started() const { return pid_ > 0; }
    /// Waits (serving hand-offs) until the child has set up.
    bool ready() {
        return RelayOtherUserTest::settleUntil([this] { return rztest::waitReadable(ready_, 0) == 1; }, 5000);
    }
    void go() { (void)!::write(go_, "g", 1); }
    /// Waits (serving hand-offs) for the child's end; its exit code, or -1.
    int result(int ms = 8000) {
        int status = 0;
        RelayOtherUserTest::settleUntil([&] { return exited_ = ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!exited_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int ready_ = -1, go_ = -1;
    bool exited_ = false;
};

TEST_F(RelayOtherUserTest, AnotherUsersDatagramsNeverReachTheRelayNorGetAnAnswer) {
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(60, 1, relay.port());
    ASSERT_TRUE(waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());

    for (int round = 0; round < 2; ++round) {  // a second program of theirs: said once only
        OtherUser other([port](int r, int) { return udpClient(port, 0, r, -1, false); });
        ASSERT_TRUE(other.started());
        EXPECT_EQ(other.result(), kGotNothing);
    }
    EXPECT_EQ(relay.record(0).receivedCount, 0u) << "a frame of another user reached the relay";
    ASSERT_TRUE(settleUntil([&] { return count(3) >= 1; }));
    EXPECT_EQ(events().back().sender, listener);
    EXPECT_EQ(listener->refusedAccount(), "nobody");
    // One line per program (two programs), not one per datagram (six).
    EXPECT_EQ(refusals().size(), 2u);
    if (!refusals().empty()) {
        EXPECT_NE(refusals()[0].find("of another user (nobody)"), std::string::npos) << refusals()[0];
    }

    // The link's own user is served as before.
    LoopbackUdp own;
    own.sendTo(port, "mine");
    std::string back;
    EXPECT_TRUE(settleUntil([&] { return own.recv(back, 0); }));
    EXPECT_EQ(back, "mine");
    EXPECT_EQ(relay.record(0).received, relaywire::BuildFrame("mine"));
    RemoteConnections()->DisConnect(60, 1, true);
    RemoteConnections()->DisConnect(60, 1, false);
}

TEST_F(RelayOtherUserTest, AnotherUsersConnectionIsClosedBeforeTheRelayHearsOfIt) {
    for (int proto : {1, 2}) {  // KNX over TCP, WWW
        SCOPED_TRACE(proto == 1 ? "KNX over TCP" : "WWW");
        events_.clear();
        RelayServerFixture relay(relayOpts(Mode::Echo));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(61, proto, relay.port());
        const uint16_t port = static_cast<uint16_t>(listener->boundPort());
        OtherUser other([port](int r, int) { return tcpClient(port, r); });
        ASSERT_TRUE(other.started());
        EXPECT_EQ(other.result(), kGotNothing);
        EXPECT_EQ(relay.connections(), 0u) << "the relay saw a handshake for another user";
        EXPECT_TRUE(settleUntil([&] { return count(3) == 1; }));
        EXPECT_EQ(count(1), 0);

        const int own = connectClient(listener);
        rztest::sendAll(own, "mine");
        EXPECT_EQ(recvServing(own, 4), "mine");
        EXPECT_EQ(relay.connections(), 1u);
        ::close(own);
        RemoteConnections()->DisConnect(61, proto, true);
    }
}

// Two accounts that both set SO_REUSEADDR can bind the same 127.0.0.1 port. A datagram
// from that port may be either one's: refused.
TEST_F(RelayOtherUserTest, ASenderPortSharedWithAnotherUserIsRefused) {
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(62, 1, relay.port());
    ASSERT_TRUE(waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());

    const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(own, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = rztest::loopbackAddress(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(own, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t shared = ntohs(a.sin_port);
    sockaddr_in to = rztest::loopbackAddress(port);
    {
        OtherUser other([shared](int r, int g) { return udpClient(0, shared, r, g, true); });
        ASSERT_TRUE(other.ready());
        ::sendto(own, "shared", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        EXPECT_FALSE(settleUntil([&] { return count(3) >= 1; }, 800) && relay.record(0).receivedCount > 0);
        EXPECT_EQ(relay.record(0).receivedCount, 0u) << "a datagram from a shared port reached the relay";
        other.go();
        EXPECT_EQ(other.result(), kGotNothing);
    }
    // Once the other account has let the port go, the same socket is ours alone: its
    // datagrams pass again (the port's sockets are looked up anew at least every 100 ms).
    EXPECT_TRUE(settleUntil([&] {
        ::sendto(own, "alone", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return relay.record(0).receivedCount > 0;
    }, 3000, 50));
    ::close(own);
    RemoteConnections()->DisConnect(62, 1, true);
    RemoteConnections()->DisConnect(62, 1, false);
}

// allowotherusers: a site that wants another account through (a visualisation server
// under a service account) gets it.
TEST_F(RelayOtherUserTest, AllowingOtherUsersLetsThemThrough) {
    SetAllowOtherUsers(true);
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(63, 1, relay.port());
    ASSERT_TRUE(waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    OtherUser other([port](int r, int) { return udpClient(port, 0, r, -1, false); });
    EXPECT_EQ(other.result(), kGotAnswer);
    EXPECT_GT(relay.record(0).receivedCount, 0u);
    EXPECT_EQ(count(3), 0);
    RemoteConnections()->DisConnect(63, 1, true);
    RemoteConnections()->DisConnect(63, 1, false);
}

}  // namespace
