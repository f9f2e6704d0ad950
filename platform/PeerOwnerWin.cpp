// Windows: the extended TCP/UDP tables name the process that owns each socket; that
// process's token names its user. Another account's process cannot be opened without
// SeDebugPrivilege, which is a refusal too. The same account's elevated processes open
// with PROCESS_QUERY_LIMITED_INFORMATION and carry the same user SID, so they pass.
#include "platform/Net.h"

#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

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
    HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!proc) {
        // Another account's process, unless we hold SeDebugPrivilege, or one that has
        // gone: either way we cannot vouch for it.
        o.why = lastError("OpenProcess");
        return o;
    }
    HANDLE token = nullptr;
    const bool opened = ::OpenProcessToken(proc, TOKEN_QUERY, &token);
    ::CloseHandle(proc);
    if (!opened) {
        o.why = lastError("OpenProcessToken");
        return o;
    }
    std::vector<unsigned char> sid = tokenUser(token);
    ::CloseHandle(token);
    if (sid.empty() || ourSid().empty()) {
        o.why = lastError("GetTokenInformation");
        return o;
    }
    o.known = true;
    o.same = ::EqualSid(sid.data(), const_cast<unsigned char*>(ourSid().data())) != 0;
    if (!o.same) o.account = accountOf(sid.data());
    return o;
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
