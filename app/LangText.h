#pragma once
#include <string>

/// Texts per language. 1..8 the window's own texts; 9..12 why a link ended, short, under
/// its image ("%1" is the link's local port); 13..16 the same as full sentences for the
/// image's tooltip; 17 the hint to the README on Linux, after the sentence of text 14;
/// 18..21 a link that heals and the relay's round-trip time; 22..27 why a log-in failed,
/// each following text 1 and ": "; 28 and 29 a link the service took away, short and in
/// full; 30..33 why a log-in failed at the proxy ("%2" the proxy, "%3" the schemes it
/// offered); 34..37 and 38..41 a link the proxy stopped, short and in full; 42 and 43 a
/// local program of another user refused by an open link ("%1" the account), short and in
/// full.
inline constexpr int kLangTextCount = 43;

enum LangTextIndex : int {
    TextPortInUse = 9,
    TextPortNeedsPermission = 10,
    TextRelayUnreachable = 11,
    TextRefusedByService = 12,
    TextPortInUseFull = 13,
    TextPortNeedsPermissionFull = 14,
    TextRelayUnreachableFull = 15,
    TextRefusedByServiceFull = 16,
    TextPortsBelow1024Hint = 17,
    // A link that heals: short under its image ("%1" the try), and the sentence of its
    // tooltip ("%2" the last reason); the relay's round-trip time, and the warning of a
    // slow path ("%1" ms).
    TextReconnecting = 18,
    TextReconnectingFull = 19,
    TextRelayRoundTrip = 20,
    TextSlowRelayPath = 21,
    // Why a log-in failed, after text 1 and ": " ("%1" is the service's host, and its
    // port where nothing answered).
    TextLoginUntrusted = 22,
    TextLoginHostUnknown = 23,
    TextLoginNoAnswer = 24,
    TextLoginTimedOut = 25,
    TextLoginRefused = 26,
    TextLoginNoList = 27,
    TextClosedByService = 28,
    TextClosedByServiceFull = 29,
    TextLoginProxyNoAnswer = 30,
    TextLoginProxyAuthNeeded = 31,
    TextLoginProxyAuthRefused = 32,
    TextLoginProxyRefused = 33,
    TextProxyNoAnswer = 34,
    TextProxyAuthNeeded = 35,
    TextProxyAuthRefused = 36,
    TextProxyRefused = 37,
    TextProxyNoAnswerFull = 38,
    TextProxyAuthNeededFull = 39,
    TextProxyAuthRefusedFull = 40,
    TextProxyRefusedFull = 41,
    TextRefusedOtherUser = 42,
    TextRefusedOtherUserFull = 43,
};

/// The window's languages other than English, in the one order every table of texts keeps:
/// Portuguese "pt", Finnish "fi", Norwegian "no" or "nb", Swedish "se" (not "sv"), Italian
/// "it", Spanish "es", French "fr", German "de", Dutch "nl". The slot 0..8 of applang (a
/// lower-case code, matched exactly), or -1 for anything else, which is English.
inline constexpr int kLanguageSlots = 9;
int languageSlot(const std::string& applang);

/// The localised text for index 1..kLangTextCount in the language applang (a lower-case
/// code, matched exactly: "pt", "fi", "no"/"nb", "se", "it", "es", "fr", "de", "nl";
/// anything else is English). An index outside that range gives an empty text. UTF-8.
std::string langText(const std::string& applang, int index);

namespace cloud {
enum class LoginFailure;
}

/// What the log-in panel says when a log-in failed: text 1, ": " and why, in the language
/// applang, with the service's host in place of "%1", the proxy in place of "%2" and the
/// schemes it offered in place of "%3".
std::string loginFailedText(const std::string& applang, cloud::LoginFailure kind,
                            const std::string& host, const std::string& proxy = {},
                            const std::string& schemes = {});
