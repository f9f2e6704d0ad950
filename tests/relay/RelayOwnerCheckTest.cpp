// Whether the listeners can check the user of local programs is found out at the first
// link, with sockets of our own. Where the system cannot tell (Wine names no owner for
// any socket), the diagnostics say so once and the link's own user is still served;
// where it can, nothing is said. Portable: the Windows suites run it under Wine.
#include "RelayHarness.h"
#include "platform/PeerOwner.h"

namespace {

class RelayOwnerCheckTest : public RelayHarness {};

TEST_F(RelayOwnerCheckTest, ASystemThatCannotTellIsFoundAtTheFirstLinkAndSaidOnce) {
    std::mutex m;
    std::vector<std::string> said;
    SetLogSink([&](const std::string& line) {
        if (line.find("cannot be told apart") == std::string::npos) return;
        std::lock_guard<std::mutex> g(m);
        said.push_back(line);
    });
    ResetOwnerCheckForTests();
    const bool tells = platform::peerOwnersKnown(nullptr);
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    for (int devid : {64, 65}) {
        TRemoteConnection* listener = openTcp(devid, 2, relay.port());
        const int own = connectClient(listener);
        rztest::sendAll(own, "mine");
        EXPECT_EQ(recvServing(own, 4), "mine");
        rztest::closeSocket(own);
        RemoteConnections()->DisConnect(devid, 2, true);
    }
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(said.size(), tells ? 0u : 1u);
    EXPECT_EQ(count(3), 0);
}

}  // namespace
