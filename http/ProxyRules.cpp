/*
 * Decides how to reach a host from a proxy setting, the system's proxy and its bypass list,
 * working only on the strings passed in and keeping no state between calls. Choose ties it
 * together: a fixed setting answers at once, while the system's proxy goes through BypassMatches
 * first and ParseProxyUrl second. BypassMatches normalises the host and hands each list entry to
 * entryMatches, which compares them as IPv6, IPv4 or names. ParseSetting reads a URL with the same
 * ParseProxyUrl. Failure is told by the return value, with a fixed text in the optional why, so a
 * reason never repeats the URL or its password.
 */
#include "http/ProxyRules.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace proxy {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char from 0x80 up can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only s is lower-cased, so prefix must already be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// Returns the digit's value, or -1 for any other character, which callers test with "< 0".
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 2.1: "%" and two hex digits; anything else after a "%" is no URL.
bool percentDecode(std::string_view in, std::string& out) {
    // On a bad escape out keeps what was decoded so far, so it is meaningful only after true.
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the input: "%4" has size 2, and 0 + 2 >= 2 refuses it before
        // in[i + 2] is read.
        if (i + 2 >= in.size()) return false;
        const int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        // With the loop's own ++i this passes all three characters, so decoded text is not decoded
        // again: "%2541" gives "%41".
        i += 2;
    }
    return true;
}

// Sets the reason if the caller wants one; the text is a literal, never a part of the input.
bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

// Dotted quad, four decimal numbers 0..255 without leading zeros' ambiguity.
bool isIPv4(std::string_view s, uint32_t* value = nullptr) {
    uint32_t v = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        int n = 0;
        // Three digits at most, so n cannot overflow; a fourth digit is left over and fails the
        // '.' test or the end test below.
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            n = n * 10 + (s[i++] - '0');
        // A lone "0" passes, but "01" is refused because some readers take a leading zero as
        // octal.
        if (i == start || n > 255 || (i - start > 1 && s[start] == '0')) return false;
        v = (v << 8) | static_cast<uint32_t>(n);
        if (++parts < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    if (i != s.size()) return false;
    if (value) *value = v;
    return true;
}

using IPv6 = std::array<uint16_t, 8>;

// RFC 4291 2.2: eight groups of up to four hex digits, one "::" for a run of zeros, the
// last 32 bits optionally as a dotted quad. No zone ("%eth0").
bool isIPv6(std::string_view s, IPv6* value = nullptr) {
    // Groups before the "::" collect in head and those after it in tail, because the length of the
    // gap is known only at the end. For "fe80::1" head is {fe80} and tail is {1}.
    std::vector<uint16_t> head, tail;
    bool gap = false;
    std::vector<uint16_t>* cur = &head;
    size_t i = 0;
    // A leading "::" is taken here because the loop expects each round to start at a group; a
    // single leading ':' is refused.
    if (s.substr(0, 2) == "::") {
        gap = true;
        cur = &tail;
        i = 2;
    } else if (!s.empty() && s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        const size_t end = s.find(':', i);
        const std::string_view group =
            s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        uint32_t v4 = 0;
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!isIPv4(group, &v4)) return false;
            cur->push_back(static_cast<uint16_t>(v4 >> 16));
            cur->push_back(static_cast<uint16_t>(v4 & 0xFFFF));
            i = s.size();
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        int v = 0;
        for (char c : group) {
            const int d = hexDigit(c);
            if (d < 0) return false;
            v = v * 16 + d;
        }
        cur->push_back(static_cast<uint16_t>(v));
        if (end == std::string_view::npos) {
            i = s.size();
            break;
        }
        i = end + 1;
        // A second ':' right after a group's own is the "::". A second gap is refused since the
        // split of the zeros would be ambiguous, and a third ':' in a row gives an empty group
        // next round.
        if (i < s.size() && s[i] == ':') {
            if (gap) return false;
            gap = true;
            cur = &tail;
            ++i;
        } else if (i == s.size()) {
            return false;  // a single ':' at the end
        }
    }
    const size_t n = head.size() + tail.size();
    // With a gap at most seven groups may be written, so that "::" stands for at least one;
    // without a gap all eight are required.
    if (gap ? n > 7 : n != 8) return false;
    if (value) {
        // Zeros first, then head at the front and tail at the back, so the untouched middle is the
        // gap. Two spellings of one address thus compare equal.
        value->fill(0);
        std::copy(head.begin(), head.end(), value->begin());
        std::copy(tail.begin(), tail.end(), value->end() - static_cast<long>(tail.size()));
    }
    return true;
}

