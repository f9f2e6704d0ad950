// A listener's port that cannot be had: the failure says why by the system's error code
// (its wording differs between systems and languages) and names the program that holds
// the port where the system tells.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/PortHolder.h"
#include "platform/TcpServer.h"
#include "platform/UdpServer.h"
#include "tests/support/LoopbackPeer.h"

using namespace platform;

namespace {

long ownProcessId() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Binds a listener of the given kind on port; the failure it raises, if any.
std::optional<SocketError> bindListener(bool udp, uint16_t port) {
    try {
        if (udp) {
            UdpServer s;
            s.BindPort = port;
            s.Bind();
        } else {
            TcpServer s;
            s.Bindings = {{"127.0.0.1", port}};
            s.StartListening();
        }
    } catch (const SocketError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(PortFailure, APortHeldByAnotherSocketIsInUseAndItsHolderNamed) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        const uint16_t port = rztest::freeLoopbackPort(udp);
        const int holder = rztest::holdLoopbackPort(port, udp);
        ASSERT_GE(holder, 0);
        const auto failure = bindListener(udp, port);
        rztest::closeSocket(holder);
        ASSERT_TRUE(failure.has_value()) << "bound a port another socket holds";
        const std::string what = failure->what();
#ifdef _WIN32
        // Windows refuses an exclusive bind beside another socket with either code.
        EXPECT_TRUE(failure->Bind() == BindFailure::AddressInUse ||
                    failure->Bind() == BindFailure::AccessDenied)
            << what;
#else
        EXPECT_EQ(failure->Bind(), BindFailure::AddressInUse) << what;
#endif
        EXPECT_EQ(what.rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << what;
        // This very process holds it. Wine's socket tables name no owning process (their
        // process ids are 0), so there only real Windows can show it.
        if (!underWine())
            EXPECT_NE(what.find("(process " + std::to_string(ownProcessId()) + ")"),
                      std::string::npos)
                << what;
        EXPECT_FALSE(bindListener(udp, port).has_value())
            << "the port stays taken after its holder closed";
    }
}

// A second site's UDP listener binds an address of its own and no other: where the system
// would make it listen on every address (Wine does), the bind is refused instead, and not
// as a port in use, which would send the caller on to the next address.
TEST(PortFailure, AUdpListenerOnAnotherLoopbackAddressListensThereAlone) {
    const uint16_t port = rztest::freeLoopbackPort(true);
    UdpServer second;
    second.BindIP = "127.0.0.2";
    second.BindPort = port;
    try {
        second.Bind();
    } catch (const SocketError& e) {
        ASSERT_TRUE(underWine()) << e.what();
        EXPECT_EQ(e.Bind(), BindFailure::Other) << e.what();
        return;
    }
    EXPECT_FALSE(underWine()) << "bound where Wine listens on every address";
    // The first site's address stays free beside it.
    EXPECT_FALSE(bindListener(true, port).has_value());
}

TEST(PortFailure, OtherFailuresAreNoBindFailures) {
    UdpServer s;
    try {
        s.JoinMulticast("224.0.23.12", "127.0.0.1");  // not bound yet
        FAIL() << "joined without a socket";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.Bind(), BindFailure::None);
    }
}

TEST(PortFailure, AProcessNameIsShownAsPlainText) {
    struct Case {
        std::string raw, shown;
    } cases[] = {
        {"nginx", "nginx"},
        {"web\x1b[31mserver\n", "web[31mserver"},
        {"<b>x</b> & 'y'", "_b_x_/b_ _ _y_"},
        {"d\xc3\xa9mon", "d\xc3\xa9mon"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a')},  // a character cut in two goes
    };
    for (const auto& c : cases) EXPECT_EQ(detail::displayableName(c.raw), c.shown) << c.raw;
}

}  // namespace
