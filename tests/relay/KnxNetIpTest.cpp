/*
 * Checks, without a socket or a relay, how KNXnet/IP packets are read, rewritten and built. Input
 * packets are composed byte by byte with the knxframes helpers, so an error in the code under test
 * cannot hide in its own input. Two tests run tables whose rows carry a name that is printed on
 * failure. The channel test then feeds some rows of its table into a set of open channels, and the
 * last test reads a built request back.
 */
#include <gtest/gtest.h>

#include "KnxFrames.h"
#include "relay/KnxNetIp.h"

using namespace knxnetip;
using namespace knxframes;

namespace {

// Port 3671 is 0x0E57, which is why the rows that spell an HPAI out by hand end in 0x0E, 0x57.
const std::string kLanHpai = hpai(192, 168, 1, 50, 3671);
// Must stay the same address and port as self() returns, since the rewritten packets are compared
// with it byte for byte.
const std::string kSelfHpai = hpai(127, 0, 0, 2, 40001);
// Address and port are all zero: an answer carrying this must keep it, and a disconnect request we
// build must end with it.
const std::string kRouteBack = bytes({8, 1, 0, 0, 0, 0, 0, 0});
const std::string kTcpHpai = bytes({8, 2, 0, 0, 0, 0, 0, 0});
const std::string kDibs = std::string(54, 'D') + bytes({8, 2, 2, 1, 3, 1, 4, 1});

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so only
// compile in void functions.
Endpoint self() {
    Endpoint e;
    EXPECT_TRUE(ParseIPv4("127.0.0.2", e));
    e.port = 40001;
    return e;
}

// Several refused rows differ from a rewritable packet in a single respect. The one cut to 20
// bytes still holds its whole HPAI (6 + 8 = 14 bytes), but its header claims 76.
TEST(KnxNetIp, RewritesOnlyTheGatewayEndpointsOfAnswers) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;  // == in: passed unchanged
    } cases[] = {
        {"search response", packet(0x0202, kLanHpai + kDibs), packet(0x0202, kSelfHpai + kDibs)},
        {"extended search response", packet(0x020C, kLanHpai + kDibs),
         packet(0x020C, kSelfHpai + kDibs)},
        {"connect response, data endpoint", packet(0x0206, bytes({7, 0}) + kLanHpai + kCrd),
         packet(0x0206, bytes({7, 0}) + kSelfHpai + kCrd)},
        {"search response of nothing but the HPAI", packet(0x0202, kLanHpai),
         packet(0x0202, kSelfHpai)},
        // Passed unchanged from here on.
        {"connect refused (no more connections)", packet(0x0206, bytes({0, 0x24})), ""},
        {"connect refused, yet an HPAI", packet(0x0206, bytes({0, 0x24}) + kLanHpai + kCrd), ""},
        {"connect response cut inside the HPAI", packet(0x0206, bytes({7, 0, 8, 1, 192, 168})), ""},
        {"route-back HPAI", packet(0x0202, kRouteBack + kDibs), ""},
        {"TCP HPAI", packet(0x0206, bytes({7, 0}) + kTcpHpai + kCrd), ""},
        {"HPAI of another length",
         packet(0x0202, bytes({10, 1, 192, 168, 1, 50, 0x0E, 0x57, 0, 0})), ""},
        {"HPAI protocol code 3", packet(0x0202, bytes({8, 3, 192, 168, 1, 50, 0x0E, 0x57})), ""},
        {"description response", packet(0x0204, kDibs), ""},
        {"disconnect request from the gateway", packet(0x0209, bytes({7, 0}) + kLanHpai), ""},
        {"tunnelling request", packet(0x0420, bytes({4, 7, 0, 0, 0x29, 0})), ""},
        {"total length says more", packet(0x0202, kLanHpai + kDibs).substr(0, 20), ""},
        {"total length says less", packet(0x0202, kLanHpai + kDibs) + "xx", ""},
        {"total length shorter than the HPAI",
         bytes({6, 0x10, 2, 2, 0, 10}) + kLanHpai.substr(0, 4), ""},
        {"header length 7", bytes({7, 0x10, 2, 2, 0, 14}) + kLanHpai, ""},
        {"version 2.0", bytes({6, 0x20, 2, 2, 0, 14}) + kLanHpai, ""},
        {"header only", bytes({6, 0x10, 2, 2, 0, 6}), ""},
        {"cut inside the header", bytes({6, 0x10, 2}), ""},
        {"empty", "", ""},
        {"not KNXnet/IP", std::string("GET / HTTP/1.1\r\n\r\n"), ""},
    };
    for (const auto& c : cases) {
        std::string d = c.in;
        // The rewrite works in place on the copy d, so c.in remains to compare with. An empty out
        // stands for "same as in", and the return value must then be false.
        const std::string want = c.out.empty() ? c.in : c.out;
        EXPECT_EQ(RewriteEndpoints(d, self()), want != c.in) << c.name;
        EXPECT_EQ(d, want) << c.name;
    }
}

