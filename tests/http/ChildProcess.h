#pragma once
// A peer program started by a test (openssl s_server, apache2): its standard output and
// error are collected, its standard input stays open until it is stopped.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

class ChildProcess {
  public:
    /// argv[0] is looked up in PATH. cwd: working directory (empty: the test's).
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = "");
    /// SIGTERM, then SIGKILL when it has not ended within 3 s.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string Output() const;
    /// Blocks until the output from offset `from` on contains needle, the program ends,
    /// or timeoutMs passes.
    bool WaitForOutput(const std::string& needle, int timeoutMs = 10000, size_t from = 0) const;

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::string output_;
    bool ended_ = false;
};

}  // namespace httptest
