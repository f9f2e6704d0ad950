#include "tests/support/TestEnv.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rztest {

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());  // the process environment as well as the C library's
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

namespace {
std::string uniquePath(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = ::GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return (std::filesystem::temp_directory_path() /
            (prefix + std::to_string(pid) + "-" + std::to_string(t) + "-" + std::to_string(counter++)))
        .string();
}
}  // namespace

std::string makeTempDir(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string p = uniquePath(prefix);
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) return p;
    }
    throw std::runtime_error("cannot make a temporary folder");
}

std::string makeTempFile(const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string p = uniquePath(prefix);
        if (std::filesystem::exists(p)) continue;
        std::ofstream f(p, std::ios::binary);
        if (f) return p;
    }
    throw std::runtime_error("cannot make a temporary file");
}

long peakMemoryKiB() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc);
    return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
#else
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
#endif
}

long systemThreadId() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentThreadId());
#else
    return static_cast<long>(::syscall(SYS_gettid));
#endif
}

}  // namespace rztest
