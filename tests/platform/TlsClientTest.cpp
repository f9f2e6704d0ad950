// The TLS option of the TCP client against a throw-away TLS server on loopback, with a
// certificate made for each case and trusted through SSL_CERT_FILE.
#ifdef _WIN32
// Before OpenSSL's headers, which undo the names wincrypt.h takes from them.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#endif
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpClient.h"
#ifdef _WIN32
#include "platform/TlsTrust.h"
#endif
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestCA.h"
#include "tests/support/TricklingTlsServer.h"

using namespace platform;

namespace {

struct Cert {
    EVP_PKEY* key = nullptr;
    X509* x509 = nullptr;
    std::string pemPath;
    // Self-signed, or signed by issuer; ca: an authority (basic constraints CA:TRUE). Each
    // certificate has a name of its own, so chains are built by name as in real life.
    // caIssuers: where the issuer's certificate can be fetched (an AIA URL), if anywhere.
    explicit Cert(const std::string& san, const Cert* issuer = nullptr, bool ca = false,
                  const std::string& caIssuers = "") {
        // Unique across runs too: a certificate left in a store by an earlier run that
        // was killed must never pass for one of these by its name.
        static const std::string run = std::to_string(std::random_device{}());
        static std::atomic<int> made{0};
        const std::string cn = "rz test " + run + "-" + std::to_string(++made);
        key = EVP_EC_gen("P-256");
        x509 = X509_new();
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), std::rand() + 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
        X509_set_pubkey(x509, key);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x509, issuer ? X509_get_subject_name(issuer->x509) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer->x509 : x509, x509, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(x509, ext, -1);
            X509_EXTENSION_free(ext);
        };
        if (!san.empty()) add(NID_subject_alt_name, san);
        if (!caIssuers.empty()) add(NID_info_access, "caIssuers;URI:" + caIssuers);
        if (ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        X509_sign(x509, issuer ? issuer->key : key, EVP_sha256());
        pemPath = rztest::makeTempFile("rz-tls-");
        FILE* f = std::fopen(pemPath.c_str(), "w");
        PEM_write_X509(f, x509);
        fclose(f);
    }
    ~Cert() {
        X509_free(x509);
        EVP_PKEY_free(key);
        std::remove(pemPath.c_str());
    }
};

// Accepts one client, does the handshake, then records what the client sends until it
// closes; answers "pong" to each "ping".
struct TlsServer {
    rztest::LoopbackListener listener;
    std::thread th;
    std::string received;
    std::string sniSeen;
    bool handshakeOk = false;
    TlsServer(const Cert& cert, bool tls13Only) {
        th = std::thread([this, &cert, tls13Only] {
            int fd = listener.accept(5000);
            if (fd < 0) return;
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            if (tls13Only) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_use_certificate(ctx, cert.x509);
            SSL_CTX_use_PrivateKey(ctx, cert.key);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                handshakeOk = true;
                if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sniSeen = sn;
                char buf[256];
                int n;
                while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                    received.append(buf, size_t(n));
                    if (received.size() >= 4 && received.compare(received.size() - 4, 4, "ping") == 0)
                        SSL_write(ssl, "pong", 4);
                }
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            rztest::closeSocket(fd);
        });
    }
    ~TlsServer() {
        if (th.joinable()) th.join();
    }
};

struct TlsCase {
    const char* name;
    const char* san;        // the server certificate's subjectAltName
    const char* host;       // what the client connects to
    bool trustServerCert;   // SSL_CERT_FILE holds the server's certificate
    bool tls13Only;         // server refuses TLS 1.2
    bool connects;
    const char* sni;        // server name the server should see
};

