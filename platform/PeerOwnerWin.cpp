// Windows: the extended TCP/UDP tables name the process that owns each socket; that
// process's token names its user. Another account's process, and the token of an elevated
// one, cannot be opened without SeDebugPrivilege: then the terminal services' list of
// processes, which carries every process's user SID, is asked instead. So another
// account is named, and the same account's elevated programs pass. A process found in
// neither is refused.
#include "platform/Net.h"

#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#include <wtsapi32.h>

#include <memory>
#include <vector>

#include "platform/PeerOwner.h"

namespace platform {
namespace {

using peerowner::Owner;
using peerowner::SocketRow;

std::string utf8(const wchar_t* w, int len = -1) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::string lastError(const char* what) {
    return std::string(what) + " failed (" + std::to_string(::GetLastError()) + ")";
}

// The user SID in a token, copied out; empty on failure.
std::vector<unsigned char> tokenUser(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    std::vector<unsigned char> out(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
}

const std::vector<unsigned char>& ourSid() {
    static const std::vector<unsigned char> sid = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::vector<unsigned char>{};
        std::vector<unsigned char> s = tokenUser(token);
        ::CloseHandle(token);
        return s;
    }();
    return sid;
}

// "DOMAIN\name" where the SID resolves to an account, else the SID as text.
std::string accountOf(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nlen = 256, dlen = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nlen, domain, &dlen, &use))
        return dlen > 0 ? utf8(domain) + "\\" + utf8(name) : utf8(name);
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "unknown account";
    std::string s = utf8(text);
    ::LocalFree(text);
    return s;
}

// The user SID of a process from the terminal services' list of every session's
// processes; empty when it is not there (gone) or the list cannot be had. Some milliseconds:
// only where the process itself cannot be opened.
std::vector<unsigned char> sidFromProcessList(uint32_t pid) {
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    std::vector<unsigned char> sid;
    if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return sid;
    for (DWORD i = 0; i < count; ++i) {
        if (list[i].ProcessId != pid || !list[i].pUserSid || !::IsValidSid(list[i].pUserSid)) continue;
        sid.resize(::GetLengthSid(list[i].pUserSid));
        ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), list[i].pUserSid);
        break;
    }
    ::WTSFreeMemory(list);
    return sid;
}

Owner ownerBySid(Owner o, std::vector<unsigned char> sid) {
    o.known = true;
    o.why.clear();
    o.same = ::EqualSid(sid.data(), const_cast<unsigned char*>(ourSid().data())) != 0;
    if (!o.same) o.account = accountOf(sid.data());
    return o;
}

Owner ownerOfProcess(uint32_t pid) {
    Owner o;
    o.pid = pid;
    if (pid == 0) {
        o.why = "the system names no owning process";
        return o;
    }
    if (pid == ::GetCurrentProcessId()) {
        o.known = o.same = true;
        return o;
    }
    if (ourSid().empty()) {
        o.why = lastError("GetTokenInformation of this program");
        return o;
    }
    HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = nullptr;
    const bool opened = proc && ::OpenProcessToken(proc, TOKEN_QUERY, &token);
    if (!opened) {
        // Another account's process, or an elevated one: its user from the process list.
        // Not there (gone meanwhile), or no list: we cannot vouch for it.
        o.why = lastError(proc ? "OpenProcessToken" : "OpenProcess");
        if (proc) ::CloseHandle(proc);
        std::vector<unsigned char> sid = sidFromProcessList(pid);
        return sid.empty() ? o : ownerBySid(o, std::move(sid));
    }
    ::CloseHandle(proc);
    std::vector<unsigned char> sid = tokenUser(token);
    ::CloseHandle(token);
    if (sid.empty()) {
        o.why = lastError("GetTokenInformation");
        return o;
    }
    return ownerBySid(o, std::move(sid));
}

