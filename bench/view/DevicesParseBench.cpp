// `tarnway devices` against a local HTTPS stand-in of the cloud API whose device list holds
// N devices (default 150,000): the wall and CPU time of the whole run (log-in, reading the
// answer, the merge, the table), and of the same run with an empty list as the baseline.
// Usage: devices_parse_bench [devices] [path to tarnway]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/CloudApiServer.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one child process run twice against the same local server, first with an empty answer and
// then with n generated devices, so start-up and log-in costs show up in both figures. The
// server's handler reads a string that main replaces between the runs. Each run forks, executes
// the program with its output discarded, waits for it and returns wall time, CPU time and the wait
// status.
std::string deviceList(int n) {
    std::string s = "[";
    // An entry with a six-digit i takes 100 bytes with its comma and shorter ones take less, so
    // the default 150,000 devices fit without reallocation.
    s.reserve(static_cast<size_t>(n) * 100);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) s += ',';
        s += R"({"name":"Device )" + std::to_string(i) + R"(","sn":"SN)" +
             std::to_string(100000 + i) + R"(ABCDEFGH","id":)" + std::to_string(i) +
             R"(,"supports":2,"connected":)" + std::to_string(i % 2) + R"(,"devtype":0})";
    }
    return s + "]";
}

struct Run {
    double wallMs = 0, cpuMs = 0;
    // Stays -1 if waitpid fails, which WIFEXITED does not take for a normal exit.
    int status = -1;
};

// The kernel adds up user and system time over the children already waited for, so one run's share
// is the difference between a reading before fork and one after waitpid.
double childCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

Run runTarnway(const std::string& tarnway, const std::string& apihost, const std::string& ca,
               const std::string& configDir) {
    const double cpu0 = childCpuMs();
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        setenv("TARNWAY_PASSWORD", "pw", 1);
        setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execl(tarnway.c_str(), tarnway.c_str(), "--user", "bench", "--apihost", apihost.c_str(),
              "devices", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the parent's destructors and buffered output,
        // which the fork copied.
        _exit(127);
    }
    Run r;
    waitpid(pid, &r.status, 0);
    r.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.cpuMs = childCpuMs() - cpu0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 150000;
    const std::string tarnway = argc > 2 ? argv[2] : RZ_TARNWAY_PATH;
    testsupport::TestTempDir dir;
    testsupport::TestCA ca(dir.path(), "bench-ca");
    const testsupport::TestCertFiles leaf = ca.Issue("leaf");
    std::string body = "[]";
    // Captures body by reference: every request, log-in included, gets its current value.
    testsupport::CloudApiServer api(leaf.cert, leaf.key,
                                    [&body](const testsupport::CloudApiRequest&) {
                                        testsupport::CloudApiAnswer a;
                                        a.body = body;
                                        return a;
                                    });
    const Run empty = runTarnway(tarnway, api.HostSetting(), ca.CertFile(), dir.path());
    // Safe to replace here because the first child has already been waited for.
    body = deviceList(n);
    const Run full = runTarnway(tarnway, api.HostSetting(), ca.CertFile(), dir.path());
    if (!WIFEXITED(full.status) || WEXITSTATUS(full.status) != 0) {
        // Prints the raw wait status: exit code 127 shows as 32512 (127 * 256).
        std::fprintf(stderr, "tarnway failed: status %d\n", full.status);
        return 1;
    }
    std::printf("tarnway devices, %d devices (%zu KB answer): wall %.0f ms, cpu %.0f ms\n", n,
                body.size() / 1024, full.wallMs, full.cpuMs);
    std::printf("tarnway devices, empty list (baseline): wall %.0f ms, cpu %.0f ms\n", empty.wallMs,
                empty.cpuMs);
    std::printf("ratio full/empty wall: %.1f\n", full.wallMs / empty.wallMs);
    return 0;
}
