// The service stand-in on its own: cloud API answers through curl, the relay handshake,
// KNXnet/IP through the relay's frames, the WWW link's TLS bytes, and the test modes the
// end-to-end tests rely on.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Form.h"
#include "Frames.h"
#include "StandinProcess.h"

using namespace e2e;

namespace {

const std::string kDemo = "username=demo&password=tarnway-demo";

struct Link {
    std::string host;
    int port = 0;
    std::string token;
};

// "*", one skipped character, a JSON object with host, port and token.
Link parseLinkAnswer(const std::string& body) {
    Link l;
    if (body.size() < 3 || body[0] != '*') return l;
    auto j = nlohmann::json::parse(body.substr(2), nullptr, false);
    if (!j.is_object() || !j.contains("token")) return l;
    l.host = j["host"];
    l.port = j["port"];
    l.token = j["token"];
    return l;
}

Link openLink(const Standin& s, int device, int port, int proto,
              const std::string& cred = kDemo) {
    return parseLinkAnswer(s.post("/hc2/ZEMv2.php", cred + "&connect=" + std::to_string(port) +
                                                         "&device=" + std::to_string(device) +
                                                         "&proto=" + std::to_string(proto)));
}

nlohmann::json statusOf(const Standin& s, int device) {
    std::string b = s.post("/hc2/ZEMv2.php", kDemo + "&status=1&device=" + std::to_string(device));
    if (b.size() < 2 || b[0] != '*') return nullptr;
    return nlohmann::json::parse(b.substr(2), nullptr, false);
}

Bytes handshake(const std::string& token) {
    std::string h = "V1CCT1" + token;
    return Bytes(h.begin(), h.end());
}

std::string reply(int fd) {
    Bytes r = readExactly(fd, 8, 3000);
    return std::string(r.begin(), r.end());
}

// KNXnet/IP packets, built here independently of the stand-in's encoder.
Bytes knx(uint16_t service, Bytes body) {
    Bytes p{0x06, 0x10, static_cast<uint8_t>(service >> 8), static_cast<uint8_t>(service),
            static_cast<uint8_t>((body.size() + 6) >> 8), static_cast<uint8_t>(body.size() + 6)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
const Bytes kNatHpai{0x08, 0x01, 0, 0, 0, 0, 0, 0};
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
uint16_t serviceOf(const Bytes& p) { return p.size() >= 4 ? uint16_t(p[2] << 8 | p[3]) : 0; }
// L_Data.req to 1/1/1: APCI byte 0x00 read, 0x80|v write (6-bit value).
Bytes groupReq(uint8_t apci) { return {0x11, 0x00, 0xBC, 0xE0, 0, 0, 0x09, 0x01, 0x01, 0x00, apci}; }
Bytes tunnelling(uint8_t ch, uint8_t seq, const Bytes& cemi) {
    return knx(0x0420, cat({4, ch, seq, 0}, cemi));
}

}  // namespace

TEST(StandinForm, DecodesAsBrowsersEncode) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b", "a b"},          {"%C3%BC", "\xC3\xBC"}, {"%c3%bc", "\xC3\xBC"},
        {"p%26ss%3Dw", "p&ss=w"}, {"100%", "100%"},       {"%G1", "%G1"},
        {"%2", "%2"},            {"%2B+", "+ "},         {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(standin::formDecode(c.in), c.out) << c.in;
    auto f = standin::parseForm("username=a+b&password=&x&&device=-3&device=7");
    EXPECT_EQ(f["username"], "a b");
    EXPECT_EQ(f["password"], "");
    EXPECT_EQ(f["x"], "");
    EXPECT_EQ(f["device"], "7");
}

TEST(StandinFrames, ReassemblesFramesFromAnySplit) {
    Bytes stream;
    std::vector<Bytes> payloads;
    for (size_t len : {0u, 1u, 3u, 4u, 5u, 300u, 8192u, 2u}) {
        Bytes p(len);
        for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(i * 7 + len);
        payloads.push_back(p);
        Bytes f = frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t piece : {1u, 2u, 3u, 5u, 7u, 4099u, 100000u}) {
        standin::FrameReader r;
        std::vector<Bytes> got;
        for (size_t off = 0; off < stream.size(); off += piece) {
            r.feed(stream.data() + off, std::min(piece, stream.size() - off));
            Bytes p;
            while (r.next(p) == standin::FrameReader::Status::Frame) got.push_back(p);
        }
        EXPECT_EQ(got, payloads) << "pieces of " << piece;
        EXPECT_EQ(r.buffered(), 0u);
    }
    standin::FrameReader bad;
    const uint8_t junk[] = {0xAA, 0x41, 0, 0};
    bad.feed(junk, sizeof junk);
    Bytes p;
    EXPECT_EQ(bad.next(p), standin::FrameReader::Status::Bad);
}

class StandinTest : public ::testing::Test {
protected:
    Standin s;
};

TEST_F(StandinTest, DeviceListAndRefusedLogin) {
    RunResult r = run({"curl", "-sS", "-D", "-", "--cacert", testCerts().ca, "--data-binary",
                       kDemo, s.apiUrl("/hc2/getZEMDeviceList.php?v=2")});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Content-Type: text/plain\r\n"), std::string::npos) << r.out;
    auto list = nlohmann::json::parse(r.out.substr(r.out.find("\r\n\r\n") + 4));
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 5u);
    bool partner = false, maker = false, offline = false, unsupported = false, longSn = false,
         shortSn = false;
    for (const auto& d : list) {
        for (const char* m : {"name", "sn", "id", "supports", "connected", "devtype"})
            EXPECT_TRUE(d.contains(m)) << m;
        partner |= d["devtype"] == 2;
        maker |= d["devtype"] == 1;
        offline |= d["connected"] == 0;
        unsupported |= d["supports"] == 1;
        longSn |= d["sn"].get<std::string>().size() > 15;
        shortSn |= d["sn"].get<std::string>().size() < 15;
    }
    EXPECT_TRUE(partner && maker && offline && unsupported && longSn && shortSn);

    EXPECT_NE(s.post("/hc2/getZEMDeviceList.php?v=2", "username=demo&password=tarnway-dem")
                  .find("- 106"),
              std::string::npos);
    EXPECT_NE(s.post("/hc2/getZEMDeviceList.php?v=2", "").find("- 106"), std::string::npos);
    // Form encoding: blank, "&", "=", "%", "+" and a non-ASCII letter in the credentials.
    std::string tester = "username=" + formEncode("tester \xC3\xBC") +
                         "&password=" + formEncode("p&ss=w%rd+ 1");
    auto other = nlohmann::json::parse(s.post("/hc2/getZEMDeviceList.php?v=2", tester));
    ASSERT_TRUE(other.is_array());
    EXPECT_EQ(other.size(), 3u);
}

TEST_F(StandinTest, LinkOpenStatusCloseAndRefusals) {
    Link udp = openLink(s, 1001, 3671, 2);
    EXPECT_EQ(udp.host, "127.0.0.1");
    EXPECT_EQ(udp.port, s.relayPort());
    EXPECT_EQ(udp.token.size(), 32u);
    Link tcp = openLink(s, 1001, 3671, 1);
    EXPECT_EQ(tcp.token.size(), 32u);
    EXPECT_NE(tcp.token, udp.token);
    EXPECT_EQ(statusOf(s, 1001), nlohmann::json({{"knx", 3671}}));

    Link www = openLink(s, 1001, 443, 1);
    EXPECT_EQ(www.token.size(), 32u);
    auto st = statusOf(s, 1001);
    EXPECT_TRUE(st.contains("knx") && st.contains("https")) << st;

    // A close answers "*", a character and an empty object.
    EXPECT_EQ(s.post("/hc2/ZEMv2.php", kDemo + "&disconnect=3671&device=1001&proto=2"), "*0{}");
    EXPECT_TRUE(statusOf(s, 1001).contains("knx")) << "the TCP variant still holds";
    s.post("/hc2/ZEMv2.php", kDemo + "&disconnect=3671&device=1001&proto=1");
    s.post("/hc2/ZEMv2.php", kDemo + "&disconnect=443&device=1001&proto=1");
    EXPECT_EQ(statusOf(s, 1001), nlohmann::json::object());

    // Refusals never start with "*": offline, unsupported, another account's device, bad
    // password, a WWW link over UDP.
    for (const std::string& body :
         {kDemo + "&connect=3671&device=1003&proto=2", kDemo + "&connect=3671&device=1004&proto=2",
          kDemo + "&connect=3671&device=2001&proto=2",
          std::string("username=demo&password=x&connect=3671&device=1001&proto=2"),
          kDemo + "&connect=443&device=1001&proto=2", kDemo + "&status=1&device=2001"}) {
        std::string b = s.post("/hc2/ZEMv2.php", body);
        EXPECT_FALSE(b.empty()) << body;
        EXPECT_NE(b[0], '*') << body << " -> " << b;
    }
    // Devices whose record holds numbers as strings work like the others.
    EXPECT_EQ(openLink(s, 1005, 3671, 2).token.size(), 32u);
}

TEST_F(StandinTest, RelayHandshakeAcceptsOnceRefusesReuseAndGarbage) {
    Link udp = openLink(s, 1001, 3671, 2);
    int a = connectTcp(static_cast<uint16_t>(s.relayPort()));
    // The handshake may arrive in pieces.
    Bytes h = handshake(udp.token);
    ASSERT_TRUE(sendOddSegments(a, h));
    EXPECT_EQ(reply(a), "V1CCR200");

    int b = connectTcp(static_cast<uint16_t>(s.relayPort()));
    sendAll(b, h.data(), h.size());
    EXPECT_EQ(reply(b), "V1CCR403") << "a UDP token carries one relay connection";
    EXPECT_TRUE(waitClosed(b, 3000));

    int c = connectTcp(static_cast<uint16_t>(s.relayPort()));
    sendAll(c, "V1CCX1", 6);
    EXPECT_EQ(reply(c), "V1CCR400");
    EXPECT_TRUE(waitClosed(c, 3000));

    int d = connectTcp(static_cast<uint16_t>(s.relayPort()));
    Bytes wrong = handshake(std::string(32, 'x'));
    sendAll(d, wrong.data(), wrong.size());
    EXPECT_EQ(reply(d), "V1CCR403");

    // A TCP grant serves one relay connection per local client while it lasts.
    Link www = openLink(s, 1001, 443, 1);
    int e1 = connectTcp(static_cast<uint16_t>(s.relayPort()));
    int e2 = connectTcp(static_cast<uint16_t>(s.relayPort()));
    Bytes hw = handshake(www.token);
    sendAll(e1, hw.data(), hw.size());
    sendAll(e2, hw.data(), hw.size());
    EXPECT_EQ(reply(e1), "V1CCR200");
    EXPECT_EQ(reply(e2), "V1CCR200");
    // Revoked: new relay connections are refused; cut=1 also ends the live ones.
    auto rv = s.admin("POST", "/admin/revoke?device=1001&link=www&cut=1");
    EXPECT_EQ(rv["revoked"], 1);
    EXPECT_TRUE(waitClosed(e1, 3000));
    int e3 = connectTcp(static_cast<uint16_t>(s.relayPort()));
    sendAll(e3, hw.data(), hw.size());
    EXPECT_EQ(reply(e3), "V1CCR403");
    EXPECT_FALSE(statusOf(s, 1001).contains("https"));
    for (int fd : {a, b, c, d, e1, e2, e3}) ::close(fd);
}

// The demo's relay restart: the relay's connections end and its port refuses while it is
// down, the service keeps the grants, and afterwards the same UDP token is admitted again.
TEST_F(StandinTest, RelayRestartEndsConnectionsAndKeepsTheGrants) {
    Link udp = openLink(s, 1001, 3671, 2);
    const auto relayPort = static_cast<uint16_t>(s.relayPort());
    int a = connectTcp(relayPort);
    Bytes h = handshake(udp.token);
    sendAll(a, h.data(), h.size());
    ASSERT_EQ(reply(a), "V1CCR200");

    nlohmann::json restarted;
    std::thread restart([&] { restarted = s.admin("POST", "/admin/relay-restart?down_ms=1500"); });
    EXPECT_TRUE(waitClosed(a, 3000)) << "the relay connection outlived the restart";
    ::usleep(300000);
    int down = connectTcp(relayPort);
    EXPECT_LT(down, 0) << "the relay's port accepted while it was down";
    if (down >= 0) ::close(down);
    restart.join();
    ASSERT_TRUE(restarted.is_object()) << "the restart request failed";
    EXPECT_EQ(restarted["relay"], relayPort);

    EXPECT_EQ(statusOf(s, 1001), nlohmann::json({{"knx", 3671}}));
    int b = connectTcp(relayPort);
    ASSERT_GE(b, 0);
    sendAll(b, h.data(), h.size());
    EXPECT_EQ(reply(b), "V1CCR200") << "the grant did not survive the restart";
    EXPECT_TRUE(s.admin("POST", "/admin/relay-restart?down_ms=70000").is_null());
    for (int fd : {a, b}) ::close(fd);
}

TEST_F(StandinTest, KnxTunnellingThroughFramesInOddSegments) {
    Link udp = openLink(s, 1001, 3671, 2);
    int fd = connectTcp(static_cast<uint16_t>(s.relayPort()));
    // Frames follow the token at once, before the relay's reply.
    Bytes out = cat(handshake(udp.token), frame(knx(0x0201, kNatHpai)));
    ASSERT_TRUE(sendOddSegments(fd, out));
    ASSERT_EQ(reply(fd), "V1CCR200");
    Bytes p;
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(serviceOf(p), 0x0202);
    EXPECT_EQ(p.size(), 6u + 8u + 54u + 8u);

    ASSERT_TRUE(sendOddSegments(fd, cat(frame(knx(0x0203, kNatHpai)),
                                        frame(knx(0x0205, cat(cat(kNatHpai, kNatHpai),
                                                              {4, 4, 2, 0}))))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(serviceOf(p), 0x0204);
    ASSERT_TRUE(readFrame(fd, p, 3000));
    ASSERT_EQ(serviceOf(p), 0x0206);
    ASSERT_EQ(p.size(), 6u + 2u + 8u + 4u);
    uint8_t ch = p[6];
    EXPECT_NE(ch, 0);
    EXPECT_EQ(p[7], 0) << "connect status";
    EXPECT_EQ(p[16], 4);
    EXPECT_EQ(p[17], 4);

    // Write 1/1/1 := 1: ack, then the L_Data.con of our frame.
    ASSERT_TRUE(sendOddSegments(fd, frame(tunnelling(ch, 0, groupReq(0x81)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x0421, {4, ch, 0, 0}));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    ASSERT_EQ(serviceOf(p), 0x0420);
    EXPECT_EQ(p[10], 0x2E) << "L_Data.con";
    EXPECT_EQ(p[p.size() - 1], 0x81);
    uint8_t serverSeq = p[8];
    sendAll(fd, frame(knx(0x0421, {4, ch, serverSeq, 0})).data(), 14);

    // The same sequence number again is a repetition: acked, not taken twice.
    ASSERT_TRUE(sendOddSegments(fd, frame(tunnelling(ch, 0, groupReq(0x80)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x0421, {4, ch, 0, 0}));

    // Read 1/1/1: ack, con, then the group response with the written value.
    ASSERT_TRUE(sendOddSegments(fd, frame(tunnelling(ch, 1, groupReq(0x00)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x0421, {4, ch, 1, 0}));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p[10], 0x2E);
    ASSERT_TRUE(readFrame(fd, p, 3000));
    ASSERT_EQ(serviceOf(p), 0x0420);
    Bytes ind(p.begin() + 10, p.end());
    ASSERT_EQ(ind.size(), 11u);
    EXPECT_EQ(ind[0], 0x29) << "L_Data.ind";
    EXPECT_EQ(ind[6], 0x09);
    EXPECT_EQ(ind[7], 0x01);
    EXPECT_EQ(ind[10], 0x41) << "GroupValueResponse, value 1";

    auto st = s.admin("GET", "/admin/knx?device=1001");
    ASSERT_EQ(st["writes"].size(), 1u) << st;
    EXPECT_EQ(st["writes"][0]["ga"], "1/1/1");
    EXPECT_EQ(st["writes"][0]["data"], "01");
    EXPECT_EQ(st["channels"][0]["data_endpoint"], "0.0.0.0:0");

    // Connection state, disconnect, and the channel is gone afterwards.
    ASSERT_TRUE(sendOddSegments(fd, frame(knx(0x0207, cat({ch, 0}, kNatHpai)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x0208, {ch, 0}));
    ASSERT_TRUE(sendOddSegments(fd, frame(knx(0x0209, cat({ch, 0}, kNatHpai)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x020A, {ch, 0}));
    ASSERT_TRUE(sendOddSegments(fd, frame(knx(0x0207, cat({ch, 0}, kNatHpai)))));
    ASSERT_TRUE(readFrame(fd, p, 3000));
    EXPECT_EQ(p, knx(0x0208, {ch, 0x21}));

    // A broken frame marker ends the relay connection rather than guessing.
    sendAll(fd, "\xAA\x41\x00\x00", 4);
    EXPECT_TRUE(waitClosed(fd, 3000));
    ::close(fd);
}

TEST_F(StandinTest, KnxInterfaceHasOneTunnelSlotThatOutlivesItsRelayConnection) {
    const Bytes connectReq = frame(knx(0x0205, cat(cat(kNatHpai, kNatHpai), {4, 4, 2, 0})));
    // A fresh relay link of device 1001 over UDP that has sent a CONNECT_REQUEST.
    auto relayLink = [&](Bytes first) {
        Link l = openLink(s, 1001, 3671, 2);
        int fd = connectTcp(static_cast<uint16_t>(s.relayPort()));
        const Bytes out = cat(handshake(l.token), first);
        EXPECT_TRUE(sendAll(fd, out.data(), out.size()));
        EXPECT_EQ(reply(fd), "V1CCR200");
        return fd;
    };
    auto connectStatus = [&](int fd, uint8_t& ch) {
        Bytes p;
        if (!readFrame(fd, p, 3000) || serviceOf(p) != 0x0206 || p.size() < 8) return -1;
        ch = p[6];
        return int(p[7]);
    };
    uint8_t ch1 = 0, ch2 = 0;
    int a = relayLink(connectReq);
    ASSERT_EQ(connectStatus(a, ch1), 0);
    int b = relayLink(connectReq);
    EXPECT_EQ(connectStatus(b, ch2), 0x24) << "E_NO_MORE_CONNECTIONS while the slot is held";

    // The interface names its own address, not the relay's way back.
    const Bytes search = frame(knx(0x0201, kNatHpai));
    ASSERT_TRUE(sendAll(a, search.data(), search.size()));
    Bytes p;
    ASSERT_TRUE(readFrame(a, p, 3000));
    EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 14), (Bytes{8, 1, 127, 0, 100, 1, 0x0E, 0x57}));

    // The relay connection ends without a DISCONNECT_REQUEST: the tunnel stays, as the
    // interface cannot tell.
    ::close(a);
    auto knxState = [&] { return s.admin("GET", "/admin/knx?device=1001"); };
    for (int i = 0; i < 100 && knxState()["sessions"] != 1; ++i) ::usleep(20000);
    ASSERT_EQ(knxState()["sessions"], 1);
    EXPECT_EQ(knxState()["channels"].size(), 1u);
    ASSERT_TRUE(sendAll(b, connectReq.data(), connectReq.size()));
    EXPECT_EQ(connectStatus(b, ch2), 0x24);

    // Silence frees it after the channel time-out (shortened here from 120 s).
    s.admin("POST", "/admin/mode?knx_channel_timeout_ms=300");
    ::usleep(400000);
    ASSERT_TRUE(sendAll(b, connectReq.data(), connectReq.size()));
    ASSERT_EQ(connectStatus(b, ch2), 0);

    // A DISCONNECT_REQUEST frees it at once.
    s.admin("POST", "/admin/mode?knx_channel_timeout_ms=120000");
    int c = relayLink(connectReq);
    uint8_t ch3 = 0;
    EXPECT_EQ(connectStatus(c, ch3), 0x24);
    const Bytes disc = frame(knx(0x0209, cat({ch2, 0}, kNatHpai)));
    ASSERT_TRUE(sendAll(b, disc.data(), disc.size()));
    ASSERT_TRUE(readFrame(b, p, 3000));
    EXPECT_EQ(p, knx(0x020A, {ch2, 0}));
    ASSERT_TRUE(sendAll(c, connectReq.data(), connectReq.size()));
    ASSERT_EQ(connectStatus(c, ch3), 0);

    // A tunnel whose relay connection is gone can be ended by its channel id over another.
    ::close(c);
    for (int i = 0; i < 100 && knxState()["sessions"] != 1; ++i) ::usleep(20000);
    const Bytes orphan = frame(knx(0x0209, cat({ch3, 0}, kNatHpai)));
    ASSERT_TRUE(sendAll(b, orphan.data(), orphan.size()));
    ASSERT_TRUE(readFrame(b, p, 3000));
    EXPECT_EQ(p, knx(0x020A, {ch3, 0}));
    EXPECT_EQ(knxState()["channels"].size(), 0u);
    ::close(b);
}

TEST_F(StandinTest, KnxOverTcpLinkSpeaksKnxnetIpStream) {
    Link tcp = openLink(s, 1002, 3671, 1);
    int fd = connectTcp(static_cast<uint16_t>(s.relayPort()));
    Bytes tcpHpai{0x08, 0x02, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(sendOddSegments(
        fd, cat(handshake(tcp.token), knx(0x0205, cat(cat(tcpHpai, tcpHpai), {4, 4, 2, 0})))));
    ASSERT_EQ(reply(fd), "V1CCR200");
    Bytes h = readExactly(fd, 6, 3000);
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[3], 0x06);
    Bytes rest = readExactly(fd, size_t(h[4] << 8 | h[5]) - 6, 3000);
    uint8_t ch = rest.at(0);
    // Over TCP there are no tunnelling acks: the confirmation comes straight.
    ASSERT_TRUE(sendOddSegments(fd, tunnelling(ch, 0, groupReq(0x81))));
    Bytes con = readExactly(fd, 6 + 4 + 11, 3000);
    ASSERT_EQ(con.size(), 21u);
    EXPECT_EQ(con[3], 0x20);
    EXPECT_EQ(con[10], 0x2E);
    ::close(fd);
}

namespace {
// HTTPS through a relay connection: TLS runs end to end between us and the device.
std::string httpsOverFd(int fd, const std::string& path) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, testCerts().ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    std::string out;
    if (SSL_connect(ssl) == 1) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        char buf[16384];
        int r;
        while ((r = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    auto body = out.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : out.substr(body + 4);
}
}  // namespace

TEST_F(StandinTest, WwwLinkCarriesTlsToTheDevicePage) {
    Link www = openLink(s, 1002, 443, 1);
    for (const char* path : {"/", "/data.bin"}) {
        int fd = connectTcp(static_cast<uint16_t>(s.relayPort()));
        Bytes h = handshake(www.token);
        sendAll(fd, h.data(), h.size());
        ASSERT_EQ(reply(fd), "V1CCR200");
        std::string viaRelay = httpsOverFd(fd, path);
        ::close(fd);
        std::string direct =
            run({"curl", "-sS", "--cacert", testCerts().ca,
                 "https://localhost:" + std::to_string(s.webPort(1002)) + path})
                .out;
        EXPECT_FALSE(direct.empty());
        EXPECT_TRUE(viaRelay == direct) << path << ": " << viaRelay.size() << " vs "
                                        << direct.size() << " bytes";
        if (std::string(path) == "/") {
            EXPECT_NE(direct.find("Holiday home"), std::string::npos);
        }
    }
}

TEST_F(StandinTest, EchoModeReturnsEveryFrameInOddSegments) {
    ASSERT_FALSE(s.admin("POST", "/admin/mode?udp_echo=1&odd_segments=1").is_null());
    Link udp = openLink(s, 1001, 3671, 2);
    int fd = connectTcp(static_cast<uint16_t>(s.relayPort()));
    Bytes h = handshake(udp.token);
    sendAll(fd, h.data(), h.size());
    ASSERT_EQ(reply(fd), "V1CCR200");
    std::vector<Bytes> sent;
    Bytes all;
    for (int i = 0; i < 120; ++i) {
        Bytes p(static_cast<size_t>(1 + (i * 37) % 200));
        for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i + k);
        sent.push_back(p);
        all = cat(all, frame(p));
    }
    ASSERT_TRUE(sendAll(fd, all.data(), all.size()));
    for (const auto& want : sent) {
        Bytes got;
        ASSERT_TRUE(readFrame(fd, got, 5000));
        ASSERT_EQ(got, want);
    }
    ::close(fd);
}

TEST_F(StandinTest, SoakModesFailEveryOtherStatusAndHandOutAProxyPort) {
    ASSERT_FALSE(s.admin("POST", "/admin/mode?fail_status=2&relay_port=4242").is_null());
    // Open requests between the polls neither fail nor shift the count of status requests.
    int failed = 0;
    for (int i = 0; i < 6; ++i) {
        Link l = openLink(s, 1001, 443, 1);
        EXPECT_EQ(l.port, 4242);
        EXPECT_EQ(l.host, "127.0.0.1");
        if (statusOf(s, 1001).is_null()) ++failed;
    }
    EXPECT_EQ(failed, 3);
    auto mode = s.admin("POST", "/admin/mode?fail_status=0&relay_port=0");
    ASSERT_FALSE(mode.is_null());
    EXPECT_EQ(mode["status_failed"], 3);
    EXPECT_EQ(openLink(s, 1001, 443, 1).port, s.relayPort());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(statusOf(s, 1001).is_object());
}
