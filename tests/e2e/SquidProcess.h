#pragma once
// Debian's Squid as the company proxy of a test: started on 127.0.0.1 with a
// configuration of the test's own (Basic through basic_ncsa_auth, Digest through
// digest_file_auth, both with one user), stopped with the object. Needs root: Squid then
// runs as the user "proxy", so that a firewall rule can tell its connections apart.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/e2e/StandinProcess.h"

namespace e2e {

class Squid {
  public:
    static constexpr const char* kUser = "carol";
    static constexpr const char* kPassword = "pa:ss w@rd";
    /// The user's password as an URL holds it.
    static constexpr const char* kUserinfo = "carol:pa%3Ass%20w%40rd";

    struct Options {
        bool basic = true;
        bool digest = true;
        /// CONNECT only to these ports (empty: any), as company proxies allow only 443.
        std::vector<int> allowPorts;
    };
    /// Why Squid cannot run here ("" when it can): not root, or not installed.
    static std::string Unavailable();

    explicit Squid(Options o);  // throws std::runtime_error when it does not come up
    ~Squid();
    Squid(const Squid&) = delete;
    Squid& operator=(const Squid&) = delete;

    int port() const { return port_; }
    /// "http://carol:...@127.0.0.1:PORT" (withUser false: without the credentials).
    std::string url(bool withUser = true) const;
    /// The uid Squid runs as.
    uid_t uid() const { return uid_; }
    /// Stops it (its tunnels end), and starts it again on the same port.
    void Stop();
    void Start();
    /// access.log as it stands.
    std::string AccessLog() const;

  private:
    void WriteConfig();
    Options o_;
    TempDir dir_;
    int port_ = 0;
    uid_t uid_ = 0;
    pid_t pid_ = -1;
};

}  // namespace e2e
