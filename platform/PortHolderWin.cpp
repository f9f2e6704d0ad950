#include "platform/Net.h"
// After winsock2.h (in Net.h).
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "platform/PortHolder.h"

namespace platform::detail {
namespace {

constexpr DWORD kSystemProcess = 4;  // "System": the kernel, HTTP.sys among it

// The process that owns a socket bound to port on IPv4, listening ones for TCP; 0 when
// the system names none.
DWORD owningProcess(uint16_t port, bool udp) {
    std::vector<unsigned char> buf(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buf.size());
        const DWORD rc =
            udp ? ::GetExtendedUdpTable(buf.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0)
                : ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET,
                                        TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buf.resize(size + 4096);  // the table may grow meanwhile
            continue;
        }
        if (rc != NO_ERROR) return 0;
        if (udp) {
            const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port)
                    return t->table[i].dwOwningPid;
        } else {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port)
                    return t->table[i].dwOwningPid;
        }
        return 0;
    }
    return 0;
}

std::string utf8(const wchar_t* w, int len) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
    return out;
}

// The file name of the process's program, or empty when we may not look (another user's).
std::string processName(DWORD pid) {
    if (pid == kSystemProcess) return "System";
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return "";
    wchar_t path[MAX_PATH * 2];
    DWORD len = static_cast<DWORD>(sizeof path / sizeof path[0]);
    std::string name;
    if (::QueryFullProcessImageNameW(h, 0, path, &len)) {
        const wchar_t* base = path;
        for (DWORD i = 0; i < len; ++i)
            if (path[i] == L'\\' || path[i] == L'/') base = path + i + 1;
        name = utf8(base, static_cast<int>(len - (base - path)));
    }
    ::CloseHandle(h);
    return displayableName(name);
}

}  // namespace

std::string describePortHolder(uint16_t port, bool udp, BindFailure why) {
    if (why == BindFailure::Other || why == BindFailure::None) return "";
    const DWORD pid = owningProcess(port, udp);
    if (pid == 0) {
        // Nothing listens there, yet the port is refused: Windows keeps it for itself.
        if (why == BindFailure::AccessDenied)
            return std::string(
                       "the port is reserved by Windows (Hyper-V or WinNAT exclude port ranges); "
                       "'netsh interface ipv4 show excludedportrange protocol=") +
                   (udp ? "udp" : "tcp") + "' lists them";
        return "";
    }
    std::string name = processName(pid);
    std::string text = "held by " + (name.empty() ? std::string("a program") : name) +
                       " (process " + std::to_string(pid) + ")";
    if (pid == kSystemProcess && !udp)
        text +=
            ": HTTP.sys, serving IIS or another program that registered the port with it; "
            "'netsh http show servicestate' names them";
    return text;
}

}  // namespace platform::detail
