#pragma once
// Windows' single sign-on for an HTTP proxy (Negotiate, NTLM) through SSPI, as the user
// logged in. Elsewhere it is not available and every call says so.
#include <memory>
#include <string>

namespace platform {

class ProxySignOn {
  public:
    /// scheme: "Negotiate" or "NTLM"; proxyHost names the service principal
    /// "HTTP/<proxyHost>".
    ProxySignOn(const std::string& scheme, const std::string& proxyHost);
    ~ProxySignOn();
    ProxySignOn(const ProxySignOn&) = delete;
    ProxySignOn& operator=(const ProxySignOn&) = delete;

    /// Whether this system has it at all (false off Windows, and where the package is
    /// missing, as under Wine).
    static bool Available(const std::string& scheme);

    /// The next token for the proxy (raw bytes), given the proxy's last token (empty for
    /// the first step). Empty with *error set when the security package fails.
    std::string Step(const std::string& input, std::string* error);

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace platform
