/*
 * Drives a TcpClient over real loopback sockets, with the test playing the remote end. Most tests
 * open a connected pair, send or close on the raw peer socket, and check what the client's reads,
 * writes and notices make of it; the last one needs no peer, as its connects must fail. Two tests
 * add a second thread, one to send in pieces and one to block in a read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Handoff.h"
#include "platform/TcpClient.h"
#include "tests/support/LoopbackPeer.h"

using namespace platform;
using rztest::LoopbackListener;

namespace {

// Owns both ends of one connection. The peer is a raw socket number closed by the destructor
// unless it is -1, so a test that closes it early must set it back to -1 or it would be closed
// twice.
struct Connected {
    LoopbackListener listener;
    TcpClient client;
    int peer = -1;
    Connected() {
        client.Host = "127.0.0.1";
        client.Port = listener.port();
    }
    // Separate from the constructor so that tests can set notices first, and because ASSERT macros
    // need a function returning void. Connect returns before accept is called: the listening
    // socket completes the connection by itself.
    void open() {
        client.Connect();
        peer = listener.accept(2000);
        ASSERT_GE(peer, 0);
    }
    ~Connected() {
        if (peer >= 0) rztest::closeSocket(peer);
    }
};

TEST(TcpClientTest, ConnectedNoticeRunsInsideConnectOnTheCallingThread) {
    Connected c;
    std::thread::id noticeThread;
    int notices = 0;
    c.client.OnConnected = [&] {
        noticeThread = std::this_thread::get_id();
        ++notices;
        c.client.Write("hi", 2);  // the connection is usable from inside the notice
    };
    c.open();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(noticeThread, std::this_thread::get_id());
    EXPECT_TRUE(c.client.Connected());
    EXPECT_EQ(rztest::recvExact(c.peer, 2, 2000), "hi");
}

TEST(TcpClientTest, ReadsAcrossPiecesAndLines) {
    Connected c;
    c.open();
    // Nothing has been sent yet, so running out of time gives false, not an exception.
    EXPECT_FALSE(c.client.WaitForData(20));
    std::thread writer([&] {
        rztest::sendAll(c.peer, "V1C");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rztest::sendAll(c.peer, "CR200tail");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rztest::sendAll(c.peer, "HTTP/1.1 200 OK\r\nX: caf\xC3\xA9\nrest");
    });
    // Spans two sends: "V1C" plus "CR200" make the 8 bytes, and "tail" stays buffered for the next
    // read.
    EXPECT_EQ(c.client.ReadExact(8), "V1CCR200");
    EXPECT_TRUE(c.client.WaitForData(2000));
    EXPECT_EQ(c.client.ReadExact(4), "tail");
    EXPECT_EQ(c.client.ReadLn(), "HTTP/1.1 200 OK");
    // A bare line feed ends a line just as CR LF does. The accented letter is two bytes, C3 A9,
    // and each comes back as one question mark.
    EXPECT_EQ(c.client.ReadLn(), "X: caf??");
    writer.join();
    EXPECT_EQ(c.client.ReadExact(4), "rest");
    EXPECT_EQ(c.client.Buffered(), 0u);
    rztest::sendAll(c.peer, "all of it");
    ASSERT_TRUE(c.client.WaitForData(2000));
    // TCP may deliver the 9 bytes in parts, so one TakeAll need not hold them all.
    std::string got = c.client.TakeAll();
    while (got.size() < 9 && c.client.WaitForData(2000)) got += c.client.TakeAll();
    EXPECT_EQ(got, "all of it");
}

TEST(TcpClientTest, OverlongLineAndReadTimeoutFail) {
    Connected c;
    c.open();
    rztest::sendAll(c.peer, std::string(40, 'a') + "\r\n");
    EXPECT_THROW(c.client.ReadLn(16), SocketError);
    c.client.ReadTimeoutMs = 30;
    // At most the 42 bytes sent above could ever arrive, so asking for 1000 must run into the 30
    // ms limit.
    EXPECT_THROW(c.client.ReadExact(1000), SocketError);
}

TEST(TcpClientTest, PeerCloseIsAnErrorOnceBufferedBytesAreTakenAndRaisesNoNotice) {
    Connected c;
    int disconnects = 0;
    c.client.OnDisconnected = [&] { ++disconnects; };
    c.open();
    rztest::sendAll(c.peer, "last");
    rztest::closeSocket(c.peer);
    c.peer = -1;
    EXPECT_EQ(c.client.ReadExact(4), "last");
    try {
        c.client.WaitForData(2000);
        ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
        EXPECT_TRUE(e.ConnectionClosed());
    }
    EXPECT_FALSE(c.client.Connected());
    // OnDisconnected stays silent when the peer closes; the reader learns of it from the exception
    // alone.
    EXPECT_EQ(disconnects, 0);
}

// A forwarder reads into its own buffer: what an earlier read left buffered must come
// first and whole, and a time-out and the peer's end read as they do for WaitForData.
TEST(TcpClientTest, ReadSomeGivesBufferedBytesFirstThenTheSocketsUntilTheEnd) {
    Connected c;
    c.open();
    rztest::sendAll(c.peer, "V1CCR200abc");
    ASSERT_TRUE(c.client.WaitForData(2000));
    // Collects all 11 bytes first, so that "abc" is sure to be buffered for the reads with a zero
    // time-out below.
    while (c.client.Buffered() < 11 && c.client.WaitForData(2000)) {
    }
    EXPECT_EQ(c.client.ReadExact(8), "V1CCR200");
    char buf[64];
    ASSERT_EQ(c.client.ReadSome(buf, 2, 0), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // Returns the one byte left over rather than waiting to fill the 64-byte buffer.
    ASSERT_EQ(c.client.ReadSome(buf, sizeof buf, 0), 1u);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(c.client.ReadSome(buf, sizeof buf, 20), 0u);  // nothing came: time-out

    rztest::sendAll(c.peer, "xyz");
    std::string got;
    while (got.size() < 3) {
        const size_t n = c.client.ReadSome(buf, sizeof buf, 2000);
        ASSERT_GT(n, 0u);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "xyz");
    EXPECT_EQ(c.client.Buffered(), 0u);  // straight to the caller, nothing kept
    rztest::closeSocket(c.peer);
    c.peer = -1;
    try {
        c.client.ReadSome(buf, sizeof buf, 2000);
        ADD_FAILURE() << "no error";
    } catch (const SocketError& e) {
        EXPECT_TRUE(e.ConnectionClosed());
    }
}

TEST(TcpClientTest, DisconnectFromAnotherThreadWakesABlockedReaderOnce) {
    Connected c;
    std::atomic<int> disconnects{0};
    c.client.OnDisconnected = [&] { ++disconnects; };
    c.open();
    std::atomic<bool> readerDone{false};
    std::atomic<bool> threw{false};
    std::thread reader([&] {
        try {
            // With -1 there is no time-out, and the peer sends nothing, so only Disconnect can end
            // this wait.
            c.client.WaitForData(-1);
        } catch (const SocketError&) {
            threw = true;
        }
        // Set before the notification, so the waiting main thread finds its condition true when it
        // wakes.
        readerDone = true;
        notifyMainThread();
    });
    // Gives the reader time to block, so that Disconnect meets a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.client.Disconnect();
    c.client.Disconnect();  // not open any more: no second notice
    EXPECT_TRUE(waitWhileServicing([&] { return readerDone.load(); }, 5000));
    reader.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(rztest::waitForClose(c.peer, 2000));
    EXPECT_THROW(c.client.Write("x", 1), SocketError);
}

TEST(TcpClientTest, ShutdownSendEndsOnlyOurDirection) {
    Connected c;
    c.open();
    c.client.ShutdownSend();
    // The peer sees the end of the stream, yet its own socket stays open and can still send.
    EXPECT_TRUE(rztest::waitForClose(c.peer, 2000));
    rztest::sendAll(c.peer, "back");
    EXPECT_EQ(c.client.ReadExact(4), "back");
}

TEST(TcpClientTest, ConnectFailuresThrowAndLeaveItClosed) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
    };
    const uint16_t refused = rztest::freeLoopbackPort();
    const Case cases[] = {
        {"refused", "127.0.0.1", refused},
        {"port 0", "127.0.0.1", 0},
        {"empty host", "", 80},
    };
    // Each case gets a fresh client, so no state carries over from an earlier failure.
    for (const auto& k : cases) {
        TcpClient cl;
        bool notice = false;
        cl.OnConnected = [&] { notice = true; };
        cl.Host = k.host;
        cl.Port = k.port;
        cl.ConnectTimeoutMs = 2000;
        EXPECT_THROW(cl.Connect(), SocketError) << k.name;
        EXPECT_FALSE(cl.Connected()) << k.name;
        EXPECT_FALSE(notice) << k.name;
    }
}

}  // namespace
