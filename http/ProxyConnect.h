#pragma once
// Through an HTTP proxy: the process's proxy setting, the choice for each host, and the
// CONNECT exchange that opens a tunnel on a platform::TcpClient. The service's requests
// and the relay connections both go this way.
#include <chrono>
#include <functional>
#include <string>

#include "http/ProxyRules.h"
#include "platform/SocketError.h"

namespace platform {
class TcpClient;
}

namespace proxy {

/// The setting for every connection from now on ("system" until set). A test may set it
/// any time; connections already open keep their way.
void SetSetting(const Setting& s);
Setting CurrentSetting();

/// Where a connection to host goes, by the setting and (for "system") the system's
/// proxy for https://host/. May wait for the system (Windows: up to 5 s): never on the
/// main thread. The first choice for each host, and each that differs from the last
/// one for it, goes to the observer.
Choice ProxyFor(const std::string& host);

/// The computer's network changed: the system's kept answers (a script's, on Windows) are
/// asked anew, and each host's choice is told again.
void SystemChanged();

/// Receives the diagnostics lines of ProxyFor (Describe's), on whatever thread chose;
/// unset: none. Never given a credential.
void SetChoiceObserver(std::function<void(const std::string& line)> observer);

/// A failure told by the proxy, with what a user needs to hear of it.
class ProxyError : public platform::SocketError {
  public:
    ProxyError(const std::string& what, platform::SocketFailure kind, std::string proxyName,
               std::string schemes = {})
        : SocketError(what, false, kind),
          proxy_(std::move(proxyName)),
          schemes_(std::move(schemes)) {}
    const std::string& Proxy() const { return proxy_; }
    /// For a 407: the schemes it offered ("Digest, Basic").
    const std::string& Schemes() const { return schemes_; }

  private:
    std::string proxy_;
    std::string schemes_;
};

/// The bounds of one exchange with the proxy: the HTTP client's own.
constexpr size_t kMaxAnswerHeadBytes = 64 * 1024;
constexpr size_t kMaxAnswerHeadLines = 100;
constexpr size_t kMaxAnswerLine = 16384;
/// A 407's body is read and dropped when the proxy keeps the connection, up to this;
/// a longer one ends that connection and the answer goes on a new one.
constexpr size_t kMaxDroppedBody = 64 * 1024;

/// Sets c up to reach c.Host:c.Port through p, whose address is proxyAddress (p.host, or
/// an address the caller looked up): TcpClient::Connect then opens the tunnel with
/// "CONNECT host:port", answers a 407 with p's credentials (Digest, else Basic; on
/// Windows Negotiate or NTLM for the user logged in), and throws ProxyError when the
/// proxy says no. Every step within the connect deadline.
void Route(platform::TcpClient& c, const ProxyUrl& p, const std::string& proxyAddress);

/// The bytes of one CONNECT request; authorization is a complete header line or empty.
std::string ConnectRequest(const std::string& target, const std::string& authorization);

}  // namespace proxy
