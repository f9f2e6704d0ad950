#include "platform/Net.h"

#include <mswsock.h>
#include <windows.h>

#include <mutex>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace platform::net {

void startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

Socket openSocket(int type) {
    startup();
    Socket s = ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET && type == SOCK_DGRAM) {
        // An ICMP port-unreachable for an earlier datagram would otherwise fail the next
        // receive with WSAECONNRESET, as if this socket had broken.
        BOOL report = FALSE;
        DWORD out = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &out, nullptr, nullptr);
    }
    return s;
}

Socket acceptSocket(Socket listener, sockaddr_in* peer) {
    int len = sizeof *peer;
    Socket s = ::accept(listener, reinterpret_cast<sockaddr*>(peer), &len);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

void closeSocket(Socket s) {
    if (s != INVALID_SOCKET) ::closesocket(s);
}

int lastError() { return ::WSAGetLastError(); }

std::string errorText(int err) {
    // The wide text, as UTF-8: the ANSI one is in the system's code page, which names
    // a language's characters differently (or not at all).
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
        nullptr);
    std::string s;
    if (n && text) {
        const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            s.resize(static_cast<size_t>(len));
            ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), s.data(), len, nullptr, nullptr);
        }
    }
    if (text) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) {
        // No text for it in the system's tables (Wine has none for Winsock): its name.
        static const struct {
            int code;
            const char* name;
        } names[] = {{WSAEADDRINUSE, "address in use (WSAEADDRINUSE)"},
                     {WSAEACCES, "access denied (WSAEACCES)"},
                     {WSAEADDRNOTAVAIL, "address not available (WSAEADDRNOTAVAIL)"},
                     {WSAECONNREFUSED, "connection refused (WSAECONNREFUSED)"},
                     {WSAECONNRESET, "connection reset (WSAECONNRESET)"},
                     {WSAETIMEDOUT, "timed out (WSAETIMEDOUT)"},
                     {WSAEHOSTUNREACH, "host unreachable (WSAEHOSTUNREACH)"},
                     {WSAENETUNREACH, "network unreachable (WSAENETUNREACH)"},
                     {WSAEMFILE, "too many open sockets (WSAEMFILE)"},
                     {WSAHOST_NOT_FOUND, "host not found (WSAHOST_NOT_FOUND)"}};
        for (const auto& n : names)
            if (n.code == err) s = n.name;
        if (s.empty()) s = "error " + std::to_string(err);
    }
    return s;
}

// getaddrinfo's codes are Winsock errors; gai_strerror fills one buffer for all threads.
std::string lookupErrorText(int rc) { return errorText(rc); }

bool udpBindKeepsAddress(const std::string& ip) {
    if (ip.rfind("127.", 0) != 0 || ip == "127.0.0.1") return true;
    // Windows itself binds the address given; Wine tells itself apart by this export.
    static const bool underWine = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return !underWine;
}

BindFailure bindFailureOf(int err) {
    if (err == WSAEADDRINUSE) return BindFailure::AddressInUse;
    // Another program's exclusive socket on the port, or a port range Windows keeps.
    if (err == WSAEACCES) return BindFailure::AccessDenied;
    return BindFailure::Other;
}

bool isInterrupted(int err) { return err == WSAEINTR; }
bool isWouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool isConnectPending(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool isPeerGone(int err) {
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN || err == WSAENOTCONN;
}

void setNonBlocking(Socket s, bool on) {
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &mode);
}

int pollSockets(pollfd* fds, size_t n, int timeoutMs) {
    return ::WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}

namespace {

// Whether a receive would return at once (data, end of stream or an error); Winsock has
// no per-call "don't wait" flag.
bool readyToRead(Socket s) {
    pollfd p{s, POLLIN, 0};
    return ::WSAPoll(&p, 1, 0) > 0;
}

int clampLen(size_t len) { return len > 0x40000000 ? 0x40000000 : static_cast<int>(len); }

}  // namespace

long recvNow(Socket s, char* buf, size_t len) {
    if (!readyToRead(s)) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return ::recv(s, buf, clampLen(len), 0);
}

long recvWait(Socket s, char* buf, size_t len) { return ::recv(s, buf, clampLen(len), 0); }

long sendSome(Socket s, const char* data, size_t len, bool /*more*/) { return ::send(s, data, clampLen(len), 0); }

long sendNow(Socket s, const char* data, size_t len) {
    // As for recvNow: no per-call "don't wait" flag, so a socket with no room now is
    // answered here rather than left to block in send.
    pollfd p{s, POLLOUT, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return ::send(s, data, clampLen(len), 0);
}

long recvFromNow(Socket s, char* buf, size_t len, sockaddr_in* from, bool* tooLong) {
    *tooLong = false;
    if (!readyToRead(s)) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    int alen = sizeof *from;
    int n = ::recvfrom(s, buf, clampLen(len), 0, reinterpret_cast<sockaddr*>(from), &alen);
    if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE) {
        // The rest of the datagram is gone: it counts as read, and as too long.
        *tooLong = true;
        return static_cast<long>(len) + 1;
    }
    if (n < 0 && ::WSAGetLastError() == WSAECONNRESET) {
        ::WSASetLastError(WSAEWOULDBLOCK);  // a stale port-unreachable: nothing to read
        return -1;
    }
    return n;
}

long sendToAddr(Socket s, const void* data, size_t len, const sockaddr_in& to) {
    return ::sendto(s, static_cast<const char*>(data), clampLen(len), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
}

int waitConnected(Socket s, int timeoutMs) {
    // select, not WSAPoll: WSAPoll on older Windows never reports a refused connect.
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int rc = ::select(0, nullptr, &w, &e, timeoutMs < 0 ? nullptr : &tv);
    if (rc < 0) return ::WSAGetLastError();
    if (rc == 0) return -1;
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err == 0 && FD_ISSET(s, &e)) err = WSAECONNREFUSED;
    return err;
}

// A UDP socket on loopback connected to itself: raise() sends it a byte, which makes it
// readable in any poll set until clear() takes it.
WakeSignal::WakeSignal() {
    Socket s = openSocket(SOCK_DGRAM);
    if (s == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return;
    }
    setNonBlocking(s, true);
    readEnd_ = writeEnd_ = s;
}

WakeSignal::~WakeSignal() { closeSocket(readEnd_); }

void WakeSignal::raise() {
    char b = 1;
    if (writeEnd_ != INVALID_SOCKET) ::send(writeEnd_, &b, 1, 0);
}

void WakeSignal::clear() {
    char buf[64];
    if (readEnd_ == INVALID_SOCKET) return;
    while (::recv(readEnd_, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace platform::net
