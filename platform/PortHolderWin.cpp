#include "platform/Net.h"
// After winsock2.h (in Net.h).
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "platform/PortHolder.h"
#include "platform/SocketUtil.h"

namespace platform::detail {
namespace {

constexpr DWORD kSystemProcess = 4;  // "System": the kernel, HTTP.sys among it

// The IPv4 table of listening TCP sockets or of UDP sockets, with their owners; empty
// when the system gives none.
std::vector<PortRow> ownedRows(bool udp) {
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
        if (rc != NO_ERROR) return {};
        std::vector<PortRow> rows;
        auto add = [&](DWORD addr, DWORD port, DWORD pid) {
            PortRow r;
            r.addr = ntohl(addr);
            r.port = ntohs(static_cast<u_short>(port));
            r.listening = true;
            r.pid = static_cast<long>(pid);
            rows.push_back(r);
        };
        if (udp) {
            const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                add(t->table[i].dwLocalAddr, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
        } else {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i)
                add(t->table[i].dwLocalAddr, t->table[i].dwLocalPort, t->table[i].dwOwningPid);
        }
        return rows;
    }
    return {};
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

std::string heldBy(DWORD pid, bool udp) {
    const std::string name = processName(pid);
    std::string text = "held by " + (name.empty() ? std::string("a program") : name) +
                       " (process " + std::to_string(pid) + ")";
    if (pid == kSystemProcess && !udp)
        text +=
            ": HTTP.sys, serving IIS or another program that registered the port with it; "
            "'netsh http show servicestate' names them";
    return text;
}

uint32_t hostAddress(const std::string& ip) {
    in_addr a{};
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

}  // namespace

long ownProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

std::vector<PortRow> systemPortRows(uint16_t port, bool udp) {
    std::vector<PortRow> rows;
    for (const PortRow& r : ownedRows(udp))
        if (r.port == port) rows.push_back(r);
    return rows;
}

std::string describePortHolder(const std::string& ip, uint16_t port, bool udp, BindFailure why) {
    if (why == BindFailure::Other || why == BindFailure::None) return "";
    const auto rows = rowsHolding(systemPortRows(port, udp), hostAddress(ip), port, udp);
    if (rows.empty()) {
        // Nothing listens there, yet the port is refused: Windows keeps it for itself.
        if (why == BindFailure::AccessDenied)
            return std::string(
                       "the port is reserved by Windows (Hyper-V or WinNAT exclude port ranges); "
                       "'netsh interface ipv4 show excludedportrange protocol=") +
                   (udp ? "udp" : "tcp") + "' lists them";
        return "";
    }
    // Wine names no owner (process 0 on every row): the holder stays unnamed there.
    for (const PortRow& r : rows)
        if (r.pid != 0) return heldBy(static_cast<DWORD>(r.pid), udp);
    return "";
}

std::optional<SocketError> portTakenByOther(const std::string& ip, uint16_t port, bool udp) {
    if (port == 0) return std::nullopt;
    // Process 0 owns no socket on Windows; under Wine it stands for every owner, this
    // program's too, and the bind there refuses a taken port by itself.
    const auto other =
        takenByOther(systemPortRows(port, udp), hostAddress(ip), port, udp, ownProcessId());
    if (!other) return std::nullopt;
    return SocketError(errnoText("bind " + ip + ":" + std::to_string(port), WSAEADDRINUSE) + "; " +
                           heldBy(static_cast<DWORD>(other->pid), udp),
                       BindFailure::AddressInUse);
}

}  // namespace platform::detail
