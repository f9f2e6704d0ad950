#pragma once
// What the program asks of the operating system outside the network: the version resource
// of its own executable, and the per-user key of the Windows registry. No Qt.
#include <array>
#include <optional>
#include <string>
#include <vector>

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
/// The program's arguments as UTF-8. On Windows they are read from the wide command line
/// (CommandLineToArgvW): argv holds them in the ANSI code page, which the manifest's UTF-8
/// code page makes UTF-8 only from Windows 10 1903 on, so a name such as "Prüfung.log"
/// would arrive changed before. Elsewhere argv as it is.
std::vector<std::string> commandLineArguments(int argc, char** argv);

/// commandLineArguments with an argv over them, for the option readers that take argc and
/// argv. It must outlive every use of argc and argv.
class Utf8Arguments {
  public:
    Utf8Arguments(int argc, char** argv) : args_(commandLineArguments(argc, argv)) {
        for (std::string& a : args_) ptrs_.push_back(a.data());
        ptrs_.push_back(nullptr);
    }
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<char*> ptrs_;
};

/// Creates the file at path (UTF-8) unless it exists, and on Windows gives it an access
/// list of this user alone, not inherited from its folder (file permissions, which Qt's
/// setPermissions changes, do not change an access list there); an existing file of this
/// user's gets the same list. On POSIX nothing (the caller opens the file with mode 0600).
/// False, with the reason in *error, when that fails.
bool restrictFileToUser(const std::string& path, std::string* error);

}  // namespace platform