TEST(TlsClientTest, VerifiesChainAndNameOrFailsBeforeAnyApplicationByte) {
    const TlsCase cases[] = {
        {"host name matches", "DNS:localhost", "localhost", true, false, true, "localhost"},
        {"IP literal matches", "IP:127.0.0.1", "127.0.0.1", true, false, true, ""},
        {"host name mismatch", "DNS:other.example", "localhost", true, false, false, nullptr},
        {"IP literal not in certificate", "DNS:localhost", "127.0.0.1", true, false, false, nullptr},
        {"untrusted issuer", "DNS:localhost", "localhost", false, false, false, nullptr},
        {"server insists on TLS 1.3", "DNS:localhost", "localhost", true, true, false, nullptr},
    };
    for (const auto& k : cases) {
        Cert server(k.san);
        Cert stranger("DNS:localhost");
        rztest::setEnv("SSL_CERT_FILE", (k.trustServerCert ? server : stranger).pemPath.c_str());
        TlsServer srv(server, k.tls13Only);
        TcpClient cl;
        cl.Host = k.host;
        cl.Port = srv.listener.port();
        cl.Tls.enabled = true;
        cl.ConnectTimeoutMs = 3000;
        bool notice = false;
        cl.OnConnected = [&] { notice = true; };
        if (k.connects) {
            ASSERT_NO_THROW(cl.Connect()) << k.name;
            EXPECT_TRUE(notice) << k.name;
            cl.Write("ping");
            EXPECT_EQ(cl.ReadExact(4), "pong") << k.name;
            cl.Disconnect();
        } else {
            std::string why;
            try {
                cl.Connect();
            } catch (const SocketError& e) {
                why = e.what();
            }
            EXPECT_NE(why, "") << k.name;
            EXPECT_FALSE(notice) << k.name;
            EXPECT_FALSE(cl.Connected()) << k.name;
        }
        srv.th.join();
        EXPECT_EQ(srv.handshakeOk && k.connects, k.connects) << k.name;
        if (k.connects) {
            EXPECT_EQ(srv.received, "ping") << k.name;
            EXPECT_EQ(srv.sniSeen, k.sni) << k.name;
        } else {
            EXPECT_EQ(srv.received, "") << k.name;
        }
    }
    rztest::unsetEnv("SSL_CERT_FILE");
}

// How long pingThroughTls lets the connect and the read take.
int pingTimeoutMs = 3000;

// Connects to a fresh one-client server presenting cert; true when the handshake and a
// ping/pong exchange succeed. The connected client is handed back in *keep when given.
bool pingThroughTls(const Cert& cert, std::unique_ptr<TcpClient>* keep = nullptr,
                    std::unique_ptr<TlsServer>* keepServer = nullptr) {
    auto srv = std::make_unique<TlsServer>(cert, false);
    auto cl = std::make_unique<TcpClient>();
    cl->Host = "localhost";
    cl->Port = srv->listener.port();
    cl->Tls.enabled = true;
    cl->ConnectTimeoutMs = pingTimeoutMs;
    cl->ReadTimeoutMs = pingTimeoutMs;
    try {
        cl->Connect();
        cl->Write("ping");
        if (cl->ReadExact(4) != "pong") return false;
    } catch (const SocketError&) {
        return false;
    }
    if (keep) {
        *keep = std::move(cl);
        *keepServer = std::move(srv);
    } else {
        cl->Disconnect();
    }
    return true;
}

// The trust file replaced in place under the same name, as a package update does.
void installTrustFile(const std::string& path, const Cert& cert) {
    {
        std::ofstream out(path + ".new", std::ios::binary);
        out << std::ifstream(cert.pemPath, std::ios::binary).rdbuf();
    }
    std::error_code ec;
    std::filesystem::rename(path + ".new", path, ec);  // replaces the file, on Windows too
    ASSERT_FALSE(ec) << ec.message();
}

