#pragma once
// One HTTP/1.1 exchange on a worker thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace platform {
class TcpClient;
}

/// Response body: sized once to the Content-Length, then filled.
using TMemoryStream = std::vector<uint8_t>;

class THTTPcallThread : public platform::Thread {
public:
    THTTPcallThread();  // suspended, FreeOnTerminate set
    ~THTTPcallThread() override;

    void Connect(const std::string& Hostname, int Port, const std::string& URI, bool https);
    /// Sets the cancel flag, then the caller sleeps 50 ms.
    void Disconnect();
    void SetAuth(const std::string& usernameS, const std::string& passwordS);
    bool Active() const { return FActive; }

    std::string username;
    std::string password;
    std::string authline;
    std::atomic<bool> stop{false};
    std::string BasicAuthString;
    std::string ClientURI;
    std::string FHostname;
    int FPort = 0;
    bool Fhttps = false;

    int StatusCode = -1;
    int HTTPcode = 0;
    int CLength = 0;
    std::unique_ptr<TMemoryStream> BodyStream;
    std::string postbody;
    std::string method;
    std::string ContentType;
    std::string RedirectURI;

    // Part of the Digest answer; public so tests can pin it.
    std::string BuildDigestAuth(const std::string& URI, bool isPost);

protected:
    void Execute() override;

private:
    std::atomic<bool> FActive{false};
};

/// MD5 of the text's bytes (characters above 127 as '?') as 32 lower-case hex digits.
std::string MD5Hex(const std::string& text);
