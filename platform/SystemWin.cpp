/*
 * Answers the program's system questions through the wide Win32 calls, converting UTF-8 text on
 * the way in and back to UTF-8 for the arguments. The functions share no state and can be called
 * in any order. The largest one builds an access list from the process token's user, then opens or
 * creates the file with it. Failures come back as an empty optional, false or a fallback to argv,
 * not as exceptions of their own.
 */
#include "platform/System.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <shellapi.h>

#include <vector>

namespace platform {
namespace {

// Converts in two passes: the first only counts, the second fills. The length is explicit, so no
// terminator is counted: "Prüfung" is 8 bytes in UTF-8 and gives 7 wide characters.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace

std::optional<std::array<unsigned, 4>> programFileVersion() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::nullopt;
        // A path that does not fit is cut and the return equals the buffer size, so only a smaller
        // n is complete. With 260 characters, n = 260 means another try with 520.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) return std::nullopt;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &len) ||
        info == nullptr || len < sizeof(VS_FIXEDFILEINFO))
        return std::nullopt;
    // Each DWORD packs two 16-bit parts, the high one first: 0x00020005 in dwFileVersionMS gives
    // major 2, minor 5. info points into buffer, so the values are copied out here.
    return std::array<unsigned, 4>{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                                   HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

bool userRegistryKeyExists(const std::string& subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool createUserRegistryKey(const std::string& subkey) {
    HKEY key = nullptr;
    // This call opens an existing key as well as creating a missing one, so both cases count as
    // success.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void announceRunning(const std::string& name) {
    // Never closed: the system closes it when the process ends, however it ends.
    ::CreateMutexW(nullptr, FALSE, wide("Local\\" + name).c_str());
}

bool openFileOwnedByOtherUser(int) {
    return false;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    // Without a parsed command line, argv is used as it came, in whatever code page it has.
    if (!wargv) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        // The length -1 makes the count include the terminator: "abc" gives len 4 and a string of
        // 3. The second call then writes its zero onto the string's own terminator. An empty
        // argument gives len 1 and stays in the list as an empty string, so later arguments keep
        // their positions.
        const int len = ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(len > 0 ? static_cast<size_t>(len - 1) : 0, '\0');
        if (len > 1) ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), len, nullptr, nullptr);
        out.push_back(std::move(a));
    }
    ::LocalFree(wargv);
    return out;
}

bool restrictFileToUser(const std::string& path, std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    };
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail("no access token");
    std::vector<unsigned char> user(256);
    DWORD len = 0;
    const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &len);
    ::CloseHandle(token);
    if (!got) return fail("no user of the access token");
    // The SID lies inside the user buffer, which must therefore stay alive and unresized until the
    // access list is built.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return fail("no access list");
    // The descriptor only points to acl, so acl is freed after the last call that uses it. The
    // protected flag keeps the folder's inheritable entries out.
    SECURITY_DESCRIPTOR sd;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // A new file gets the list as it is made; an existing one has it set.
    HANDLE h = ::CreateFileW(wide(path).c_str(), READ_CONTROL | WRITE_DAC,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ::LocalFree(acl);
        return fail("cannot create the file");
    }
    bool ok = true;
    // OPEN_ALWAYS succeeds for an existing file too, but ignores the descriptor in sa and reports
    // ERROR_ALREADY_EXISTS. This must be read before another system call can replace the last
    // error.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        ok = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, acl, nullptr) == ERROR_SUCCESS;
    ::CloseHandle(h);
    ::LocalFree(acl);
    return ok || fail("cannot restrict the file to this user");
}

}  // namespace platform
