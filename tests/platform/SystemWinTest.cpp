// What the program asks of Windows for its log file: a file of this user's alone by its
// access list, under a name in any script, named on a command line in any script.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/System.h"

namespace {

std::wstring wide(const std::string& s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string tempFolder() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    return utf8(std::wstring(buf, n));
}

// Whether the file's access list is protected from its folder's and lets no one but this
// user in.
bool onlyThisUser(const std::wstring& path, std::string* why, bool readsCount = true) {
    HANDLE token = nullptr;
    std::vector<unsigned char> user(256);
    DWORD len = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &len)) {
        *why = "no user";
        return false;
    }
    ::CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        *why = "access list not readable";
        return false;
    }
    bool ok = dacl != nullptr;
    if (!ok) *why = "no access list: everyone may";
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart));
        // What lets an account read or change the file's contents.
        const DWORD contents = (readsCount ? FILE_READ_DATA | GENERIC_READ : 0) | FILE_WRITE_DATA |
                               FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL;
        // The system itself (Wine's list, derived from the file's mode, names it) is no
        // other user.
        if (!::EqualSid(sid, self) && !::IsWellKnownSid(sid, WinLocalSystemSid) &&
            (allowed->Mask & contents)) {
            LPWSTR text = nullptr;
            ::ConvertSidToStringSidW(sid, &text);
            *why = "another account is let in: " + (text ? utf8(text) : std::string("?")) +
                   " with rights " + std::to_string(allowed->Mask);
            if (text) ::LocalFree(text);
            ok = false;
        }
    }
    ::LocalFree(sd);
    return ok;
}

bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST(WindowsFiles, ALogFileIsThisUsersAloneWhateverItsName) {
    const std::string name = "rz-Pr\xc3\xbc" "fung-\xe6\x97\xa5\xe6\x9c\xac-" + std::to_string(::GetCurrentProcessId());
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a file that was there" : "a new file");
        const std::string path = tempFolder() + name + (existing ? "-old.log" : ".log");
        const std::wstring wpath = wide(path);
        ::DeleteFileW(wpath.c_str());
        if (existing) {
            HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ::CloseHandle(h);
        }
        std::string error;
        ASSERT_TRUE(platform::restrictFileToUser(path, &error)) << error;
        EXPECT_NE(::GetFileAttributesW(wpath.c_str()), INVALID_FILE_ATTRIBUTES) << "not under its own name";
        std::string why;
        // Wine keeps no access list of its own: it derives one from the Linux file's mode,
        // which it sets from the list for a new file, but for one that was there leaves
        // readable by all (measured: 0775). Real Windows keeps the list as it was set.
        EXPECT_TRUE(onlyThisUser(wpath, &why, !(existing && underWine()))) << why;
        ::DeleteFileW(wpath.c_str());
    }
}

// The arguments as the user typed them, in any script: this test program runs itself with
// a non-ASCII argument and the child writes back what it received.
TEST(WindowsFiles, ArgumentsArriveAsUtf8) {
    const std::string arg = "C:\\Pr\xc3\xbc" "fung \xe6\x97\xa5\xe6\x9c\xac.log";
    const std::string out = tempFolder() + "rz-args-" + std::to_string(::GetCurrentProcessId()) + ".txt";
    wchar_t exe[MAX_PATH * 2];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=WindowsFiles.EchoArgumentsForTheTest \"--rz-out=" +
                       wide(out) + L"\" \"" + wide(arg) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    std::ifstream in(std::filesystem::path(wide(out)), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    ::DeleteFileW(wide(out).c_str());
    EXPECT_EQ(got, arg);
}

// The child of ArgumentsArriveAsUtf8; skipped when run on its own.
TEST(WindowsFiles, EchoArgumentsForTheTest) {
    const std::vector<std::string> args = platform::commandLineArguments(0, nullptr);
    std::string out;
    for (const std::string& a : args)
        if (a.rfind("--rz-out=", 0) == 0) out = a.substr(9);
    if (out.empty()) GTEST_SKIP() << "run by ArgumentsArriveAsUtf8";
    std::ofstream(std::filesystem::path(wide(out)), std::ios::binary) << args.back();
}

}  // namespace