// Connections share one TLS context, so trust must still follow whatever the trust
// settings say at the moment of each connect: the variable's value, and the file behind
// an unchanged value. A connection made before a change keeps working afterwards.
TEST(TlsClientTest, EachConnectTrustsWhatTheTrustSettingsSayNow) {
    Cert server("DNS:localhost");
    Cert stranger("DNS:localhost");
    const std::string dir = rztest::makeTempDir("rz-trust-");
    const std::string trust = dir + "/roots.pem";
    rztest::setEnv("SSL_CERT_DIR", dir.c_str());  // nothing hashed in it: the file decides

    installTrustFile(trust, stranger);
    rztest::setEnv("SSL_CERT_FILE", trust.c_str());
    EXPECT_FALSE(pingThroughTls(server)) << "stranger trusted";

    installTrustFile(trust, server);
    std::unique_ptr<TlsServer> earlyServer;  // declared first: it ends after its client
    std::unique_ptr<TcpClient> early;
    EXPECT_TRUE(pingThroughTls(server, &early, &earlyServer)) << "same name, server's certificate now";

    installTrustFile(trust, stranger);
    EXPECT_FALSE(pingThroughTls(server)) << "same name, stranger again";

    rztest::setEnv("SSL_CERT_FILE", server.pemPath.c_str());
    EXPECT_TRUE(pingThroughTls(server)) << "another file named";
    rztest::setEnv("SSL_CERT_FILE", stranger.pemPath.c_str());
    EXPECT_FALSE(pingThroughTls(server)) << "and back";

    // The first connection outlived two rebuilds of the shared context.
    ASSERT_TRUE(early);
    early->Write("ping");
    EXPECT_EQ(early->ReadExact(4), "pong");
    early->Disconnect();
    earlyServer.reset();

    rztest::unsetEnv("SSL_CERT_FILE");
    rztest::unsetEnv("SSL_CERT_DIR");
    std::remove(trust.c_str());
    std::filesystem::remove(dir);
}

// Several threads connect at once on a context none of them has built yet.
TEST(TlsClientTest, ThreadsConnectingAtOnceAllVerify) {
    // A trust file no earlier connect used: the first connects below race to build the
    // context for it.
    Cert server("DNS:localhost");
    rztest::setEnv("SSL_CERT_FILE", server.pemPath.c_str());
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            if (pingThroughTls(server)) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads);
    rztest::unsetEnv("SSL_CERT_FILE");
}

// --- deadlines against a TLS peer that holds back bytes ----------------------------------
// The peer lets go after 5 s: a read or handshake that only ends then fails with the
// peer's close, not with its own time-out.

class TlsDeadlines : public ::testing::Test {
  protected:
    static inline testsupport::TestTempDir* dir = nullptr;
    static inline testsupport::TestCA* ca = nullptr;
    static inline testsupport::TestCertFiles cert;
    static void SetUpTestSuite() {
        dir = new testsupport::TestTempDir;
        ca = new testsupport::TestCA(dir->path(), "deadline-root");
        cert = ca->Issue("server");
    }
    static void TearDownTestSuite() {
        delete ca;
        delete dir;
    }
    void SetUp() override { rztest::setEnv("SSL_CERT_FILE", ca->CertFile().c_str()); }
    void TearDown() override { rztest::unsetEnv("SSL_CERT_FILE"); }

    using Behaviour = testsupport::TricklingTlsServer::Behaviour;
    static Behaviour Cut(std::string whole, std::string cut) {
        Behaviour b;
        b.whole = std::move(whole);
        b.cut = std::move(cut);
        return b;
    }
};

// A record sent all but its last byte: poll says readable, and a read that went into the
// TLS library's own blocking receive would wait for the peer. Each read keeps its time-out.
TEST_F(TlsDeadlines, PartialRecordEndsTheReadAtItsTimeOut) {
    struct Case {
        const char* label;
        std::string whole, cut;
        bool line;  // ReadLn, else ReadExact of the announced body
    };
    const Case cases[] = {
        {"the head's only record", "", "HTTP/1.1 200 OK\r\n\r\n", true},
        {"the body's record", "HTTP/1.1 200 OK\r\n", "0123456789", false},
    };
    for (const Case& c : cases) {
        testsupport::TricklingTlsServer server(Cut(c.whole, c.cut), cert.cert, cert.key);
        TcpClient cl;
        cl.Host = "localhost";
        cl.Port = server.port();
        cl.Tls.enabled = true;
        cl.ReadTimeoutMs = 300;
        cl.Connect();
        cl.Write("GET / HTTP/1.1\r\n\r\n");
        std::string error;
        try {
            if (c.line) {
                cl.ReadLn();
            } else {
                EXPECT_EQ(cl.ReadLn(), "HTTP/1.1 200 OK");
                cl.ReadExact(10);
            }
        } catch (const SocketError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "read timed out") << c.label;
        cl.Disconnect();
        EXPECT_TRUE(server.WaitForClientGone(2000)) << c.label;
    }
}