// Returns a view into the argument, which must outlive the result.
std::string_view unbracket(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
    return s;
}

// '*' stands for any run of characters; no other pattern characters.
bool glob(std::string_view pattern, std::string_view text) {
    // star is the index of the last '*' passed, and mark the place in text where the run it covers
    // ends for now.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' takes one more character and the rest of the pattern is
            // tried again. With "a*bc" on "abbc", 'c' fails against the second 'b', mark goes from
            // 1 to 2, and "bc" then matches. Earlier stars need no retry.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Expects both arguments in lower case and host without brackets or a final dot, as BypassMatches
// prepares them; the comparisons here are exact.
bool entryMatches(std::string_view entry, const std::string& host) {
    if (entry == "*") return true;
    // An IPv6 address has no dot either, so it must be ruled out or it would count as a local
    // name.
    if (entry == "<local>") return host.find('.') == std::string::npos && !isIPv6(host);
    // An IPv6 entry, bracketed or bare, with an optional port after the bracket.
    std::string_view e = entry;
    // Brackets show where the address ends, so "[::1]:8080" is cut to "::1". Without them only a
    // single ':' can mark a port; two or more mean a bare IPv6 address, which stays whole.
    if (!e.empty() && e.front() == '[') {
        const size_t close = e.find(']');
        if (close == std::string_view::npos) return false;
        e = e.substr(1, close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
        e = e.substr(0, e.find(':'));  // "host:port": the port is not looked at
    }
    IPv6 h6{}, e6{};
    // Compares the parsed groups rather than the text, so "::1" matches "0:0:0:0:0:0:0:1".
    if (isIPv6(host, &h6)) return isIPv6(e, &e6) && h6 == e6;
    uint32_t h4 = 0;
    const size_t slash = e.find('/');
    if (isIPv4(host, &h4)) {
        uint32_t net = 0;
        if (slash == std::string_view::npos) return isIPv4(e, &net) && net == h4;
        const std::string_view bits = e.substr(slash + 1);
        if (!isIPv4(e.substr(0, slash), &net) || bits.empty() || bits.size() > 2) return false;
        int n = 0;
        for (char c : bits) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n > 32) return false;
        // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the
        // shift is 24 and the mask 0xFF000000.
        const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
        return (net & mask) == (h4 & mask);
    }
    if (e.find('*') != std::string_view::npos) {
        // Windows' "*.example.com" also stands for the domain itself, as no_proxy's
        // ".example.com" does.
        if (e.size() > 2 && e.substr(0, 2) == "*." && host == e.substr(2)) return true;
        return glob(e, host);
    }
    if (!e.empty() && e.front() == '.') e.remove_prefix(1);
    if (!e.empty() && e.back() == '.') e.remove_suffix(1);
    if (e.empty()) return false;
    if (host == e) return true;
    // The character before the suffix must be a dot: "example.com" matches "a.example.com" but not
    // "notexample.com". The size test keeps both index computations from going below zero.
    return host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
           host[host.size() - e.size() - 1] == '.';
}

}  // namespace

