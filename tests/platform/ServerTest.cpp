/*
 * Runs the TCP and UDP servers over loopback sockets and checks which thread runs their handlers,
 * when a client is admitted or dropped, and how stopping behaves. On the TCP side a test starts a
 * server, talks to it as a plain socket client, and reads back what the handlers recorded on the
 * clients' own threads. Those records are atomics or sit behind a mutex, and the main thread waits
 * in waitWhileServicing until a counter shows that the handlers got far enough. On the UDP side
 * the handler runs on the main thread, while it is servicing hand-offs. Handler data is mostly
 * declared before the server that uses it, so that the server is destroyed first.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/TcpServer.h"
#include "platform/UdpServer.h"
#include "tests/support/LoopbackPeer.h"

using namespace platform;

namespace {

// An echo server that also records which thread ran each handler. The mutex guards the three id
// sets, and the counters are atomic so that a test can poll them without it. Each handler stores
// its thread id before it raises its counter, so whoever sees the count also finds the id in the
// set.
struct EchoServer {
    std::mutex m;
    std::set<std::thread::id> connectThreads, executeThreads, disconnectThreads;
    std::atomic<int> connects{0}, executes{0}, disconnects{0};
    TcpServer server;  // last: destroyed first, while the handlers' data still exists
    EchoServer() {
        server.OnConnect = [this](TcpContext*) {
            std::lock_guard<std::mutex> g(m);
            connectThreads.insert(std::this_thread::get_id());
            ++connects;
            // Wakes the main thread, which may be waiting in waitWhileServicing for this very
            // counter.
            notifyMainThread();
        };
        server.OnExecute = [this](TcpContext* c) {
            {
                // Held for the insert alone: the wait below can last 50 ms and would otherwise
                // block the handlers of the other clients.
                std::lock_guard<std::mutex> g(m);
                executeThreads.insert(std::this_thread::get_id());
            }
            ++executes;
            // Nothing arrived within 50 ms: returning is enough, because the server calls execute
            // again for as long as the client stays.
            if (!c->WaitForData(50)) return;
            std::string s = c->TakeAll();
            c->Write(s);
        };
        server.OnDisconnect = [this](TcpContext*) {
            {
                std::lock_guard<std::mutex> g(m);
                disconnectThreads.insert(std::this_thread::get_id());
            }
            ++disconnects;
            notifyMainThread();
        };
    }
};

// Both clients get their echo before either one closes, so their two threads exist at the same
// time and their ids must differ.
TEST(TcpServerTest, OneThreadPerClientRunsItsHandlersAndExecuteRepeats) {
    EchoServer e;
    e.server.StartListening();
    ASSERT_NE(e.server.BoundPort(), 0);
    int a = rztest::loopbackConnect(e.server.BoundPort());
    int b = rztest::loopbackConnect(e.server.BoundPort());
    rztest::sendAll(a, "one");
    rztest::sendAll(b, "two");
    EXPECT_EQ(rztest::recvExact(a, 3, 2000), "one");
    EXPECT_EQ(rztest::recvExact(b, 3, 2000), "two");
    rztest::sendAll(a, "again");
    EXPECT_EQ(rztest::recvExact(a, 5, 2000), "again");  // execute ran again after returning
    rztest::closeSocket(a);
    rztest::closeSocket(b);
    // Disconnect is each client's last handler, so after two of them nothing writes to the id sets
    // and they can be read below without the mutex.
    ASSERT_TRUE(waitWhileServicing([&] { return e.disconnects == 2; }, 5000));
    EXPECT_EQ(e.connects, 2);
    EXPECT_EQ(e.connectThreads.size(), 2u);
    // With two ids in the set, equality with the other two sets shows that connect, execute and
    // disconnect shared a thread for each client.
    EXPECT_EQ(e.connectThreads, e.executeThreads);
    EXPECT_EQ(e.connectThreads, e.disconnectThreads);
    EXPECT_FALSE(e.connectThreads.count(std::this_thread::get_id()));
}

TEST(TcpServerTest, IdleClientWaitsInsteadOfSpinning) {
    EchoServer e;
    e.server.StartListening();
    int a = rztest::loopbackConnect(e.server.BoundPort());
    ASSERT_TRUE(waitWhileServicing([&] { return e.connects == 1; }, 2000));
    // The count starts after the connect handler has run, so what is measured is an idle client
    // and not its arrival.
    int before = e.executes;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A 50 ms wait per call allows ~6 calls; a spin would make thousands.
    EXPECT_LE(e.executes - before, 12);
    rztest::closeSocket(a);
}

#ifndef _WIN32
namespace {

// Processor time of the whole process, user and system together, so that the server's own threads
// count too. For example 1 s 200000 us of user time and 0 s 50000 us of system time give 1250000.
long cpuMicros() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

}  // namespace

// With every descriptor in use, accept fails while the client stays queued: poll reports
// it again at once. The acceptor waits between tries instead of spinning, says so once,
// and serves the client as soon as a descriptor is free.
TEST(TcpServerTest, OutOfDescriptorsBacksOffAndServesOnceOneIsFree) {
    // The steps depend on their order: the client's socket is made while descriptors are left,
    // then the rest are used up, then the client connects, and at last the descriptors are given
    // back.
    EchoServer e;
    std::mutex m;
    std::vector<std::string> told;
    e.server.OnAcceptError = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(m);
        told.push_back(line);
    };
    e.server.StartListening();
    // Made now because connect needs no new descriptor later, while socket() would fail once the
    // limit is reached.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // dup returns the lowest free number, which shows where the free descriptors begin.
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = before;
    // The limit is one above the highest number allowed. With probe at 12 it becomes 44, so at
    // most the 32 numbers 12 to 43 remain to be filled, however high the limit was before.
    low.rlim_cur = static_cast<rlim_t>(probe + 32);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Takes every number that is left. The loop ends at the first failing dup, and errno must be
    // read before another call can change it.
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.server.BoundPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection for the listening socket by itself, so this succeeds
    // although the server cannot accept yet.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    const long cpu0 = cpuMicros();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long cpu = cpuMicros() - cpu0;
    // A spinning acceptor burns about a whole core; ten tries a second cost next to nothing.
    EXPECT_LT(cpu, 250000) << "CPU microseconds in one second";
    // The client is still queued: the low CPU use above was measured while accept could not
    // succeed, not after the client had been served.
    EXPECT_EQ(e.connects, 0);

    // The fillers are duplicates of the client's socket. They must go before the end of the test
    // too, as the connection would stay open while one of them is left.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(waitWhileServicing([&] { return e.connects == 1; }, 2000));
    rztest::sendAll(client, "back");
    EXPECT_EQ(rztest::recvExact(client, 4, 2000), "back");
    {
        std::lock_guard<std::mutex> g(m);
        // A second of failed tries must have given one message, not one for each try.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(std::strerror(EMFILE)), std::string::npos) << told[0];
    }
    rztest::closeSocket(client);
}
#endif

TEST(TcpServerTest, ClientOverTheLimitIsAcceptedAndClosedWithoutHandlers) {
    EchoServer e;
    e.server.MaxConnections = 2;
    e.server.StartListening();
    int a = rztest::loopbackConnect(e.server.BoundPort());
    int b = rztest::loopbackConnect(e.server.BoundPort());
    // The echoes prove that both clients are being served, so the limit of 2 is reached before the
    // third one connects.
    rztest::sendAll(a, "x");
    rztest::sendAll(b, "y");
    ASSERT_EQ(rztest::recvExact(a, 1, 2000), "x");
    ASSERT_EQ(rztest::recvExact(b, 1, 2000), "y");
    int extra = rztest::loopbackConnect(e.server.BoundPort());
    ASSERT_GE(extra, 0);  // accepted ...
    EXPECT_TRUE(rztest::waitForClose(extra, 2000));  // ... and closed at once
    EXPECT_EQ(e.connects, 2);
    rztest::closeSocket(extra);
    rztest::closeSocket(a);
    // The server notices the close on the client's own thread, a little later. Without this wait
    // the next client could still be counted as one too many and be closed.
    ASSERT_TRUE(waitWhileServicing([&] { return e.server.ClientCount() == 1; }, 5000));
    int c = rztest::loopbackConnect(e.server.BoundPort());  // room again
    rztest::sendAll(c, "z");
    EXPECT_EQ(rztest::recvExact(c, 1, 2000), "z");
    rztest::closeSocket(b);
    rztest::closeSocket(c);
}

TEST(TcpServerTest, PortInUseThrowsAndStopListeningKeepsAcceptedClients) {
    EchoServer e;
    e.server.StartListening();
    TcpServer second;
    // The very address and port that the first server may already hold, so the failure must come
    // from StartListening itself.
    second.Bindings.push_back({"127.0.0.1", e.server.BoundPort()});
    EXPECT_THROW(second.StartListening(), SocketError);

    int a = rztest::loopbackConnect(e.server.BoundPort());
    rztest::sendAll(a, "1");
    ASSERT_EQ(rztest::recvExact(a, 1, 2000), "1");
    // Read before the listener stops, so that the connect below tries the port that was open until
    // then.
    const uint16_t port = e.server.BoundPort();
    e.server.StopListening();
    EXPECT_LT(rztest::loopbackConnect(port), 0);  // refused
    rztest::sendAll(a, "2");
    EXPECT_EQ(rztest::recvExact(a, 1, 2000), "2");
    e.server.DisconnectAll();
    // Checked without waiting: DisconnectAll must not return before the clients are gone.
    EXPECT_EQ(e.server.ClientCount(), 0u);
    EXPECT_TRUE(rztest::waitForClose(a, 2000));
    rztest::closeSocket(a);
}

// Clients keep being accepted while earlier ones sit in a slow connect handler, each on
// a thread of its own; stopping the listener does not wait for them, and listening
// again serves new clients next to the old ones.
TEST(TcpServerTest, SlowConnectHandlersDoNotHoldUpAcceptingOrStopping) {
    constexpr int kClients = 5;
    std::mutex m;
    std::condition_variable gateCv;
    bool gateOpen = false;
    std::set<std::thread::id> connectThreads;
    std::atomic<int> connects{0};
    TcpServer s;  // after the handlers' data, so it is destroyed first
    s.OnConnect = [&](TcpContext*) {
        std::unique_lock<std::mutex> lk(m);
        connectThreads.insert(std::this_thread::get_id());
        ++connects;
        notifyMainThread();
        // Waiting on the condition releases the mutex, so the other connect handlers can enter and
        // be counted while this one is held here.
        gateCv.wait(lk, [&] { return gateOpen; });
    };
    s.OnExecute = [](TcpContext* c) {
        if (c->WaitForData(50)) c->Write(c->TakeAll());
    };
    s.StartListening();
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(rztest::loopbackConnect(s.BoundPort()));
    // The gate is still shut, so a count of five means that five handlers are inside connect at
    // the same moment.
    ASSERT_TRUE(waitWhileServicing([&] { return connects == kClients; }, 5000));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(connectThreads.size(), size_t(kClients));
        EXPECT_FALSE(connectThreads.count(std::this_thread::get_id()));
    }
    const uint16_t first = s.BoundPort();
    s.StopListening();  // returns although every client is still in its handler
    EXPECT_LT(rztest::loopbackConnect(first), 0);
    {
        std::lock_guard<std::mutex> g(m);
        // Set under the mutex so that a handler cannot miss the wake-up between testing the flag
        // and going to sleep.
        gateOpen = true;
    }
    gateCv.notify_all();
    for (int fd : clients) {
        rztest::sendAll(fd, "e");
        // An echo shows that the client went on to execute after its long connect handler,
        // although the listener had stopped meanwhile.
        EXPECT_EQ(rztest::recvExact(fd, 1, 2000), "e");
    }
    s.StartListening();
    int late = rztest::loopbackConnect(s.BoundPort());
    rztest::sendAll(late, "l");
    EXPECT_EQ(rztest::recvExact(late, 1, 2000), "l");
    // The five clients from before the stop and the late one: 6.
    EXPECT_EQ(s.ClientCount(), size_t(kClients + 1));
    s.DisconnectAll();
    EXPECT_EQ(s.ClientCount(), 0u);
    for (int fd : clients) {
        EXPECT_TRUE(rztest::waitForClose(fd, 2000));
        rztest::closeSocket(fd);
    }
    EXPECT_TRUE(rztest::waitForClose(late, 2000));
    rztest::closeSocket(late);
}

// The relay reads an open link's bytes with ReadSome: what WaitForData buffered comes
// first, in the pieces asked for, then the socket's, and the client's end of sending
// shows as it does for WaitForData.
TEST(TcpServerTest, ReadSomeTakesBufferedBytesFirstThenReadsTheSocketUntilItsEnd) {
    std::mutex m;
    std::vector<std::string> pieces;
    std::atomic<bool> timedOut{false}, sawEnd{false}, over{false};
    TcpServer s;  // after the handlers' data, so it is destroyed first
    s.OnExecute = [&](TcpContext* c) {
        char buf[64];
        // The argument, a ReadSome call, is evaluated first, so the buffer is already filled when
        // it is copied here, and the mutex is not held during the read.
        auto piece = [&](size_t n) {
            std::lock_guard<std::mutex> g(m);
            pieces.emplace_back(buf, n);
        };
        if (!c->WaitForData(2000)) return;  // "first", buffered
        // Of the five buffered bytes "first", this takes "fir" and the next call the remaining
        // "st", although it has room for 64.
        piece(c->ReadSome(buf, 3, 0));
        piece(c->ReadSome(buf, sizeof buf, 0));
        // Buffer and socket are both empty now. With a wait of 0 that is a result of 0, not an
        // exception.
        timedOut = c->ReadSome(buf, sizeof buf, 0) == 0;
        c->Write("!");  // the client sends the rest now
        try {
            // Left only by the exception that the end of the client's data raises. A timeout would
            // merely add an empty piece, which does not alter the joined text.
            for (;;) piece(c->ReadSome(buf, sizeof buf, 2000));
        } catch (const SocketError&) {
            sawEnd = c->PeerSendClosed();
        }
        over = true;
        notifyMainThread();
        // A plain return would have execute called again; the exception ends this client.
        throw SocketError("done");
    };
    s.StartListening();
    int a = rztest::loopbackConnect(s.BoundPort());
    rztest::sendAll(a, "first");
    // The client holds back "second" until this mark, or the read that should find nothing might
    // find it.
    ASSERT_EQ(rztest::recvExact(a, 1, 2000), "!");
    rztest::sendAll(a, "second");
    rztest::shutdownSocket(a, SHUT_WR);
    ASSERT_TRUE(waitWhileServicing([&] { return over.load(); }, 5000));
    rztest::closeSocket(a);
    std::lock_guard<std::mutex> g(m);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "fir");
    EXPECT_EQ(pieces[1], "st");
    std::string rest;
    // TCP keeps no message boundaries, so "second" may come in several pieces and is compared as a
    // whole.
    for (size_t i = 2; i < pieces.size(); ++i) rest += pieces[i];
    EXPECT_EQ(rest, "second");
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(sawEnd);
}

// First a client that ends its sending but still reads, then a server whose connect handler
// throws. In both cases disconnect must run once.
TEST(TcpServerTest, FailedConnectHandlerStillDisconnectsAndHalfCloseIsVisible) {
    std::atomic<int> disconnects{0};
    std::atomic<bool> sawHalfClose{false};
    std::shared_ptr<TcpContext> kept;
    std::mutex m;
    TcpServer s;  // after the handlers' data, so it is destroyed first
    s.OnExecute = [&](TcpContext* c) {
        try {
            // Throws once the client has shut down its sending side; PeerSendClosed then tells
            // this from other failures.
            c->WaitForData(50);
        } catch (const SocketError&) {
            if (c->PeerSendClosed()) {
                sawHalfClose = true;
                c->Write("bye");  // our direction still works
                std::lock_guard<std::mutex> g(m);
                // Shares ownership of the context, so that it can be used after its client's
                // thread has finished.
                kept = c->shared_from_this();
            }
            // Passed on so that the server ends the client; swallowing it would have execute
            // called again.
            throw;
        }
    };
    s.OnDisconnect = [&](TcpContext*) {
        ++disconnects;
        notifyMainThread();
    };
    s.StartListening();
    int a = rztest::loopbackConnect(s.BoundPort());
    rztest::shutdownSocket(a, SHUT_WR);
    EXPECT_EQ(rztest::recvExact(a, 3, 2000), "bye");
    ASSERT_TRUE(waitWhileServicing([&] { return disconnects == 1; }, 5000));
    EXPECT_TRUE(sawHalfClose);
    EXPECT_TRUE(rztest::waitForClose(a, 2000));
    // The context outlives its thread for whoever kept it; writing now fails cleanly.
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_TRUE(kept);
        EXPECT_THROW(kept->Write("late"), SocketError);
    }
    rztest::closeSocket(a);

    std::atomic<int> failedDisconnects{0};
    std::atomic<int> executes{0};
    TcpServer failing;
    // Not a SocketError, so the server has to cope with any standard exception here, not just its
    // own.
    failing.OnConnect = [](TcpContext*) { throw std::runtime_error("refuse"); };
    failing.OnExecute = [&](TcpContext*) { ++executes; };
    failing.OnDisconnect = [&](TcpContext*) {
        ++failedDisconnects;
        notifyMainThread();
    };
    failing.StartListening();
    int b = rztest::loopbackConnect(failing.BoundPort());
    EXPECT_TRUE(rztest::waitForClose(b, 2000));
    ASSERT_TRUE(waitWhileServicing([&] { return failedDisconnects == 1; }, 5000));
    // Read after disconnect has run: a client whose connect handler failed never reached execute.
    EXPECT_EQ(executes, 0);
    rztest::closeSocket(b);
}

TEST(UdpServerTest, DatagramsReachTheMainThreadAndOverlongOnesAreDropped) {
    UdpServer u;
    u.ReuseSocket = true;
    u.BroadcastEnabled = true;
    u.BindPort = rztest::freeListenerPort();
    std::vector<std::pair<std::string, uint16_t>> got;
    bool allOnMain = true;
    // Runs on the main thread during waitWhileServicing, so the plain variables it fills need no
    // mutex. The flag stays false once a single call came from elsewhere.
    u.OnRead = [&](const std::string& data, const std::string& ip, uint16_t port) {
        allOnMain = allOnMain && isMainThread() && ip == "127.0.0.1";
        got.emplace_back(data, port);
    };
    u.Bind();
    ASSERT_TRUE(u.Active());
    rztest::LoopbackUdp peer;
    peer.sendTo(u.BoundPort(), std::string(8192, 'a'));
    // One byte over the 8192 that are still delivered, so this one must vanish. The empty datagram
    // after it is valid and must arrive, which makes three reads from four sends.
    peer.sendTo(u.BoundPort(), std::string(8193, 'b'));
    peer.sendTo(u.BoundPort(), "");
    peer.sendTo(u.BoundPort(), "end");
    ASSERT_TRUE(waitWhileServicing([&] { return got.size() == 3; }, 5000));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(got[0].first, std::string(8192, 'a'));
    EXPECT_EQ(got[1].first, "");
    EXPECT_EQ(got[2].first, "end");
    EXPECT_EQ(got[2].second, peer.port());

    // Sends from another thread go out from the bound socket.
    std::thread t([&] { u.SendTo("127.0.0.1", peer.port(), "reply", 5); });
    t.join();
    std::string reply;
    uint16_t from = 0;
    ASSERT_TRUE(peer.recv(reply, 2000, &from));
    EXPECT_EQ(reply, "reply");
    // The sender's port is the bound one, so the reply did not leave from a temporary socket.
    EXPECT_EQ(from, u.BoundPort());
    u.SetActive(false);
    EXPECT_FALSE(u.Active());
    EXPECT_THROW(u.SendTo("127.0.0.1", peer.port(), "x", 1), SocketError);
}

TEST(UdpServerTest, ReuseBindsTwiceAndMulticastJoinOnLoopbackDoesNotStopReceiving) {
    UdpServer a, b;
    a.ReuseSocket = b.ReuseSocket = true;
    a.BindPort = rztest::freeListenerPort();
    a.Bind();
    b.BindPort = a.BoundPort();
#ifdef _WIN32
    // There address reuse would let any program take the port: listeners are exclusive.
    EXPECT_THROW(b.Bind(), SocketError);
#else
    EXPECT_NO_THROW(b.Bind());
#endif
    try {
        a.JoinMulticast("224.0.23.12", "127.0.0.1");
    } catch (const SocketError&) {
        // Some kernels refuse the join on loopback; the listener goes on regardless.
    }
    // Text that is no address must throw on every system, unlike the join above, and must leave
    // the listener active.
    EXPECT_THROW(a.JoinMulticast("not-a-group", "127.0.0.1"), SocketError);
    EXPECT_TRUE(a.Active());

    UdpServer inUse;
    inUse.BindPort = a.BoundPort();  // no reuse requested
    EXPECT_THROW(inUse.Bind(), SocketError);
}

TEST(UdpServerTest, DeactivatingWhileTheReceiverWaitsForTheMainThreadDoesNotDeadlock) {
    UdpServer u;
    std::atomic<int> reads{0};
    u.OnRead = [&](const std::string&, const std::string&, uint16_t) { ++reads; };
    u.Bind();
    rztest::LoopbackUdp peer;
    // The main thread services nothing until SetActive, so the receiver cannot finish handing over
    // the first of these.
    for (int i = 0; i < 20; ++i) peer.sendTo(u.BoundPort(), "d");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // receiver is now blocked in a hand-off
    u.SetActive(false);
    // The sleep above runs no hand-offs, so a read counted here was let through while SetActive
    // was stopping the receiver.
    EXPECT_GE(reads, 1);
}

}  // namespace
