#include "platform/NetworkWatch.h"

#ifdef _WIN32
// First: <thread> may bring windows.h, and winsock2.h (in Net.h) must come before it.
#include "platform/Net.h"
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/Handoff.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

struct NetworkWatch::Impl {
    std::mutex m;
    std::function<void()> onChange;  // main thread only; cleared by the destructor
    std::thread t;
    int fd = -1;
    int wake = -1;
#ifdef _WIN32
    HANDLE changed = nullptr;  // manual reset; the pending address-change request signals it
    HANDLE stop = nullptr;
    OVERLAPPED ov{};  // the system writes here until the request completes or is cancelled
    ~Impl() {
        if (changed) ::CloseHandle(changed);
        if (stop) ::CloseHandle(stop);
    }
#endif
};

namespace {
#if defined(__linux__) || defined(_WIN32)
// Changes come in bursts (an interface goes down with its addresses and routes): they are
// told once, after the burst has been quiet this long, and at least this often while it
// goes on (an address that keeps coming and going is still news).
constexpr int kQuietMs = 300;
constexpr int kBurstReportMs = 3000;

// How long to wait for more of a burst whose first change came at first: -1 none pending,
// 0 tell it now.
int burstWaitMs(bool pending, std::chrono::steady_clock::time_point first,
                std::chrono::steady_clock::time_point last) {
    if (!pending) return -1;
    const auto now = std::chrono::steady_clock::now();
    const auto ms = [&](auto d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const int quietLeft = kQuietMs - ms(now - last);
    const int burstLeft = kBurstReportMs - ms(now - first);
    return std::max(0, std::min(quietLeft, burstLeft));
}
#endif
}  // namespace

NetworkWatch::NetworkWatch(std::function<void()> onChange) : d(std::make_shared<Impl>()) {
    d->onChange = std::move(onChange);
#if defined(__linux__) || defined(_WIN32)
    auto tell = [](const std::shared_ptr<Impl>& impl) {
        std::weak_ptr<Impl> weak = impl;
        post([weak] {
            std::shared_ptr<Impl> i = weak.lock();
            if (!i) return;
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> g(i->m);
                f = i->onChange;
            }
            if (f) f();
        });
    };
#endif
#ifdef _WIN32
    // One request covers one change; it is asked again after each, so changes in a burst
    // are not missed while the burst is being waited out.
    auto askAddrChange = [](Impl& impl) {
        ::ResetEvent(impl.changed);
        impl.ov = OVERLAPPED{};
        impl.ov.hEvent = impl.changed;
        HANDLE h = nullptr;  // the system's own; never closed
        return ::NotifyAddrChange(&h, &impl.ov) == ERROR_IO_PENDING;
    };
#endif
#ifdef __linux__
    d->fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (d->fd < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    d->wake = ::eventfd(0, EFD_CLOEXEC);
    if (::bind(d->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || d->wake < 0) {
        ::close(d->fd);
        d->fd = -1;
        return;
    }
    std::shared_ptr<Impl> impl = d;
    d->t = std::thread([impl, tell] {
        char buf[8192];
        bool pending = false;
        std::chrono::steady_clock::time_point first, last;
        for (;;) {
            const int wait = burstWaitMs(pending, first, last);
            if (wait == 0) {
                pending = false;
                tell(impl);
                continue;
            }
            pollfd p[2] = {{impl->fd, POLLIN, 0}, {impl->wake, POLLIN, 0}};
            const int n = ::poll(p, 2, wait);
            if (n < 0) continue;
            if (p[1].revents) return;
            if (n == 0) continue;  // the wait is over: told above
            // The content does not matter: any change of a link or address counts, and so
            // does an overflow of the socket, which lost some.
            if (::recv(impl->fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
            last = std::chrono::steady_clock::now();
            if (!pending) first = last;
            pending = true;
        }
    });
#elif defined(_WIN32)
    d->changed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!d->changed || !d->stop) return;
    std::shared_ptr<Impl> impl = d;
    // Every request is made, and the last one cancelled, on the watch's own thread: the
    // system ties such a request to the thread that made it (it ends with that thread), and
    // CancelIPChangeNotify is documented for the request's own thread.
    d->t = std::thread([impl, tell, askAddrChange] {
        bool pending = false;
        std::chrono::steady_clock::time_point first, last;
        bool asked = askAddrChange(*impl);
        if (!asked) return;  // the system takes no requests: silent
        for (;;) {
            const int wait = burstWaitMs(pending, first, last);
            HANDLE hs[2] = {impl->stop, impl->changed};
            const DWORD n =
                wait == 0 ? DWORD(WAIT_TIMEOUT)
                          : ::WaitForMultipleObjects(asked ? 2 : 1, hs, FALSE,
                                                     wait < 0 ? INFINITE : DWORD(wait));
            if (n == WAIT_OBJECT_0 || n == WAIT_FAILED) break;
            if (n == WAIT_TIMEOUT) {
                if (burstWaitMs(pending, first, last) != 0) continue;
                pending = false;
                tell(impl);
                if (!asked) return;  // the system stopped taking requests: silent from now on
                continue;
            }
            last = std::chrono::steady_clock::now();
            if (!pending) first = last;
            pending = true;
            asked = askAddrChange(*impl);
        }
        if (!asked) return;
        // The request must be gone before its OVERLAPPED and event may be freed. The wait is
        // bounded so a stuck cancellation cannot hang the destructor; then both are left to
        // the system rather than freed under it.
        if (::CancelIPChangeNotify(&impl->ov) &&
            ::WaitForSingleObject(impl->changed, 2000) == WAIT_OBJECT_0)
            return;
        if (::WaitForSingleObject(impl->changed, 0) == WAIT_OBJECT_0) return;
        new std::shared_ptr<Impl>(impl);  // deliberately kept for the life of the process
    });
#endif
}

NetworkWatch::~NetworkWatch() {
    {
        std::lock_guard<std::mutex> g(d->m);
        d->onChange = nullptr;
    }
#ifdef __linux__
    if (d->t.joinable()) {
        const uint64_t one = 1;
        if (::write(d->wake, &one, sizeof one) < 0) {
        }
        d->t.join();
    }
    if (d->fd >= 0) ::close(d->fd);
    if (d->wake >= 0) ::close(d->wake);
#elif defined(_WIN32)
    if (d->t.joinable()) {
        ::SetEvent(d->stop);
        d->t.join();
    }
    // The handles stay open while anyone still holds the state (a request the system never
    // gave back keeps it): they are closed by the last holder.
#endif
}

}  // namespace platform
