/*
 * Checks the relay protocol helpers on plain strings, without sockets or threads: the verdict on a
 * reply, the bytes of a token, and the building, parsing and reassembly of frames. The builder and
 * the single-frame parser are held against bytes written out by hand. The reassembly tests then
 * take BuildFrame's output as their input, so a fault in the builder can show up there too.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "relay/RelayWire.h"

using namespace relaywire;

namespace {

// Takes ints because a value such as 0xAA in a braced list of char is a narrowing error where char
// is signed. Zero bytes stay in the string, which a plain C literal would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Eight characters are needed for a verdict: the seven of "V1CCR20" leave it open. The explicit
// length 8 keeps the zero byte in its case, so that reply is complete and wrong rather than short.
TEST(RelayWire, ReplyVerdict) {
    struct Case {
        std::string reply;
        Verdict v;
    } cases[] = {
        {"V1CCR200", Verdict::Accepted},
        {"V1CCR200tail", Verdict::Accepted},  // what follows is payload, not reply
        {"V1CCR20", Verdict::Incomplete},
        {"", Verdict::Incomplete},
        {"v1CCR200", Verdict::Refused},
        {"V1CCR201", Verdict::Refused},
        {"V1CCR403", Verdict::Refused},
        {std::string("V1CCR20\0", 8), Verdict::Refused},
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", Verdict::Refused},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckReply(c.reply), c.v) << c.reply;
}

// The second token is seven UTF-8 bytes but four characters, so four bytes are expected, with one
// question mark for each character outside ASCII.
TEST(RelayWire, HandshakeTokenBytes) {
    EXPECT_EQ(kHandshakePrefix, "V1CCT1");
    EXPECT_EQ(TokenBytes("abc123"), "abc123");
    // One byte per token character: 6 + length of the token in characters.
    EXPECT_EQ(TokenBytes("t\xC3\xB6k\xE2\x82\xAC"), "t?k?");
}

TEST(RelayWire, FrameBuilder) {
    EXPECT_EQ(BuildFrame(""), bytes({0xAA, 0x40, 0, 0}));
    EXPECT_EQ(BuildFrame("ab"), bytes({0xAA, 0x40, 0, 2}) + "ab");
    // The length goes high byte first: 300 = 1 * 256 + 44, and 4 header bytes + 300 make 304.
    std::string f300 = BuildFrame(std::string(300, 'x'));
    EXPECT_EQ(f300.substr(0, 4), bytes({170, 64, 1, 44}));
    EXPECT_EQ(f300.size(), 304u);
    std::string fmax = BuildFrame(std::string(65535, 'y'));
    EXPECT_EQ(fmax.substr(0, 4), bytes({170, 64, 255, 255}));
    // 65535 is the most two length bytes can hold. 65536 would wrap to a length of 0, so it has to
    // throw.
    EXPECT_THROW(BuildFrame(std::string(65536, 'z')), std::length_error);
}

// Only Ok consumes anything, header included: 4 + 3 = 7 for "abc". A wrong byte is Bad as soon as
// it is seen, without waiting for a full header.
TEST(RelayWire, ParseOneFrame) {
    struct Case {
        const char* name;
        std::string in;
        FrameParse::Status status;
        std::string payload;
        size_t consumed;
    } cases[] = {
        {"empty", "", FrameParse::Incomplete, "", 0},
        {"magic only", bytes({0xAA}), FrameParse::Incomplete, "", 0},
        {"header only", bytes({0xAA, 0x40, 0, 3}), FrameParse::Incomplete, "", 0},
        {"short payload", bytes({0xAA, 0x40, 0, 3}) + "ab", FrameParse::Incomplete, "", 0},
        {"complete", bytes({0xAA, 0x40, 0, 3}) + "abc", FrameParse::Ok, "abc", 7},
        {"complete plus more", bytes({0xAA, 0x40, 0, 1}) + "a" + bytes({0xAA}), FrameParse::Ok, "a", 5},
        {"empty payload", bytes({0xAA, 0x40, 0, 0}), FrameParse::Ok, "", 4},
        {"bad first byte", bytes({0xAB}), FrameParse::Bad, "", 0},
        {"bad second byte", bytes({0xAA, 0x41, 0, 0}), FrameParse::Bad, "", 0},
        {"text", "HTTP/1.1", FrameParse::Bad, "", 0},
    };
    for (const auto& c : cases) {
        FrameParse p = ParseFrame(c.in);
        EXPECT_EQ(p.status, c.status) << c.name;
        EXPECT_EQ(std::string(p.payload), c.payload) << c.name;
        EXPECT_EQ(p.consumed, c.consumed) << c.name;
    }
}

struct FeedCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> datagrams;
    bool ok;
    // Bytes still held after the last chunk; expected to be 0 after a failure.
    size_t pending;
};

// f1 is 9 bytes and f2 is 24. Cutting f2 after 10 leaves its header and 6 payload bytes pending,
// with nothing emitted for it yet.
TEST(RelayWire, ReassemblesAcrossReads) {
    const std::string f1 = BuildFrame("first");
    const std::string f2 = BuildFrame(std::string(20, 's'));
    const std::string f0 = BuildFrame("");
    const FeedCase cases[] = {
        {"two frames in one chunk", {f1 + f2}, {"first", std::string(20, 's')}, true, 0},
        {"frame then 10 bytes of the next", {f1 + f2.substr(0, 10)}, {"first"}, true, 10},
        {"... completed by the next chunk", {f1 + f2.substr(0, 10), f2.substr(10)},
         {"first", std::string(20, 's')}, true, 0},
        {"header split", {f1.substr(0, 1), f1.substr(1, 2), f1.substr(3)}, {"first"}, true, 0},
        {"lone empty frame is a datagram", {f0}, {""}, true, 0},
        {"empty frame then another", {f0 + f1}, {"", "first"}, true, 0},
        {"only part of a header", {f1.substr(0, 3)}, {}, true, 3},
        {"bad magic at once", {"GET / HTTP/1.1"}, {}, false, 0},
        {"good frame then misaligned", {f1 + "xyz"}, {"first"}, false, 0},
        {"misaligned after a split frame", {f1.substr(0, 6), f1.substr(6) + bytes({0xAA, 0x00})}, {"first"}, false, 0},
        {"nothing after a failure", {"x", f1}, {}, false, 0},
    };
    for (const auto& c : cases) {
        FrameReassembler r;
        std::vector<std::string> out;
        bool ok = true;
        // Feed stands left of && so that it runs for every chunk. The other way round, a failure
        // would skip the later chunks and "nothing after a failure" would never feed f1.
        for (const auto& ch : c.chunks) ok = r.Feed(ch, out) && ok;
        EXPECT_EQ(out, c.datagrams) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(r.Pending(), c.pending) << c.name;
    }
}

TEST(RelayWire, EverySplitOfAStreamYieldsTheSameDatagrams) {
    std::vector<std::string> sent = {"a", "", std::string(300, 'b'), "knx", std::string(1400, 'c'), ""};
    std::string stream;
    for (const auto& s : sent) stream += BuildFrame(s);
    // Each run feeds three chunks, cut at i and j. A chunk is empty when i is 0, j equals i or j
    // is the stream's end, so empty reads are covered as well.
    for (size_t i = 0; i <= stream.size(); i += 3) {
        for (size_t j = i; j <= stream.size(); j += 97) {
            FrameReassembler r;
            std::vector<std::string> out;
            ASSERT_TRUE(r.Feed(std::string_view(stream).substr(0, i), out));
            ASSERT_TRUE(r.Feed(std::string_view(stream).substr(i, j - i), out));
            ASSERT_TRUE(r.Feed(std::string_view(stream).substr(j), out));
            ASSERT_EQ(out, sent) << "split at " << i << "," << j;
            ASSERT_EQ(r.Pending(), 0u);
        }
    }
    // One byte per call puts a cut at every position of the stream, including those the steps of 3
    // and 97 pass over.
    FrameReassembler bytewise;
    std::vector<std::string> out;
    for (char ch : stream) ASSERT_TRUE(bytewise.Feed(std::string_view(&ch, 1), out));
    EXPECT_EQ(out, sent);
}

}  // namespace
