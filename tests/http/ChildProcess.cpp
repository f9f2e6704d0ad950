#include "tests/http/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace httptest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    outFd_ = out[0];
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(outFd_, buf, sizeof buf);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buf, static_cast<size_t>(n));
            }
            cv_.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    });
}

ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGTERM);
    ::close(stdinFd_);
    bool reaped = false;
    {
        // The output pipe closes when the program (and anything it started) has ended.
        std::unique_lock<std::mutex> lock(mutex_);
        reaped = cv_.wait_for(lock, std::chrono::seconds(3), [&] { return ended_; });
    }
    if (!reaped) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(outFd_);
}

std::string ChildProcess::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

bool ChildProcess::WaitForOutput(const std::string& needle, int timeoutMs, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = [&] {
        return output_.size() > from && output_.find(needle, from) != std::string::npos;
    };
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_ || found(); });
    return found();
}

}  // namespace httptest
