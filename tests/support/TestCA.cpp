#include "tests/support/TestCA.h"

#include "tests/support/TestEnv.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TestCA: ") + what);
}

EVP_PKEY* NewKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    Check(k != nullptr, "key generation");
    return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuerKey (issuer == nullptr: self-signed).
X509* MakeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn, bool isCA,
               const TestCertOptions& opts) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), opts.validFromSec);
    X509_gmtime_adj(X509_getm_notAfter(c), opts.validToSec);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : c;
    if (isCA) {
        AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExt(c, iss, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto& d : opts.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
        for (const auto& ip : opts.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
        if (!san.empty()) AddExt(c, iss, NID_subject_alt_name, san);
    }
    AddExt(c, iss, NID_subject_key_identifier, "hash");
    if (issuer) AddExt(c, iss, NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing");
    return c;
}

void WritePem(const std::string& file, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(file.c_str(), "w");
    Check(f != nullptr, "file");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestTempDir::TestTempDir() {
    path_ = rztest::makeTempDir("rztest-");
}

TestTempDir::~TestTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestCA::TestCA(const std::string& dir, const std::string& name) : dir_(dir) {
    EVP_PKEY* key = NewKey();
    TestCertOptions opts;
    opts.validToSec = 30L * 24 * 3600;
    X509* cert = MakeCert(key, nullptr, key, name, true, opts);
    key_ = key;
    cert_ = cert;
    caCertFile_ = dir + "/" + name + ".pem";
    WritePem(caCertFile_, cert, nullptr);
}

TestCA::~TestCA() {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCertFiles TestCA::Issue(const std::string& name, const TestCertOptions& opts) {
    EVP_PKEY* key = NewKey();
    X509* cert = MakeCert(key, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
                          opts.commonName, false, opts);
    TestCertFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    WritePem(files.cert, cert, nullptr);
    WritePem(files.key, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

TestCertFiles TestCA::SelfSigned(const std::string& dir, const std::string& name,
                                 const TestCertOptions& opts) {
    EVP_PKEY* key = NewKey();
    X509* cert = MakeCert(key, nullptr, key, opts.commonName, false, opts);
    TestCertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    WritePem(files.cert, cert, nullptr);
    WritePem(files.key, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace testsupport