// Without a time-out the same read waits, and Disconnect from another thread still wakes
// it (the relay closes its links that way).
TEST_F(TlsDeadlines, DisconnectWakesAReaderWaitingForTheRestOfARecord) {
    testsupport::TricklingTlsServer server(Cut("", "never whole"), cert.cert, cert.key);
    TcpClient cl;
    cl.Host = "localhost";
    cl.Port = server.port();
    cl.Tls.enabled = true;
    cl.Connect();
    cl.Write("GET / HTTP/1.1\r\n\r\n");
    std::atomic<bool> woke{false};
    std::string error;
    std::thread reader([&] {
        try {
            cl.WaitForData(-1);
        } catch (const SocketError& e) {
            error = e.what();
        }
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(woke);
    cl.Disconnect();
    reader.join();
    EXPECT_EQ(error, "connection closed");
    EXPECT_TRUE(server.WaitForClientGone(2000));
}

// A server that trickles its handshake a byte at a time keeps every single receive short;
// the handshake as a whole still ends at its time-out.
TEST_F(TlsDeadlines, TrickledHandshakeEndsAtItsTimeOut) {
    Behaviour trickle;
    trickle.handshakeByteMs = 20;
    testsupport::TricklingTlsServer server(trickle, cert.cert, cert.key);
    TcpClient cl;
    cl.Host = "localhost";
    cl.Port = server.port();
    cl.Tls.enabled = true;
    cl.HandshakeTimeoutMs = 400;
    std::string error;
    try {
        cl.Connect();
    } catch (const SocketError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "TLS handshake with localhost timed out");
    EXPECT_FALSE(cl.Connected());
    EXPECT_FALSE(server.HandshakeDone());
    EXPECT_TRUE(server.WaitForClientGone(2000));
}

// A write to a peer that reads nothing ends at its time-out, plain and over TLS.
TEST_F(TlsDeadlines, WriteToAPeerThatReadsNothingEndsAtItsTimeOut) {
    for (bool tls : {false, true}) {
        Behaviour deaf;
        deaf.readAfterHandshake = false;
        testsupport::TricklingTlsServer tlsServer(deaf, cert.cert, cert.key);
        rztest::LoopbackListener plain;
        TcpClient cl;
        cl.Host = "localhost";
        cl.Port = tls ? tlsServer.port() : plain.port();
        cl.Tls.enabled = tls;
        cl.WriteTimeoutMs = 300;
        cl.Connect();
        const int accepted = tls ? -1 : plain.accept(2000);  // accepted, never read
        const std::string block(1 << 20, 'x');
        std::string error;
        try {
            for (int i = 0; i < 64; ++i) cl.Write(block);
        } catch (const SocketError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("timed out"), std::string::npos) << (tls ? "tls: " : "plain: ") << error;
        if (accepted >= 0) rztest::closeSocket(accepted);
    }
}

#ifdef _WIN32
// --- Windows' certificate stores -----------------------------------------------------------
// Windows' chain engine decides, and roots added to it (SSL_CERT_FILE, or here a store of
// the test's own) vouch for what it refuses for want of a root. Most roots here go to the
// test's own store: adding to the user's ROOT store asks the user to confirm on real
// Windows, which would hold the test. The CA and Disallowed stores ask nothing.

// A certificate in one of the current user's stores for as long as the object lives.
class InStore {
  public:
    // usage: narrows what Windows lets the certificate vouch for to this one purpose, as the
    // certificate's properties dialog does (a property of the store's entry).
    // setProperty: sets further properties of the entry; false: not added.
    InStore(const wchar_t* storeName, const Cert& cert, const char* usage = nullptr,
            std::function<bool(PCCERT_CONTEXT)> setProperty = {}) {
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
        if (!store_) return;
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert.x509, &der);
        PCCERT_CONTEXT made =
            len > 0 ? ::CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(len)) : nullptr;
        OPENSSL_free(der);
        if (!made) return;
        // Set before the entry is added: Wine writes out a property changed later only when
        // the store is closed.
        LPSTR ids[] = {const_cast<LPSTR>(usage)};
        CERT_ENHKEY_USAGE restricted{1, ids};
        if ((!usage || ::CertSetEnhancedKeyUsage(made, &restricted)) &&
            (!setProperty || setProperty(made)))
            ::CertAddCertificateContextToStore(store_, made, CERT_STORE_ADD_REPLACE_EXISTING, &added_);
        ::CertFreeCertificateContext(made);
        commit();
    }
    ~InStore() {
        if (added_) ::CertDeleteCertificateFromStore(added_);  // frees the context as well
        if (store_) {
            commit();
            ::CertCloseStore(store_, 0);
        }
    }
    InStore(const InStore&) = delete;
    InStore& operator=(const InStore&) = delete;
    bool ok() const { return added_ != nullptr; }

  private:
    // Wine writes a store's changes out only on commit or close; Windows at once.
    void commit() { ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr); }
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

