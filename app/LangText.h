#pragma once
#include <string>

/// Texts per language. 1..8 the window's own texts; 9..12 why a link ended, short, under
/// its image ("%1" is the link's local port); 13..16 the same as full sentences for the
/// image's tooltip; 17 the hint to the README on Linux, after the sentence of text 14;
/// 18 and 19 a link the service took away, short and in full.
inline constexpr int kLangTextCount = 19;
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
    TextClosedByService = 18,
    TextClosedByServiceFull = 19,
};

/// The localised text for index 1..kLangTextCount in the language applang (a lower-case
/// code, matched exactly: "pt", "fi", "no"/"nb", "se", "it", "es", "fr", "de", "nl";
/// anything else is English). An index outside that range gives an empty text. UTF-8.
std::string langText(const std::string& applang, int index);
