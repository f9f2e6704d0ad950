#include <gtest/gtest.h>

#include "platform/TcpClient.h"

namespace {

struct AsciiCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(AsciiBytes, OneQuestionMarkPerNonAsciiCharacter) {
    const AsciiCase cases[] = {
        {"plain", "V1CCT1abc", "V1CCT1abc"},
        {"empty", "", ""},
        {"two-byte", "t\xC3\xA4k", "t?k"},
        {"three-byte", "\xE2\x82\xAC" "1", "?1"},
        {"four-byte", "a\xF0\x9F\x98\x80z", "a?z"},
        {"stray continuation", "a\x80z", "a?z"},
        {"cut sequence at end", "ab\xE2\x82", "ab?"},
        {"lead byte then ascii", "\xC3z", "?z"},
        {"control bytes kept", std::string("a\0\r\n", 4), std::string("a\0\r\n", 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::AsciiBytes(c.in), c.out) << c.name;
}

}  // namespace
