#pragma once
// An HTTPS stand-in of the cloud API on 127.0.0.1, port 0: one thread per connection,
// every request recorded in the order it arrived, each answered by a handler the test
// supplies. Answers can be held back until the test releases them. Independent of the
// code under test: POSIX sockets and OpenSSL directly.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/StoppableListener.h"

namespace testsupport {

struct CloudApiRequest {
    std::string method;
    std::string target;  // path with query
    std::string contentType;
    std::string body;
    /// A form value of the body, undecoded ("" when absent).
    std::string Field(const std::string& name) const;
};

struct CloudApiAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
    bool chunked = false;  // sent as one chunk with Transfer-Encoding, no Content-Length
    /// Runs on the connection's thread after the handler, before the answer is sent, with
    /// no lock held: holds this one answer back while others go out.
    std::function<void()> beforeSending = nullptr;
};

/// Holds back the answers it is given to (as their beforeSending) until released; released
/// at the latest when it goes, so that no connection thread waits past the test.
class AnswerGate {
  public:
    ~AnswerGate();
    std::function<void()> Hold();
    void Release();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int waiting_ = 0;
};

class CloudApiServer {
  public:
    using Handler = std::function<CloudApiAnswer(const CloudApiRequest&)>;

    /// TLS with the given PEM certificate and key files; handler runs on connection threads
    /// (one at a time).
    CloudApiServer(const std::string& certFile, const std::string& keyFile, Handler handler);
    ~CloudApiServer();
    CloudApiServer(const CloudApiServer&) = delete;
    CloudApiServer& operator=(const CloudApiServer&) = delete;

    uint16_t port() const { return listener_.port(); }
    /// "127.0.0.1:<port>": the value for the apihost setting.
    std::string HostSetting() const;

    void SetHandler(Handler handler);
    /// While held, complete requests are recorded but their answers wait.
    void Hold(bool on);

    std::vector<CloudApiRequest> Requests() const;
    size_t Answered() const;
    size_t HandshakeFailures() const;
    bool WaitForRequests(size_t n, int timeoutMs = 5000) const;
    bool WaitForAnswered(size_t n, int timeoutMs = 5000) const;

  private:
    void Run();
    void Serve(int fd);

    void* sslCtx_ = nullptr;  // SSL_CTX*
    StoppableListener listener_{32};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    bool hold_ = false;
    Handler handler_;
    std::mutex handlerMutex_;
    std::vector<CloudApiRequest> requests_;
    size_t answered_ = 0;
    size_t handshakeFailures_ = 0;
    std::vector<std::thread> connections_;
    std::vector<int> openFds_;
};

}  // namespace testsupport
