#pragma once
// Network interfaces and addresses that come or go, as the system reports them: a link
// whose path went with them is checked at once instead of at the next poll.
#include <functional>
#include <memory>

namespace platform {

class NetworkWatch {
  public:
    /// onChange runs on the main thread (posted), once per burst of changes, and every
    /// 3 seconds or so while a burst goes on. Where the system offers no such report the
    /// watch stays silent.
    explicit NetworkWatch(std::function<void()> onChange);
    ~NetworkWatch();  // main thread; no onChange runs after it
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

  private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

}  // namespace platform
