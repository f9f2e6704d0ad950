#pragma once
#include <string>

/// The localised text for index 1..8 in the language applang (a lower-case code, matched
/// exactly: "pt", "fi", "no"/"nb", "se", "it", "es", "fr", "de", "nl"; anything else is
/// English). An index outside 1..8 gives an empty text. UTF-8.
std::string langText(const std::string& applang, int index);
