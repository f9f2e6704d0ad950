#pragma once
// Certificates made at test time: a private root and leaf certificates it signs, in
// PEM files under a temporary directory. Independent of the code under test.
#include <string>
#include <vector>

namespace testsupport {

/// A temporary directory, removed with everything in it on destruction.
class TestTempDir {
  public:
    TestTempDir();
    ~TestTempDir();
    TestTempDir(const TestTempDir&) = delete;
    TestTempDir& operator=(const TestTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct TestCertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key (unencrypted)
};

struct TestCertOptions {
    std::string commonName = "localhost";
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1"};
    long validFromSec = -3600;        // relative to now
    long validToSec = 7 * 24 * 3600;  // relative to now
};

/// A root certification authority (EC P-256 keys, SHA-256 signatures).
class TestCA {
  public:
    /// Makes the root key and self-signed root certificate as <dir>/<name>.pem.
    TestCA(const std::string& dir, const std::string& name);
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    /// The root certificate file: what a client trusts (SSL_CERT_FILE).
    const std::string& CertFile() const { return caCertFile_; }

    /// A leaf certificate for a TLS server, signed by this root, as <dir>/<name>.{crt,key}.
    TestCertFiles Issue(const std::string& name, const TestCertOptions& opts = {});

    /// A self-signed leaf certificate that no root vouches for.
    static TestCertFiles SelfSigned(const std::string& dir, const std::string& name,
                                    const TestCertOptions& opts = {});

  private:
    std::string dir_;
    std::string caCertFile_;
    void* key_ = nullptr;   // EVP_PKEY*
    void* cert_ = nullptr;  // X509*
};

}  // namespace testsupport
