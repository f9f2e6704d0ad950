// A configuration file for OpenSSL planted where the library would look for one (the
// folder compiled into it, and OPENSSL_CONF) plays no part in the program's TLS. The file
// here forbids TLS 1.2 for every context of the process: read, it would fail the log-in.
// A program of its own, so that nothing has used OpenSSL before the test begins.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/HTTPcallThread.h"
#include "platform/Handoff.h"
#include "platform/TcpClient.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestEnv.h"

namespace {

const char kTls13Only[] =
    "openssl_conf = rz_conf\n"
    "[rz_conf]\n"
    "ssl_conf = rz_ssl\n"
    "[rz_ssl]\n"
    "system_default = rz_tls13\n"
    "[rz_tls13]\n"
    "MinProtocol = TLSv1.3\n"
    "Protocol = -TLSv1.2\n";

// The folder compiled into the library: OpenSSL_version gives it as OPENSSLDIR: "dir".
[[maybe_unused]] std::string compiledInDir() {
    const std::string s = OpenSSL_version(OPENSSL_DIR);
    const size_t a = s.find('"');
    const size_t b = s.rfind('"');
    return a != std::string::npos && b > a ? s.substr(a + 1, b - a - 1) : std::string();
}

TEST(TlsConfiguration, APlantedOpensslCnfIsNotRead) {
    testsupport::TestTempDir dir;
    const std::string viaEnv = dir.file("planted.cnf");
    std::ofstream(viaEnv) << kTls13Only;
    rztest::setEnv("OPENSSL_CONF", viaEnv);
#ifdef _WIN32
    // On Windows that folder may be one any user can create; under Wine the test may
    // write it. (On Linux it is the system's own configuration, left alone.)
    const std::filesystem::path planted = std::filesystem::path(compiledInDir()) / "openssl.cnf";
    ASSERT_FALSE(compiledInDir().empty()) << OpenSSL_version(OPENSSL_DIR);
    std::filesystem::create_directories(planted.parent_path());
    std::ofstream(planted) << kTls13Only;
#endif
    // What the program does before its first TLS connection.
    platform::InitTls();

    testsupport::TestCA ca(dir.path(), "config-root");
    const testsupport::TestCertFiles cert = ca.Issue("server");
    rztest::setEnv("SSL_CERT_FILE", ca.CertFile());
    {
        testsupport::ScriptedReply ok;
        ok.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        testsupport::ScriptedServer server({ok}, cert.cert, cert.key);
        THTTPcallThread w;
        w.FreeOnTerminate = false;
        w.postbody = "username=u&password=p";
        w.Connect("localhost", server.port(), "/hc2/getZEMDeviceList.php?v=2", true);
        w.Start();
        w.WaitFor();
        EXPECT_EQ(w.StatusCode, 1) << "a TLS 1.2 log-in failed: the planted file was read";
        EXPECT_EQ(server.HandshakeFailures(), 0u);
    }

    // The file itself would have done it: read on purpose into a library context of its
    // own, it takes TLS 1.2 from a new context. (Last: loading it changes the process.)
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    ASSERT_EQ(OSSL_LIB_CTX_load_config(lib, viaEnv.c_str()), 1);
    SSL_CTX* probe = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
    ASSERT_NE(probe, nullptr);
    EXPECT_NE(SSL_CTX_get_options(probe) & SSL_OP_NO_TLSv1_2, 0u)
        << "the planted file forbids nothing";
    SSL_CTX_free(probe);
    OSSL_LIB_CTX_free(lib);

    rztest::unsetEnv("SSL_CERT_FILE");
    rztest::unsetEnv("OPENSSL_CONF");
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::remove(planted, ec);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    platform::setMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
