// Windows' proxy settings as browsers and WinHTTP read them, set the way Wine reads them
// (the DefaultConnectionSettings blob): a fixed proxy with its bypass list, and a script
// (PAC) served by a local HTTP server, asked per host. Runs under Wine in the Windows
// suites; on Windows it changes the user's settings only for its own run.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProxyDiscovery.h"
#include "platform/Secrets.h"
#include "tests/support/StoppableListener.h"

namespace {

const wchar_t* const kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const kValue = L"DefaultConnectionSettings";

// The blob: magic 0x46, a change counter, flags (2 fixed proxy, 4 script, 8 detection),
// then the proxy, the bypass list and the script URL, each as a length and its bytes.
std::vector<BYTE> blob(DWORD flags, const std::string& proxy, const std::string& bypass,
                       const std::string& script) {
    std::vector<BYTE> b;
    auto dword = [&](DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
        dword(static_cast<DWORD>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    };
    dword(0x46);
    dword(7);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    b.resize(b.size() + 32, 0);
    return b;
}

// Sets the blob for the test and puts back what was there.
class ConnectionSettings {
  public:
    ConnectionSettings() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr);
        DWORD size = 0, type = 0;
        if (RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            old_.resize(size);
            had_ =
                RegQueryValueExW(key_, kValue, nullptr, &type, old_.data(), &size) == ERROR_SUCCESS;
        }
    }
    ~ConnectionSettings() {
        if (had_)
            RegSetValueExW(key_, kValue, 0, REG_BINARY, old_.data(),
                           static_cast<DWORD>(old_.size()));
        else
            RegDeleteValueW(key_, kValue);
        RegCloseKey(key_);
        platform::ForgetSystemProxyAnswers();
    }
    void set(const std::vector<BYTE>& b) {
        ASSERT_EQ(
            RegSetValueExW(key_, kValue, 0, REG_BINARY, b.data(), static_cast<DWORD>(b.size())),
            ERROR_SUCCESS);
        platform::ForgetSystemProxyAnswers();
    }

  private:
    HKEY key_ = nullptr;
    std::vector<BYTE> old_;
    bool had_ = false;
};

// Serves one PAC file to every request.
class PacServer {
  public:
    explicit PacServer(std::string pac) : pac_(std::move(pac)) {
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = listener_.Accept();
                if (fd < 0) return;
                ++requests_;
                std::string req;
                char buf[2048];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    if (rztest::waitReadable(fd, 5000, listener_.WakeFd()) != 1) break;
                    const long n = rztest::recvSock(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                const std::string answer =
                    "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                    "Content-Length: " +
                    std::to_string(pac_.size()) + "\r\nConnection: close\r\n\r\n" + pac_;
                rztest::sendSock(fd, answer.data(), answer.size());
                rztest::shutdownSocket(fd, SHUT_WR);
                rztest::closeSocket(fd);
            }
        });
    }
    ~PacServer() {
        listener_.Wake();
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/proxy.pac";
    }
    int requests() const { return requests_; }

  private:
    std::string pac_;
    testsupport::StoppableListener listener_;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

TEST(ProxyDiscoveryWin, FixedProxyWithItsBypassList) {
    ConnectionSettings settings;
    settings.set(blob(2, "http=10.2.2.2:80;https=10.1.1.1:8080", "<local>;*.corp.example", ""));
    const platform::SystemProxy p = platform::SystemProxyFor("relay.example.com");
    EXPECT_EQ(p.proxy, "10.1.1.1:8080");
    EXPECT_EQ(p.bypass, "<local>;*.corp.example");
    EXPECT_EQ(p.source, "Windows settings");

    settings.set(blob(1, "", "", ""));
    EXPECT_EQ(platform::SystemProxyFor("relay.example.com").proxy, "");
}

TEST(ProxyDiscoveryWin, ScriptServedLocallyIsAskedPerHost) {
    PacServer pac(
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, \".direct.example\")) return \"DIRECT\";\n"
        "  if (url.substring(0, 6) != \"https:\") return \"PROXY 10.0.0.99:1\";\n"
        "  return \"PROXY 10.9.8.7:3128; DIRECT\";\n"
        "}\n");
    ConnectionSettings settings;
    settings.set(blob(4, "", "", pac.url()));
    const platform::SystemProxy p = platform::SystemProxyFor("relay.example.com");
    EXPECT_EQ(p.proxy, "10.9.8.7:3128") << p.note;
    EXPECT_EQ(p.source, "script " + pac.url());
    EXPECT_GE(pac.requests(), 1);
    const platform::SystemProxy direct = platform::SystemProxyFor("www.direct.example");
    EXPECT_EQ(direct.proxy, "") << direct.note;
    EXPECT_EQ(direct.note, "");
}

TEST(ProxyDiscoveryWin, AScriptThatCannotBeHadMeansNoProxyAndSaysSo) {
    std::string url;
    {
        PacServer gone("");
        url = gone.url();
    }  // nothing listens there any more
    ConnectionSettings settings;
    settings.set(blob(4, "", "", url));
    const platform::SystemProxy p = platform::SystemProxyFor("relay.example.com");
    EXPECT_EQ(p.proxy, "");
    EXPECT_NE(p.note.find("failed"), std::string::npos) << p.note;
    EXPECT_NE(p.note.find("no proxy"), std::string::npos) << p.note;
}

// The proxy password kept in the settings: sealed for this user, never in the clear.
TEST(SecretsWin, SealedForTheUserAndBack) {
    const std::string secret = "pa:ss w@rd \xC3\xA4";
    const std::optional<std::string> sealed = platform::protectSecret(secret);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("pa:ss"), std::string::npos);
    EXPECT_EQ(platform::unprotectSecret(*sealed).value_or("(none)"), secret);
    EXPECT_FALSE(platform::unprotectSecret("not sealed"));
}
