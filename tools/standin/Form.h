#pragma once
// application/x-www-form-urlencoded bodies as the client sends them.
#include <map>
#include <string>
#include <string_view>

namespace standin {

/// Decodes one form value: "+" is a blank, "%XX" one byte (either case of hex digits).
/// A "%" that is not followed by two hex digits stays as it is (lenient, as browsers do).
std::string formDecode(std::string_view s);

/// Splits "a=1&b=2" into decoded names and values. A pair without "=" gets an empty value;
/// a repeated name keeps its last value; empty pairs ("a=1&&b=2") are skipped.
std::map<std::string, std::string> parseForm(std::string_view body);

}  // namespace standin
