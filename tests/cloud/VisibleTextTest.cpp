// What reaches a terminal or a log line from the service: control characters escaped,
// everything printable kept; and the columns a text takes.
#include <gtest/gtest.h>

#include <string>

#include "cloud/VisibleText.h"

namespace {

TEST(VisibleText, ControlCharactersBecomeVisibleEscapes) {
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"plain", "Huis 12", "Huis 12"},
        {"letters outside ASCII", "W\xC3\xA4rmepumpe \xE6\x9D\xB1\xF0\x9F\x8F\xA0",
         "W\xC3\xA4rmepumpe \xE6\x9D\xB1\xF0\x9F\x8F\xA0"},
        {"window title sequence", "\x1b]0;owned\x07", "\\e]0;owned\\x07"},
        {"clear screen and colour", "\x1b[2J\x1b[31mred", "\\e[2J\\e[31mred"},
        {"tab, new line, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"NUL and other C0", std::string("x\0y\x01\x1f", 5), "x\\x00y\\x01\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI and NEL as UTF-8",
         "\xC2\x9B"
         "2J\xC2\x85",
         "\\x9b2J\\x85"},
        {"no-break space stays",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"raw 8-bit CSI byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"cut and overlong sequences", "\xC3 \xC0\xAF", "\\xc3 \\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"backslash kept", "a\\e", "a\\e"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = cloud::visibleText(c.in);
        EXPECT_EQ(got, c.out);
        for (unsigned char b : got) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << int(b);
    }
}

TEST(VisibleText, DisplayWidthCountsColumnsNotBytes) {
    const struct {
        std::string in;
        int width;
    } cases[] = {
        {"Huis", 4},
        {"W\xC3\xA4rmepumpe", 10},        // one column for a two-byte letter
        {"e\xCC\x81", 1},                 // e + combining acute
        {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},  // two wide CJK characters
        {"\xEA\xB0\x80", 2},              // Hangul syllable
        {"\xF0\x9F\x8F\xA0", 2},          // emoji
        {"a\xE2\x80\x8B"
         "b",
         2},          // zero-width space
        {"\xFF", 1},  // a stray byte, escaped elsewhere
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud::displayWidth(c.in), c.width) << c.in;
}

}  // namespace
