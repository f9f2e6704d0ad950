#include "app/Version.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

void getVersion(std::string& major, std::string& minor, std::string& release, std::string& build) {
    major.clear();
    minor.clear();
    release.clear();
    build.clear();
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return;
    std::vector<unsigned char> buffer(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) return;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &len) ||
        info == nullptr || len < sizeof(VS_FIXEDFILEINFO))
        return;
    major = std::to_string(HIWORD(info->dwFileVersionMS));
    minor = std::to_string(LOWORD(info->dwFileVersionMS));
    release = std::to_string(HIWORD(info->dwFileVersionLS));
    build = std::to_string(LOWORD(info->dwFileVersionLS));
}

#else

// RZ_VERSION_* come from the build's project version.
void getVersion(std::string& major, std::string& minor, std::string& release, std::string& build) {
    major = std::to_string(RZ_VERSION_MAJOR);
    minor = std::to_string(RZ_VERSION_MINOR);
    release = std::to_string(RZ_VERSION_PATCH);
    build = std::to_string(RZ_VERSION_TWEAK);
}

#endif
