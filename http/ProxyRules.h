#pragma once
// Which proxy, as pure functions: the proxy URL's syntax, the bypass lists, and the
// choice between the setting and what the system says. No sockets, no environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

/// An HTTP proxy: http://[user[:password]@]host:port.
struct ProxyUrl {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    uint16_t port = 0;
    std::string user;      // %-escapes decoded
    std::string password;  // %-escapes decoded; empty for a user without one
    bool hasUser = false;
    /// "host:port" (an IPv6 address in brackets): how the proxy is named to anyone, never
    /// with the credentials.
    std::string Name() const;
};

/// Reads "http://[user[:password]@]host:port" with an optional trailing "/"; the scheme
/// may be left out ("host:port", as environment variables often hold it). Nothing on
/// failure, with the reason in *why: another scheme, no host, no port or one outside
/// 1..65535, a path, a bad %-escape, blanks or control characters.
std::optional<ProxyUrl> ParseProxyUrl(std::string_view text, std::string* why = nullptr);

/// Whether host goes direct by the bypass list (case does not matter):
/// - entries separated by commas, semicolons or blanks (no_proxy, and Windows' list);
/// - "*" alone: every host;
/// - a name, with or without a leading "." (or "*."): that name and every name under it;
/// - an IPv4 address, or one with a prefix length ("10.0.0.0/8"): addresses in it;
/// - an IPv6 address, with or without brackets: that address;
/// - "<local>" (Windows): every name without a dot;
/// - an entry's ":port" is ignored.
bool BypassMatches(std::string_view list, std::string_view host);

/// The `proxy` setting: "system", "none" or a proxy URL (keywords in any case, blanks
/// around ignored).
struct Setting {
    enum Kind { System, None, Url };
    Kind kind = System;
    ProxyUrl url;
};
/// Nothing for a value that is none of them, with the reason in *why.
std::optional<Setting> ParseSetting(std::string_view text, std::string* why = nullptr);

/// Where the connection to one host goes, and why.
struct Choice {
    std::optional<ProxyUrl> proxy;  // none: direct
    std::string why;  // "setting", "environment https_proxy", "script ...", "no_proxy", ...
};

/// The choice for host: the setting's proxy for every host, none for "none"; for
/// "system" the system's proxy (given as systemProxy, systemBypass and systemSource),
/// direct when the bypass list matches or the system names no proxy, and direct, with
/// the reason, when the system's proxy does not read.
Choice Choose(const Setting& setting, std::string_view host, std::string_view systemProxy,
              std::string_view systemBypass, std::string_view systemSource);

/// One line for the diagnostics: "proxy for HOST: NAME (why)" or "proxy for HOST: none
/// (why)"; never a credential.
std::string Describe(std::string_view host, const Choice& c);

/// The schemes a 407 offers, from the values of its Proxy-Authenticate headers
/// ("Digest realm=...", "Basic realm=..."): their first words, in order, once each,
/// joined with ", ".
std::string SchemesOffered(const std::vector<std::string>& values);

}  // namespace proxy