// A ':' in host means an IPv6 address, since ParseProxyUrl admits none in a name: "::1" with port
// 8080 gives "[::1]:8080".
std::string ProxyUrl::Name() const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::optional<ProxyUrl> ParseProxyUrl(std::string_view text, std::string* why) {
    ProxyUrl u;
    std::string_view r = text;
    for (char c : r)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            fail(why, "blank or control character in the proxy URL");
            return std::nullopt;
        }
    const size_t scheme = r.find("://");
    if (scheme != std::string_view::npos) {
        if (lower(r.substr(0, scheme)) != "http") {
            fail(why, "only http:// proxies are supported");
            return std::nullopt;
        }
        r.remove_prefix(scheme + 3);
    }
    // Only one final '/' is dropped; a second one fails the path check that follows.
    if (!r.empty() && r.back() == '/') r.remove_suffix(1);
    // This looks at the credentials too, so a '/', '?' or '#' in a password has to be written as
    // an escape, such as "%2F".
    if (r.find_first_of("/?#") != std::string_view::npos) {
        fail(why, "a proxy URL has no path");
        return std::nullopt;
    }
    // The last '@': a password may hold one only %-escaped, but users type it raw.
    const size_t at = r.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = r.substr(0, at);
        // Split at the first ':' and before decoding: "u:a:b" gives the password "a:b", and a user
        // name may hold a colon as "%3A".
        const size_t colon = userinfo.find(':');
        if (!percentDecode(userinfo.substr(0, colon), u.user) ||
            (colon != std::string_view::npos &&
             !percentDecode(userinfo.substr(colon + 1), u.password))) {
            fail(why, "bad %-escape in the proxy URL's user or password");
            return std::nullopt;
        }
        if (u.user.empty()) {
            fail(why, "the proxy URL has a password but no user name");
            // Only a password without a user is an error. An empty userinfo, as in "@host:80",
            // means no credentials, and the reason just set is cleared on success at the end.
            if (!u.password.empty()) return std::nullopt;
        }
        u.hasUser = !u.user.empty();
        r.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!r.empty() && r.front() == '[') {
        const size_t close = r.find(']');
        if (close == std::string_view::npos || !isIPv6(r.substr(1, close - 1))) {
            fail(why, "bad IPv6 address in the proxy URL");
            return std::nullopt;
        }
        u.host = std::string(r.substr(1, close - 1));
        r.remove_prefix(close + 1);
        if (r.empty() || r.front() != ':') {
            fail(why, "the proxy URL has no port");
            return std::nullopt;
        }
        portText = r.substr(1);
    } else {
        const size_t colon = r.rfind(':');
        if (colon == std::string_view::npos) {
            fail(why, "the proxy URL has no port");
            return std::nullopt;
        }
        // Without brackets, the last group of "::1:8080" could not be told from a port.
        if (r.substr(0, colon).find(':') != std::string_view::npos) {
            fail(why, "an IPv6 proxy address must stand in brackets");
            return std::nullopt;
        }
        if (!percentDecode(r.substr(0, colon), u.host)) {
            fail(why, "bad %-escape in the proxy's host");
            return std::nullopt;
        }
        portText = r.substr(colon + 1);
        // Checked after decoding, so an escape cannot bring in a character that the plain form may
        // not have: "%2F" is refused as '/'.
        for (unsigned char c : u.host)
            if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
                fail(why, "the proxy's host is no host name or address");
                return std::nullopt;
            }
    }
    if (u.host.empty()) {
        fail(why, "the proxy URL has no host");
        return std::nullopt;
    }
    // Five digits at most keep the sum below within 99999, so the int cannot overflow before the
    // range test.
    if (portText.empty() || portText.size() > 5) {
        fail(why,
             portText.empty() ? "the proxy URL has no port" : "the proxy's port is out of range");
        return std::nullopt;
    }
    int port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') {
            fail(why, "the proxy's port is not a number");
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        fail(why, "the proxy's port is out of range");
        return std::nullopt;
    }
    u.port = static_cast<uint16_t>(port);
    // Clears a reason left by the empty-userinfo case or by the caller, so an empty *why goes with
    // success.
    if (why) why->clear();
    return u;
}

