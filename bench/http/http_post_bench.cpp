// The log-in request shape (a form POST over HTTPS, new connection and TLS 1.2 handshake
// each time) made a few hundred times by our client and by curl against the same local
// TLS server; prints both times and their ratio.
// Usage: http_post_bench [requests] [--system-roots]
// With --system-roots the trust file is the system's CA bundle plus the test root, as a
// real program trusts the system roots: the cost of loading them shows.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;

// The body is already percent-encoded (%40 is @, %26 is &), because curl's -d sends it as given
// and our client is handed the same text.
const std::string kForm = "username=user%40example.org&password=p%26ss&lang=en";
const std::string kPath = "/hc2/getZEMDeviceList.php?v=2";

std::vector<testsupport::ScriptedReply> Script(int n) {
    testsupport::ScriptedReply r;
    // Content-Length must match the body: 22 characters from the star to the closing brace plus
    // the final CR LF make 24. The close header is what forces a new connection for the next
    // request, so it must stay for the comparison to hold.
    r.bytes =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Content-Length: 24\r\n\r\n*{\"devices\":[],\"ok\":1}\r\n";
    // One reply for each expected request; a run therefore has to script exactly as many as it
    // sends.
    return std::vector<testsupport::ScriptedReply>(n, r);
}

// Sends the n requests one after another and returns the wall time in milliseconds. The clock
// starts once the server is listening, so its set-up is not measured. The first failed request
// ends the program, since a time with failures in it would compare nothing.
double Ours(const testsupport::TestCertFiles& cert, int n) {
    testsupport::ScriptedServer server(Script(n), cert.cert, cert.key);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + kPath;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        THTTPcall call;
        // Both callbacks set done, but OnFinished alone sets ok, so a failure ends the wait as
        // well. They hold references to these locals, which the wait below keeps in scope until
        // one has run.
        bool done = false, ok = false;
        call.OnFinished = [&](THTTPcall*, int, int, bool, const std::string&) { done = ok = true; };
        call.OnFailed = [&](THTTPcall*, int, int) { done = true; };
        call.post = kForm;
        call.Connect(url, "POST");
        platform::waitWhileServicing([&] { return done; });
        if (!ok) {
            std::fprintf(stderr, "request %d failed\n", i);
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times a single curl process that fetches the same URL n times. Its start-up and its loading of
// the CA file are part of the result, spread over n requests.
double Curl(const testsupport::TestCertFiles& cert, const std::string& caFile, int n) {
    testsupport::ScriptedServer server(Script(n), cert.cert, cert.key);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + kPath;
    // The two TLS options set the lowest and the highest version, which together pin 1.2. With
    // --fail an HTTP error status becomes a non-zero exit code, checked below.
    std::vector<std::string> args = {"curl", "-s",       "--fail", "--tlsv1.2", "--tls-max",
                                     "1.2",  "--cacert", caFile,   "-d",        kForm};
    // curl otherwise reuses TLS session IDs within one process, which shortens the later
    // handshakes; this variable makes it do full ones.
    if (std::getenv("BENCH_CURL_NO_SESSIONID")) args.push_back("--no-sessionid");
    for (int i = 0; i < n; ++i) args.push_back(url);
    // These pointers lead into the strings of args, so args must not change from here until the
    // exec. The list ends with a null pointer, as execvp requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child drops the response bodies but keeps stderr for curl's messages. If the exec
        // fails it leaves by _exit, without flushing stdio buffers copied from the parent, and 127
        // reaches the parent as a failure.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp("curl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed (status %d)\n", status);
        std::exit(1);
    }
    // Fewer connections than requests would mean that curl had reused one, and the two times would
    // no longer cover the same work.
    if (server.Accepted() != static_cast<size_t>(n)) {
        std::fprintf(stderr, "curl made %zu connections for %d requests\n", server.Accepted(), n);
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    platform::setMainThread();
    int n = 300;
    bool systemRoots = false;
    // Any argument other than the flag is read as the request count; the last one given wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-roots") == 0)
            systemRoots = true;
        else
            n = std::atoi(argv[i]);
    }
    testsupport::TestTempDir dir;
    testsupport::TestCA ca(dir.path(), "bench-root");
    const testsupport::TestCertFiles cert = ca.Issue("bench-server");
    // Both clients load this one file: curl through --cacert, our client through SSL_CERT_FILE,
    // set before the first request.
    std::string trustFile = ca.CertFile();
    if (systemRoots) {
        trustFile = dir.path() + "/system-and-test-roots.pem";
        // The stream's scope ends with this block, so the file is flushed and closed before either
        // client reads it.
        std::ofstream out(trustFile, std::ios::binary);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
        out << std::ifstream(ca.CertFile(), std::ios::binary).rdbuf();
    }
    ::setenv("SSL_CERT_FILE", trustFile.c_str(), 1);
    std::printf("trusted roots: %s\n", systemRoots ? "system bundle + test root" : "test root only");

    Ours(cert, 10);  // warm-up
    Curl(cert, trustFile, 10);
    const double ours = Ours(cert, n);
    // Leaves out only the measured curl run; the warm-up above has already needed a working curl.
    if (std::getenv("BENCH_ONLY_OURS")) {
        std::printf("ours %.1f ms\n", ours);
        return 0;
    }
    const double curl = Curl(cert, trustFile, n);
    std::printf("HTTPS form POST x%d: ours %.1f ms (%.2f ms each), curl %.1f ms (%.2f ms each)\n",
                n, ours, ours / n, curl, curl / n);
    // Below 1 our client was faster: 270 ms against 300 ms gives 0.90. The target is only printed,
    // and a miss does not change the exit code.
    std::printf("ratio ours/curl: %.2f (target <= 1.00)\n", ours / curl);
    return 0;
}
