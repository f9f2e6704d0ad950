#pragma once
// Text that came from the network, made safe to print on a terminal or to write as one
// log line. Pure functions, no Qt.
#include <string>
#include <string_view>

namespace cloud {

/// The text with every control character shown as a visible escape instead of acting on
/// the terminal: ESC as "\e", tab, line feed and carriage return as "\t", "\n", "\r",
/// other C0 characters, DEL and the C1 characters U+0080..U+009F as "\xHH", and every
/// byte that is not part of well-formed UTF-8 as "\xHH" too. Everything else, letters
/// outside ASCII included, stays as it is. The result is one line of valid UTF-8.
std::string visibleText(std::string_view utf8);

/// Columns the text takes on a terminal: wide (East Asian) characters count two,
/// combining marks and zero-width characters none, everything else one.
int displayWidth(std::string_view utf8);

}  // namespace cloud