TEST(KnxNetIp, ReadsHeaders) {
    Header h;
    ASSERT_TRUE(ReadHeader(packet(0x0206, bytes({1, 0})), h));
    EXPECT_EQ(h.service, 0x0206);
    EXPECT_EQ(h.totalLength, 8);
    // The header claims 9 bytes, but 6 + 2 = 8 are there.
    EXPECT_FALSE(ReadHeader(bytes({6, 0x10, 2, 6, 0, 9}) + "ab", h)) << "lying length";
    EXPECT_FALSE(ReadHeader(bytes({6, 0x10, 2, 6, 0, 2}), h)) << "length below the header";
    EXPECT_FALSE(ReadHeader(bytes({6, 0x11, 2, 6, 0, 6}), h));
}

TEST(KnxNetIp, ParsesOnlyDottedQuads) {
    Endpoint e;
    ASSERT_TRUE(ParseIPv4("127.0.0.1", e));
    // The address is held as raw bytes with the first octet first, the order in which it goes into
    // an HPAI.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.ip), 4), bytes({127, 0, 0, 1}));
    ASSERT_TRUE(ParseIPv4("255.254.0.10", e));
    // Too few or empty parts, a value above 255, a fourth digit even where the value is 1, and
    // anything trailing must all fail.
    for (const char* bad : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "1..2.3", "a.b.c.d",
                            "127.0.0.0001", "::1", "127.0.0.1 "})
        EXPECT_FALSE(ParseIPv4(bad, e)) << bad;
}

TEST(KnxNetIp, TracksTunnelChannelsOpenedAndClosed) {
    using K = ChannelChange::Kind;
    struct Case {
        const char* name;
        std::string in;
        K kind;
        int channel;
    } cases[] = {
        {"connect ok", packet(0x0206, bytes({7, 0}) + kLanHpai + kCrd), K::Opened, 7},
        {"connect ok, over TCP", packet(0x0206, bytes({9, 0}) + kTcpHpai + kCrd), K::Opened, 9},
        {"connect refused", packet(0x0206, bytes({0, 0x24})), K::None, 0},
        {"disconnect request", packet(0x0209, bytes({7, 0}) + kRouteBack), K::Closed, 7},
        {"disconnect response", packet(0x020A, bytes({7, 0})), K::Closed, 7},
        {"disconnect response, unknown channel", packet(0x020A, bytes({5, 0x21})), K::Closed, 5},
        {"connection state response", packet(0x0208, bytes({7, 0})), K::None, 7},
        {"disconnect without a channel", packet(0x0209, bytes({7})), K::None, 0},
        {"lying length", bytes({6, 0x10, 2, 9, 0, 16, 7, 0}), K::None, 0},
        {"truncated", bytes({6, 0x10, 2, 6, 0}), K::None, 0},
    };
    for (const auto& c : cases) {
        const ChannelChange got = ReadChannelChange(c.in);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        // Where nothing changes the channel carries no meaning, so it is not compared.
        if (c.kind != K::None) {
            EXPECT_EQ(got.channel, c.channel) << c.name;
        }
    }

    // Apply returns whether the set changed. Rows 0 and 4 of the table open and close channel 7,
    // so reordering the rows breaks these steps.
    Channels open;
    EXPECT_TRUE(open.Apply(ReadChannelChange(cases[0].in)));
    EXPECT_FALSE(open.Apply(ReadChannelChange(cases[0].in))) << "the same channel again";
    EXPECT_TRUE(open.Apply({K::Opened, 255}));
    // 0 and 255 are the ends of the range; 0 is a channel like the others, not a mark for "none".
    EXPECT_TRUE(open.Apply({K::Opened, 0}));
    EXPECT_EQ(open.Open(), (std::vector<uint8_t>{0, 7, 255}));
    // Channel 5 was never opened, so closing it changes nothing.
    EXPECT_FALSE(open.Apply({K::Closed, 5}));
    EXPECT_TRUE(open.Apply(ReadChannelChange(cases[4].in)));
    EXPECT_TRUE(open.Apply({K::Closed, 0}));
    EXPECT_TRUE(open.Apply({K::Closed, 255}));
    EXPECT_FALSE(open.Any());
}

TEST(KnxNetIp, DisconnectRequestNamesTheChannelAndRouteBack) {
    // 0xA7 is above 127, so a channel mangled by a signed char would show here.
    EXPECT_EQ(BuildDisconnectRequest(0xA7), packet(0x0209, bytes({0xA7, 0}) + kRouteBack));
    const ChannelChange c = ReadChannelChange(BuildDisconnectRequest(3));
    EXPECT_EQ(c.kind, ChannelChange::Closed);
    EXPECT_EQ(c.channel, 3);
}

}  // namespace
