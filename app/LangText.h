#pragma once
#include <string>

/// Texts per language. 1..8 the window's own texts; 9..12 why a link ended, short, under
/// its image ("%1" is the link's local port); 13..16 the same as full sentences for the
/// image's tooltip; 17 the hint to the README on Linux, after the sentence of text 14;
/// 18..21 a link that heals and the relay's round-trip time.
inline constexpr int kLangTextCount = 21;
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
};

/// The localised text for index 1..kLangTextCount in the language applang (a lower-case
/// code, matched exactly: "pt", "fi", "no"/"nb", "se", "it", "es", "fr", "de", "nl";
/// anything else is English). An index outside that range gives an empty text. UTF-8.
std::string langText(const std::string& applang, int index);
