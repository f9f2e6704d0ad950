#include "platform/NetworkWatch.h"

#include <atomic>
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
};

namespace {
#ifdef __linux__
// Changes come in bursts (an interface goes down with its addresses and routes): they are
// told once, after the burst has been quiet this long.
constexpr int kQuietMs = 300;
#endif
}  // namespace

NetworkWatch::NetworkWatch(std::function<void()> onChange) : d(std::make_shared<Impl>()) {
    d->onChange = std::move(onChange);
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
    d->t = std::thread([impl] {
        char buf[8192];
        bool pending = false;
        for (;;) {
            pollfd p[2] = {{impl->fd, POLLIN, 0}, {impl->wake, POLLIN, 0}};
            const int n = ::poll(p, 2, pending ? kQuietMs : -1);
            if (n < 0) continue;
            if (p[1].revents) return;
            if (n == 0) {
                pending = false;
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
                continue;
            }
            // The content does not matter: any change of a link or address counts, and so
            // does an overflow of the socket, which lost some.
            if (::recv(impl->fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
            pending = true;
        }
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
#endif
}

}  // namespace platform
