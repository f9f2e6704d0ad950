/*
 * Spells out control characters and malformed bytes in UTF-8 text, and counts the columns a text
 * takes. Both walks step by the length decode returns; on 0 they take a single byte and try again
 * at the next, so broken input cannot stall them. A raw control character or bad byte counts as
 * one column but is spelled with two or four, so escaped text has to be measured after escaping.
 */
#include "cloud/VisibleText.h"

#include <cstdint>

namespace cloud {

namespace {

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes the well-formed UTF-8 sequence at s[i] into cp and returns its length; 0 when
// the bytes there are not one (overlong forms and surrogates included).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const size_t left = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // C0 and C1 could only encode values below 0x80, so they are refused. Testing left first keeps
    // b() inside the view. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && isCont(b(1))) {
        cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && isCont(b(1)) && isCont(b(2))) {
        // E0 with a second byte below A0 is overlong (under 0x800); ED with one above 9F is a
        // surrogate.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
        cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && isCont(b(1)) && isCont(b(2)) && isCont(b(3))) {
        // Below F0 90 the value would fit three bytes; above F4 8F it would pass 0x10FFFF.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
        cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        return 4;
    }
    return 0;
}

// Writes the low eight bits only, so v must be at most 0xFF.
void appendHex(std::string& out, unsigned v) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[(v >> 4) & 0xF];
    out += digits[v & 0xF];
}

bool zeroWidth(uint32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) ||
           (cp >= 0x0591 && cp <= 0x05BD) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
           (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
           (cp >= 0xFE20 && cp <= 0xFE2F) || cp == 0xFEFF;
}

bool wide(uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
           (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

std::string visibleText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t n = decode(utf8, i, cp);
        if (n == 0) {
            // A sequence cut short is spelled byte by byte: E2 82 at the end becomes \xe2\x82.
            appendHex(out, static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (cp == 0x1B)
            out += "\\e";
        else if (cp == '\t')
            out += "\\t";
        else if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            appendHex(out, cp);
        else
            out.append(utf8.substr(i, n));
        i += n;
    }
    return out;
}

int displayWidth(std::string_view utf8) {
    int width = 0;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = 0;
        const size_t n = decode(utf8, i, cp);
        if (n == 0) {
            ++width;
            ++i;
            continue;
        }
        // Widths add up per code point: e plus U+0301 takes 1 column, while two wide emoji joined
        // by U+200D take 4.
        width += zeroWidth(cp) ? 0 : wide(cp) ? 2 : 1;
        i += n;
    }
    return width;
}

}  // namespace cloud