// The system's table of IPv4 sockets with their owning processes.
bool tableRows(bool udp, std::vector<SocketRow>& rows, std::string& why) {
    std::vector<unsigned char> buf(16384);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD size = static_cast<DWORD>(buf.size());
        const DWORD rc = udp ? ::GetExtendedUdpTable(buf.data(), &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0)
                             : ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buf.resize(size + 4096);  // it may grow between the calls
            continue;
        }
        if (rc != NO_ERROR) {
            why = std::string(udp ? "GetExtendedUdpTable" : "GetExtendedTcpTable") + " failed (" +
                  std::to_string(rc) + ")";
            return false;
        }
        rows.clear();
        if (udp) {
            const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const MIB_UDPROW_OWNER_PID& r = t->table[i];
                SocketRow s;
                s.localAddr = r.dwLocalAddr;
                s.localPort = ntohs(static_cast<u_short>(r.dwLocalPort));
                s.pid = r.dwOwningPid;
                rows.push_back(s);
            }
        } else {
            const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const MIB_TCPROW_OWNER_PID& r = t->table[i];
                SocketRow s;
                s.localAddr = r.dwLocalAddr;
                s.localPort = ntohs(static_cast<u_short>(r.dwLocalPort));
                s.remoteAddr = r.dwRemoteAddr;
                s.remotePort = ntohs(static_cast<u_short>(r.dwRemotePort));
                s.pid = r.dwOwningPid;
                rows.push_back(s);
            }
        }
        return true;
    }
    why = "the socket table kept growing";
    return false;
}

PeerOwner lookup(bool udp, const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                 uint16_t peerPort) {
    PeerOwner p;
    uint32_t ours = 0, peer = 0;
    if (!peerowner::parseIPv4(localIp, ours) || !peerowner::parseIPv4(peerIp, peer)) {
        p.why = "not an IPv4 address";
        return p;
    }
    std::vector<SocketRow> rows;
    if (!tableRows(udp, rows, p.why)) return p;
    std::vector<Owner> owners;
    for (const SocketRow& r : peerowner::peerRows(rows, udp, ours, localPort, peer, peerPort))
        owners.push_back(ownerOfProcess(r.pid));
    return peerowner::judge(owners);
}

}  // namespace

namespace peerowner {

Owner ownerOfSidText(const std::string& sid) {
    Owner o;
    const std::wstring w(sid.begin(), sid.end());
    PSID p = nullptr;
    if (!::ConvertStringSidToSidW(w.c_str(), &p)) {
        o.why = lastError("ConvertStringSidToSid");
        return o;
    }
    std::vector<unsigned char> bytes(::GetLengthSid(p));
    ::CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), p);
    ::LocalFree(p);
    return ownerBySid(o, std::move(bytes));
}

std::string ourSidText() {
    wchar_t* text = nullptr;
    if (ourSid().empty() || !::ConvertSidToStringSidW(const_cast<unsigned char*>(ourSid().data()), &text)) return {};
    std::string s = utf8(text);
    ::LocalFree(text);
    return s;
}

}  // namespace peerowner

PeerOwner tcpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort) {
    return lookup(false, localIp, localPort, peerIp, peerPort);
}

PeerOwner udpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort) {
    return lookup(true, localIp, localPort, peerIp, peerPort);
}

bool peerOwnersKnown(std::string* why) {
    net::startup();
    auto fail = [why](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    SOCKET u = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    const bool ok = u != INVALID_SOCKET && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    const PeerOwner p = ok ? udpPeerOwner("127.0.0.1", 9, "127.0.0.1", ntohs(a.sin_port)) : PeerOwner{};
    if (u != INVALID_SOCKET) ::closesocket(u);
    if (!ok) return fail("no UDP socket to look up");
    if (p.verdict != PeerOwner::Verdict::Same)
        return fail("the system does not tell the owner of this program's own socket (" +
                    (p.why.empty() ? std::string("reported as another") : p.why) + ")");
    return true;
}

}  // namespace platform
