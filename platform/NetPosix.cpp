/*
 * Maps the socket calls onto Linux system calls, mostly one each, passing "don't wait" and "no
 * signal" as per-call flags so that the socket's own mode stays untouched. Failures come back as
 * -1 with the reason in errno, which lastError() reads and the is... tests classify, so it must be
 * read before another call overwrites it. WakeSignal keeps its state in a kernel counter that poll
 * can watch.
 */
#include "platform/Net.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {

void startup() {}

// Close-on-exec is set in the creating call itself, leaving no moment in which another thread's
// fork and exec could inherit the socket.
Socket openSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

Socket acceptSocket(Socket listener, sockaddr_in* peer) {
    socklen_t len = sizeof *peer;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
}

void closeSocket(Socket s) {
    if (s >= 0) ::close(s);
}

int lastError() { return errno; }

std::string errorText(int err) {
    char buf[256];
    // The GNU strerror_r, which hands back its own text or fills buf; strerror may share
    // one buffer between threads.
    return ::strerror_r(err, buf, sizeof buf);
}

// glibc's texts are constants: thread-safe.
std::string lookupErrorText(int rc) { return ::gai_strerror(rc); }

bool udpBindKeepsAddress(const std::string&) {
    return true;
}

BindFailure bindFailureOf(int err) {
    if (err == EADDRINUSE) return BindFailure::AddressInUse;
    if (err == EACCES || err == EPERM) return BindFailure::AccessDenied;
    return BindFailure::Other;
}

bool isInterrupted(int err) { return err == EINTR; }
bool isWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool isConnectPending(int err) { return err == EINPROGRESS; }
// EPIPE reaches the caller as an error because the stream sends pass MSG_NOSIGNAL, which
// suppresses SIGPIPE.
bool isPeerGone(int err) { return err == EPIPE || err == ECONNRESET; }

void setNonBlocking(Socket s, bool on) {
    // One call where fcntl needs two (read the flags, write them back): a relayed
    // connection switches twice on its way to the first byte.
    int v = on ? 1 : 0;
    ::ioctl(s, FIONBIO, &v);
}

int pollSockets(pollfd* fds, size_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }

long recvNow(Socket s, char* buf, size_t len) { return ::recv(s, buf, len, MSG_DONTWAIT); }

long recvWait(Socket s, char* buf, size_t len) { return ::recv(s, buf, len, 0); }

long sendSome(Socket s, const char* data, size_t len, bool more) {
    return ::send(s, data, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

long sendNow(Socket s, const char* data, size_t len) {
    return ::send(s, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long recvFromNow(Socket s, char* buf, size_t len, sockaddr_in* from, bool* tooLong) {
    socklen_t alen = sizeof *from;
    // MSG_TRUNC returns the datagram's real length, so a longer one is recognised.
    ssize_t n = ::recvfrom(s, buf, len, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &alen);
    *tooLong = n > static_cast<ssize_t>(len);
    return n;
}

long sendToAddr(Socket s, const void* data, size_t len, const sockaddr_in& to) {
    return ::sendto(s, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int waitConnected(Socket s, int timeoutMs) {
    pollfd p{s, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    if (rc == 0) return -1;
    // A failed connect also ends the poll, so readiness alone proves nothing; SO_ERROR tells
    // success (0) from failure.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

WakeSignal::WakeSignal() {
    // One eventfd serves as both ends, so the destructor closes it once. If creation fails both
    // stay -1, and raise() and clear() do nothing.
    readEnd_ = writeEnd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WakeSignal::~WakeSignal() {
    if (readEnd_ >= 0) ::close(readEnd_);
}

void WakeSignal::raise() {
    uint64_t one = 1;
    if (writeEnd_ >= 0) (void)!::write(writeEnd_, &one, sizeof one);
}

void WakeSignal::clear() {
    uint64_t v;
    // One read resets the counter however often it was raised: three raises make it 3, and the
    // read returns it to 0. With nothing raised, EFD_NONBLOCK makes the read fail instead of
    // blocking.
    if (readEnd_ >= 0) (void)!::read(readEnd_, &v, sizeof v);
}

}  // namespace platform::net