const wchar_t kTestRoots[] = L"RZTestRoots";

class WindowsTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        rztest::unsetEnv("SSL_CERT_FILE");
        rztest::unsetEnv("SSL_CERT_DIR");
        // The test's own root store starts empty, whatever an earlier run left there.
        if (HCERTSTORE own =
                ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, kTestRoots)) {
            while (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(own, nullptr)) ::CertDeleteCertificateFromStore(c);
            ::CertControlStore(own, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            ::CertCloseStore(own, 0);
        }
        platform::detail::setExtraAnchorStoreForTests(kTestRoots);
        // Reading the stores and Windows' chain build take up to a second or two each under
        // Wine on a busy machine: what is judged here is trust, not speed.
        pingTimeoutMs = 20000;
    }
    void TearDown() override {
        pingTimeoutMs = 3000;
        platform::detail::setExtraAnchorStoreForTests(L"");
    }
};

TEST_F(WindowsTrust, ARootInTheStoreIsTrustedFromTheNextConnectOn) {
    Cert ca("DNS:localhost");  // self-signed: its own authority
    Cert stranger("DNS:localhost");
    EXPECT_FALSE(pingThroughTls(ca)) << "trusted before it was added to the store";
    {
        InStore root(kTestRoots, ca);
        ASSERT_TRUE(root.ok());
        EXPECT_TRUE(pingThroughTls(ca)) << "the store's new root is not trusted";
        EXPECT_FALSE(pingThroughTls(stranger)) << "a certificate outside the store is trusted";
    }
    EXPECT_FALSE(pingThroughTls(ca)) << "still trusted after its removal from the store";
}

// The user's intermediate store takes certificates without asking: whatever is there may
// help build a chain, but never ends one.
TEST_F(WindowsTrust, TheIntermediateStoreHelpsBuildChainsButAnchorsNothing) {
    Cert selfSigned("DNS:localhost");
    {
        InStore ca(L"CA", selfSigned);
        ASSERT_TRUE(ca.ok());
        EXPECT_FALSE(pingThroughTls(selfSigned)) << "a self-signed certificate in CA is trusted";
    }
    Cert authority("", nullptr, true);
    Cert leaf("DNS:localhost", &authority);
    {
        InStore ca(L"CA", authority);
        EXPECT_FALSE(pingThroughTls(leaf)) << "an authority in CA anchors a chain";
    }
    // A real chain: root in the root store, the intermediate only in CA (the server sends
    // its own certificate alone).
    Cert root("", nullptr, true);
    Cert intermediate("", &root, true);
    Cert server("DNS:localhost", &intermediate);
    InStore anchor(kTestRoots, root);
    EXPECT_FALSE(pingThroughTls(server)) << "the chain is built without its intermediate";
    InStore helper(L"CA", intermediate);
    EXPECT_TRUE(pingThroughTls(server)) << "the intermediate in CA does not complete the chain";
}

