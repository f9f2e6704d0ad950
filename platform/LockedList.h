#pragma once
// TThreadList stand-in: a vector behind its own mutex. Never hold the lock while
// waiting for another thread or calling a handler.
#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

template <class T>
class LockedList {
public:
    /// Runs f(std::vector<T>&) under the lock.
    template <class F>
    decltype(auto) withLock(F&& f) {
        std::lock_guard<std::mutex> g(m_);
        return f(items_);
    }
    void add(const T& v) {
        std::lock_guard<std::mutex> g(m_);
        if (std::find(items_.begin(), items_.end(), v) == items_.end()) items_.push_back(v);
    }
    void remove(const T& v) {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find(items_.begin(), items_.end(), v);
        if (it != items_.end()) items_.erase(it);
    }
    /// Takes the first item out; false when empty.
    bool takeFirst(T& out) {
        std::lock_guard<std::mutex> g(m_);
        if (items_.empty()) return false;
        out = items_.front();
        items_.erase(items_.begin());
        return true;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m_);
        return items_.size();
    }

private:
    std::mutex m_;
    std::vector<T> items_;
};

}  // namespace platform
