#pragma once
// What the program asks of the operating system outside the network: the version resource
// of its own executable, and the per-user key of the Windows registry. No Qt.
#include <array>
#include <optional>
#include <string>

namespace platform {

/// The file version (major, minor, release, build) from the running executable's version
/// resource; none where executables carry no such resource or it cannot be read.
std::optional<std::array<unsigned, 4>> programFileVersion();

/// Whether HKEY_CURRENT_USER\<subkey> exists (a path with backslashes); false off Windows.
bool userRegistryKeyExists(const std::string& subkey);
/// Creates HKEY_CURRENT_USER\<subkey> unless it exists; true when it exists afterwards.
/// False off Windows.
bool createUserRegistryKey(const std::string& subkey);

/// Marks the process as running under name for as long as it lives, where another program
/// can see it: on Windows a named mutex of the user's session ("Local\\<name>"), which the
/// uninstaller asks for before it removes anything. Nothing elsewhere.
void announceRunning(const std::string& name);

/// The open file (a C runtime descriptor) belongs to another user than the one this
/// process runs as. False where the system keeps no such owner (Windows: the folders a
/// user writes to are that user's by their access lists).
bool openFileOwnedByOtherUser(int fd);

}  // namespace platform