TEST_F(WindowsTrust, DisallowedCertificatesAreRefused) {
    Cert root("", nullptr, true);
    Cert intermediate("", &root, true);
    Cert server("DNS:localhost", &intermediate);
    InStore anchor(kTestRoots, root);
    InStore helper(L"CA", intermediate);
    ASSERT_TRUE(pingThroughTls(server));
    for (const Cert* banned : {&root, &intermediate, &server}) {
        InStore disallowed(L"Disallowed", *banned);
        ASSERT_TRUE(disallowed.ok());
        EXPECT_FALSE(pingThroughTls(server))
            << (banned == &root ? "root" : banned == &server ? "server" : "intermediate") << " in Disallowed";
    }
    EXPECT_TRUE(pingThroughTls(server)) << "still refused once out of Disallowed";
}

TEST_F(WindowsTrust, ARootNotMeantForServersAnchorsNothing) {
    Cert root("", nullptr, true);
    Cert server("DNS:localhost", &root);
    struct Case {
        const char* usage;  // the purposes Windows grants the root; null: unrestricted
        bool trusted;
    } cases[] = {{nullptr, true}, {szOID_PKIX_KP_CLIENT_AUTH, false}, {szOID_PKIX_KP_SERVER_AUTH, true}};
    for (const auto& c : cases) {
        InStore anchor(kTestRoots, root, c.usage);
        ASSERT_TRUE(anchor.ok());
        EXPECT_EQ(pingThroughTls(server), c.trusted) << (c.usage ? c.usage : "unrestricted");
    }
}

// OpenSSL's folders as built for Windows: under Program Files, where only administrators
// create folders, never the build machine's (drive-relative on Windows) nor the prefix
// OpenSSL's build puts before a directory without a leading slash.
TEST(OpenSslBuild, ItsFoldersAreUnderProgramFiles) {
    const std::string dir = "C:/Program Files/Common Files/brenlo Tarnway/SSL";
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_DIR)), "OPENSSLDIR: \"" + dir + "\"");
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_ENGINES_DIR)), "ENGINESDIR: \"" + dir + "/engines\"");
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_MODULES_DIR)), "MODULESDIR: \"" + dir + "/modules\"");
}

bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Windows fetches an intermediate the server left out from the address in the certificate
// (AIA). A fetch that stalls must not hold the log-in past its deadline: the chain build
// ends with the handshake's deadline, whatever Windows' own time-outs for the fetch.
TEST_F(WindowsTrust, AChainFetchThatStallsEndsWithTheHandshakesDeadline) {
    rztest::LoopbackListener stalling;  // takes the fetch's connection, never answers
    std::atomic<bool> fetched{false};
    std::atomic<bool> done{false};
    std::thread holder([&] {
        int fd = -1;
        while (fd < 0 && !done) fd = stalling.accept(100);
        if (fd < 0) return;
        fetched = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rztest::closeSocket(fd);
    });
    Cert root("", nullptr, true);
    Cert intermediate("", &root, true);
    Cert server("DNS:localhost", &intermediate, false,
                "http://127.0.0.1:" + std::to_string(stalling.port()) + "/intermediate.crt");
    InStore anchor(kTestRoots, root);
    TlsServer srv(server, false);
    TcpClient cl;
    cl.Host = "localhost";
    cl.Port = srv.listener.port();
    cl.Tls.enabled = true;
    cl.ConnectTimeoutMs = 2000;  // the handshake's deadline as well
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    try {
        cl.Connect();
    } catch (const SocketError& e) {
        error = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    holder.join();
    EXPECT_FALSE(error.empty()) << "trusted without its intermediate";
    if (!fetched) GTEST_SKIP() << "this system fetched no intermediate: " << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // A bound, not a speed goal: Windows' own default for a fetch is 15 s.
    EXPECT_LT(took, std::chrono::seconds(6)) << error;
}

// --- Windows' own verdict: roots of the user's ROOT store ----------------------------------
// Real Windows asks the user before a root enters ROOT, so these run under Wine alone, which
// adds it without asking; on Windows they are manual checks (README).

// A root in Windows' ROOT store: trusted through Windows' chain engine and SSL policy, and
// SSL_CERT_FILE naming some other file (as language runtimes and the agents of inspecting
// proxies set it machine-wide) adds to that trust instead of replacing it.
TEST_F(WindowsTrust, WindowsRootsStayTrustedBesideSslCertFile) {
    if (!underWine()) GTEST_SKIP() << "adding to ROOT asks the user on Windows";
    Cert root("", nullptr, true);
    Cert server("DNS:localhost", &root);
    Cert unrelated("DNS:elsewhere.example");
    Cert ownAuthority("DNS:localhost");
    InStore anchor(L"ROOT", root);
    ASSERT_TRUE(anchor.ok());
    EXPECT_TRUE(pingThroughTls(server)) << "Windows' root is not trusted";
    rztest::setEnv("SSL_CERT_FILE", unrelated.pemPath.c_str());
    EXPECT_TRUE(pingThroughTls(server)) << "SSL_CERT_FILE replaced Windows' trust";
    rztest::setEnv("SSL_CERT_FILE", ownAuthority.pemPath.c_str());
    EXPECT_TRUE(pingThroughTls(ownAuthority)) << "SSL_CERT_FILE's own root adds nothing";
    rztest::unsetEnv("SSL_CERT_FILE");
    EXPECT_FALSE(pingThroughTls(ownAuthority)) << "trusted without SSL_CERT_FILE";
    // The name still counts: Windows' policy and OpenSSL's check both see it.
    Cert otherName("DNS:other.example", &root);
    EXPECT_FALSE(pingThroughTls(otherName)) << "a certificate for another name is trusted";
}

// Windows keeps a root but distrusts what it issued after a date (a property of the root's
// store entry, CERT_DISALLOWED_FILETIME_PROP_ID), as it does for root programme members
// that lost trust. A server certificate issued later is refused where the system honours
// the property. Wine 8 sets the property on a certificate but then refuses to add that
// entry to ROOT (measured here; the test says so and stops): the refusal is a check for
// real Windows.
TEST_F(WindowsTrust, ARootDistrustedAfterADateVouchesForNoLaterCertificate) {
    if (!underWine()) GTEST_SKIP() << "adding to ROOT asks the user on Windows";
    Cert root("", nullptr, true);
    Cert server("DNS:localhost", &root);  // issued an hour ago
    // Distrusted from two hours ago on.
    const auto twoHoursAgo = std::chrono::system_clock::now() - std::chrono::hours(2);
    const uint64_t ticks = (std::chrono::duration_cast<std::chrono::seconds>(
                                twoHoursAgo.time_since_epoch()).count() + 11644473600ULL) * 10000000ULL;
    FILETIME after{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    CRYPT_DATA_BLOB blob{sizeof after, reinterpret_cast<BYTE*>(&after)};
    constexpr DWORD kDisallowedFiletimeProp = 104;  // CERT_DISALLOWED_FILETIME_PROP_ID
    DWORD refusal = 0;
    InStore anchor(L"ROOT", root, nullptr, [&](PCCERT_CONTEXT c) {
        if (::CertSetCertificateContextProperty(c, kDisallowedFiletimeProp, 0, &blob)) return true;
        refusal = ::GetLastError();
        return false;
    });
    if (refusal != 0)
        GTEST_SKIP() << "this system takes no distrust date (error " << refusal
                     << "): a check for real Windows";
    if (!anchor.ok() && underWine())
        GTEST_SKIP() << "Wine 8 sets the property but stores no ROOT entry carrying it: "
                        "a check for real Windows";
    ASSERT_TRUE(anchor.ok());
    EXPECT_FALSE(pingThroughTls(server)) << "a certificate issued after the distrust date is trusted";
}
#endif

}  // namespace
