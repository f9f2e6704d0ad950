#pragma once
#include <string>

/// The program's file version, read back at run time: major, minor, release, build as
/// decimal strings (1.1.0.0 gives "1", "1", "0", "0"); all empty when the executable carries no
/// version information.
void getVersion(std::string& major, std::string& minor, std::string& release, std::string& build);
