// Which proxy: the URL's syntax, the bypass lists and the choice, as tables.
#include <gtest/gtest.h>

#include "http/ProxyRules.h"

using proxy::BypassMatches;
using proxy::ParseProxyUrl;
using proxy::ParseSetting;

TEST(ProxyUrl, ReadsWhatUsersTypeAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* password;
        bool hasUser;
    } cases[] = {
        {"http://proxy.example.com:3128", true, "proxy.example.com", 3128, "", "", false},
        {"http://proxy:8080/", true, "proxy", 8080, "", "", false},
        {"HTTP://Proxy:8080", true, "Proxy", 8080, "", "", false},
        {"10.1.2.3:3128", true, "10.1.2.3", 3128, "", "", false},  // as environments hold it
        {"http://alice:s3cret@proxy:3128", true, "proxy", 3128, "alice", "s3cret", true},
        // A user without a password: used as it is, with an empty password.
        {"http://alice@proxy:3128", true, "proxy", 3128, "alice", "", true},
        {"http://alice:@proxy:3128", true, "proxy", 3128, "alice", "", true},
        // %-escapes decoded; a raw '@' in the password: the last '@' ends the user part.
        {"http://dom%5Calice:p%40ss%3Aw%25rd@proxy:3128", true, "proxy", 3128, "dom\\alice",
         "p@ss:w%rd", true},
        {"http://alice:p@ss@proxy:3128", true, "proxy", 3128, "alice", "p@ss", true},
        {"http://[::1]:3128", true, "::1", 3128, "", "", false},
        {"http://u:p@[2001:db8::7]:8080", true, "2001:db8::7", 8080, "u", "p", true},
        {"http://proxy:65535", true, "proxy", 65535, "", "", false},
        // Refused:
        {"http://proxy", false, "", 0, "", "", false},         // no port
        {"http://proxy:", false, "", 0, "", "", false},        // empty port
        {"http://proxy:0", false, "", 0, "", "", false},       // out of range
        {"http://proxy:65536", false, "", 0, "", "", false},   // out of range
        {"http://proxy:999999", false, "", 0, "", "", false},  // out of range
        {"http://proxy:31a", false, "", 0, "", "", false},     // not a number
        {"http://proxy:-1", false, "", 0, "", "", false},
        {"http://:3128", false, "", 0, "", "", false},              // no host
        {"http://::1:3128", false, "", 0, "", "", false},           // IPv6 without brackets
        {"http://[::1]", false, "", 0, "", "", false},              // IPv6 without port
        {"http://[::1:3128", false, "", 0, "", "", false},          // bracket not closed
        {"http://[zz::1]:3128", false, "", 0, "", "", false},       // no IPv6 address
        {"http://a:b%zz@proxy:3128", false, "", 0, "", "", false},  // bad escape
        {"http://a:b%4@proxy:3128", false, "", 0, "", "", false},   // cut escape
        {"http://a:b%@proxy:3128", false, "", 0, "", "", false},
        {"http://:pw@proxy:3128", false, "", 0, "", "", false},  // password without user
        {"https://proxy:3128", false, "", 0, "", "", false},     // TLS to the proxy: no
        {"socks5://proxy:1080", false, "", 0, "", "", false},
        {"http://proxy:3128/path", false, "", 0, "", "", false},
        {"http://pro xy:3128", false, "", 0, "", "", false},
        {"http://proxy:3128\r\nX: y", false, "", 0, "", "", false},
        {"http://pr%6Fxy:3128", true, "proxy", 3128, "", "", false},
        {"http://pr%2Fxy:3128", false, "", 0, "", "", false},  // '/' in a host name
        {"", false, "", 0, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto u = ParseProxyUrl(c.text, &why);
        ASSERT_EQ(u.has_value(), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->password, c.password);
        EXPECT_EQ(u->hasUser, c.hasUser);
        // The name shown anywhere never carries the credentials.
        EXPECT_EQ(u->Name().find('@'), std::string::npos);
    }
    EXPECT_EQ(ParseProxyUrl("http://u:p@[::1]:3128")->Name(), "[::1]:3128");
}

TEST(ProxyBypass, MatchesAsCurlAndWindowsDo) {
    struct Case {
        const char* list;
        const char* host;
        bool direct;
    } cases[] = {
        {"", "example.com", false},
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "EXAMPLE.COM.", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "example.com", true},
        {"*.example.com", "example.org", false},
        {"relay*.example.com", "relay7.example.com", true},
        {"relay*.example.com", "api.example.com", false},
        {"localhost, 127.0.0.1 ,.internal", "db.internal", true},
        {"localhost;127.0.0.1;<local>", "intranet", true},
        {"<local>", "intranet.example", false},
        {"foo.com bar.com", "x.bar.com", true},
        {"example.com:443", "example.com", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/8", "ten.example", false},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"[2001:db8::1]:443", "2001:db8:0:0:0:0:0:1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {",,;", "example.com", false},
        {".", "example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(BypassMatches(c.list, c.host), c.direct);
    }
}

TEST(ProxySetting, SystemNoneOrAnUrlAndTheChoiceFollowsIt) {
    EXPECT_EQ(ParseSetting("")->kind, proxy::Setting::System);
    EXPECT_EQ(ParseSetting(" System ")->kind, proxy::Setting::System);
    EXPECT_EQ(ParseSetting("NONE")->kind, proxy::Setting::None);
    const auto url = ParseSetting(" http://u:p@proxy:3128 ");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->kind, proxy::Setting::Url);
    EXPECT_EQ(url->url.password, "p");
    std::string why;
    // A mistyped keyword is no host, and an URL needs its scheme in the setting.
    for (const char* bad : {"sytem", "proxy:3128", "http://proxy", "https://proxy:3128"}) {
        EXPECT_FALSE(ParseSetting(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }

    const proxy::Setting system = *ParseSetting("system");
    struct Case {
        const char* name;
        proxy::Setting setting;
        const char* sysProxy;
        const char* sysBypass;
        const char* expect;  // the proxy's Name(), or "" for direct
        const char* why;
    } cases[] = {
        {"setting wins over the system", *url, "http://other:1", "", "proxy:3128", "setting"},
        {"none goes direct", *ParseSetting("none"), "http://other:1", "", "", "setting none"},
        {"system's proxy", system, "http://sys:8080", "", "sys:8080", "environment https_proxy"},
        {"system's bypass", system, "http://sys:8080", "api.example.com", "", "bypass list"},
        {"no system proxy", system, "", "", "", "environment https_proxy"},
        {"system's proxy does not read", system, "http://sys", "", "", "does not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const proxy::Choice ch = proxy::Choose(c.setting, "api.example.com", c.sysProxy,
                                               c.sysBypass, "environment https_proxy");
        EXPECT_EQ(ch.proxy ? ch.proxy->Name() : std::string(), c.expect);
        EXPECT_NE(ch.why.find(c.why), std::string::npos) << ch.why;
        EXPECT_EQ(proxy::Describe("api.example.com", ch).find("u:p"), std::string::npos);
    }
}

TEST(ProxySchemes, FirstWordOfEachChallengeOnceInOrder) {
    EXPECT_EQ(proxy::SchemesOffered({"Digest realm=\"x\", nonce=\"1\"", "Basic realm=\"x\"",
                                     "basic realm=\"y\"", "NTLM", "Negotiate"}),
              "Digest, Basic, NTLM, Negotiate");
    // Nothing a proxy sends reaches a user's eyes unless it is a plain word.
    EXPECT_EQ(proxy::SchemesOffered({"\x1b[31mEvil", "", "  ", "<b>x</b> y", "Basic"}), "Basic");
}