bool BypassMatches(std::string_view list, std::string_view hostText) {
    std::string host = lower(unbracket(hostText));
    if (!host.empty() && host.back() == '.') host.pop_back();
    // An empty host matches nothing, not even "*".
    if (host.empty()) return false;
    size_t i = 0;
    while (i < list.size()) {
        const size_t end = list.find_first_of(",; \t", i);
        const std::string entry =
            lower(list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        // Neighbouring separators, as in "a, b", yield empty entries, which are skipped.
        if (!entry.empty() && entryMatches(entry, host)) return true;
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return false;
}

std::optional<Setting> ParseSetting(std::string_view text, std::string* why) {
    // Blanks are trimmed here because ParseProxyUrl refuses them anywhere in its text.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    Setting s;
    const std::string word = lower(text);
    // The keywords leave *why untouched; the returned value alone tells success.
    if (word.empty() || word == "system") return s;
    if (word == "none") {
        s.kind = Setting::None;
        return s;
    }
    std::optional<ProxyUrl> u = ParseProxyUrl(text, why);
    if (!u) return std::nullopt;
    // The setting is an URL with its scheme: "system"/"none" mistyped must not read as a
    // host.
    if (!startsWithNoCase(text, "http://")) {
        if (why) *why = "not system, none or http://host:port";
        return std::nullopt;
    }
    s.kind = Setting::Url;
    s.url = std::move(*u);
    return s;
}

Choice Choose(const Setting& setting, std::string_view host, std::string_view systemProxy,
              std::string_view systemBypass, std::string_view systemSource) {
    Choice c;
    switch (setting.kind) {
        case Setting::None:
            c.why = "setting none";
            return c;
        // A proxy from the setting holds for every host; the system's bypass list is consulted
        // only for System.
        case Setting::Url:
            c.proxy = setting.url;
            c.why = "setting";
            return c;
        case Setting::System:
            break;
    }
    if (systemProxy.empty()) {
        c.why = systemSource.empty() ? std::string("none") : std::string(systemSource);
        return c;
    }
    // Asked before the proxy is parsed, so a listed host goes direct for that reason even when the
    // system's proxy text is unreadable.
    if (BypassMatches(systemBypass, host)) {
        c.why = "bypass list (" + std::string(systemSource) + ")";
        return c;
    }
    std::string why;
    c.proxy = ParseProxyUrl(systemProxy, &why);
    // An unreadable system proxy leaves c.proxy empty, which means direct; why carries the
    // parser's fixed text and not the proxy string, which may hold a password.
    if (!c.proxy) {
        c.why = std::string(systemSource) + " does not read: " + why;
        return c;
    }
    c.why = std::string(systemSource);
    return c;
}

std::string Describe(std::string_view host, const Choice& c) {
    return "proxy for " + std::string(host) + ": " + (c.proxy ? c.proxy->Name() : "none") + " (" +
           c.why + ")";
}

// Reads one scheme from each value and keeps the spelling seen first: "Digest realm=x", "basic"
// and "DIGEST" give "Digest, basic".
std::string SchemesOffered(const std::vector<std::string>& values) {
    std::string out;
    std::vector<std::string> seen;
    for (const std::string& v : values) {
        size_t b = v.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        size_t e = v.find_first_of(" \t,", b);
        // Empty when the value starts with a comma; the word test then skips it.
        std::string scheme = v.substr(b, e == std::string::npos ? std::string::npos : e - b);
        // Only a word of letters, digits and '-' names a scheme; anything else is not shown.
        bool word = !scheme.empty() && scheme.size() <= 32;
        for (unsigned char ch : scheme)
            if (!(std::isalnum(ch) || ch == '-')) word = false;
        if (!word) continue;
        // Duplicates are found by the lower-case form, since scheme names ignore case.
        const std::string key = lower(scheme);
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == key;
        if (dup) continue;
        seen.push_back(key);
        if (!out.empty()) out += ", ";
        out += scheme;
    }
    return out;
}

}  // namespace proxy
