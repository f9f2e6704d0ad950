#pragma once
// Worker thread (TThread stand-in) and thread component (TIdThreadComponent stand-in).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

/// A worker thread: created suspended, started once, runs Execute(), then hands its
/// termination notice (OnTerminate) to the main thread and waits until it has run,
/// and only then sets Finished(). With FreeOnTerminate the object deletes itself after
/// that; otherwise the owner deletes it (the destructor joins the thread).
class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Start();
    /// Sets the terminated flag; Execute() is expected to look at it.
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    bool Started() const { return started_; }
    bool Finished() const { return finished_; }
    /// Blocks until the run has finished; on the main thread it keeps running hand-offs.
    void WaitFor();

    std::atomic<bool> FreeOnTerminate{false};
    /// Runs on the main thread after Execute() and before Finished() turns true.
    std::function<void(Thread*)> OnTerminate;

protected:
    virtual void Execute() = 0;

private:
    void run();
    std::mutex threadMutex_;  // guards thread_ between Start() and the run's end
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};

/// Runs one step over and over on its own thread until stopped. Stop() lets the
/// current step end; an exception escaping a step ends the thread quietly.
class ThreadComponent {
public:
    explicit ThreadComponent(std::function<void(ThreadComponent*)> step);
    ~ThreadComponent();  // stops and joins
    ThreadComponent(const ThreadComponent&) = delete;
    ThreadComponent& operator=(const ThreadComponent&) = delete;

    void Start();
    /// Asks the loop to end after the current step; does not wait.
    void Stop() { stopping_ = true; }
    bool Stopped() const { return stopping_; }
    bool Started() const { return started_; }
    bool Running() const { return started_ && !ended_; }
    /// Stop, then block until the thread has ended; on the main thread it keeps
    /// running hand-offs while it waits. Safe to call from the step itself (no join).
    void StopAndWait();
    /// StopAndWait for at most ms; true when the thread has ended.
    bool StopAndWaitFor(int ms);

private:
    void loop();
    std::function<void(ThreadComponent*)> step_;
    // The loop runs on a cached thread (platform/ThreadCache.h): its end is ended_, not
    // a join. runner_ is the thread inside the loop, so that a wait from the step itself
    // returns instead of waiting for its own end.
    std::atomic<std::thread::id> runner_{};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace platform
