#include "http/HTTPcallThread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "http/HttpWire.h"
#include "platform/Handoff.h"
#include "platform/TcpClient.h"

namespace {
using Clock = std::chrono::steady_clock;
std::atomic<int> g_liveWorkers{0};
// RFC 7230 leaves the line length open; the worker has always stopped at 16384.
constexpr size_t kMaxLine = 16384;
constexpr size_t kBodyPiece = 65536;
}  // namespace

THTTPcallThread::THTTPcallThread() {
    FreeOnTerminate = true;
    ++g_liveWorkers;
}

THTTPcallThread::~THTTPcallThread() {
    --g_liveWorkers;
    platform::notifyMainThread();
}

int THTTPcallThread::LiveCount() {
    return g_liveWorkers;
}

void THTTPcallThread::Connect(const std::string& Hostname, int Port, const std::string& URI,
                              bool https) {
    stop = false;
    FHostname = Hostname;
    FPort = Port;
    ClientURI = URI;
    Fhttps = https;
}

void THTTPcallThread::Disconnect() {
    stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void THTTPcallThread::SetAuth(const std::string& usernameS, const std::string& passwordS) {
    username = usernameS;
    password = passwordS;
    BasicAuthString = httpwire::BasicCredentials(usernameS, passwordS);
}

void THTTPcallThread::Info(int level, const std::string& text) {
    (void)text;
    if (level < 8) return;
    // Handed to the main thread, where no sink is attached.
    platform::synchronize([] {});
}

std::string THTTPcallThread::BuildDigestAuth(const std::string& URI, bool isPost) {
    if (authline.empty()) return {};
    const httpwire::DigestChallenge c = httpwire::ReadDigestChallenge(authline);
    if (!httpwire::DigestAnswerable(c)) return {};
    uint8_t rnd[4];
    for (auto& b : rnd) b = HttpRandomByte();
    httpwire::DigestRequest r;
    r.username = username;
    r.password = password;
    r.method = httpwire::RequestMethod(method, isPost);
    r.uri = URI;
    r.body = postbody;
    r.cnonce = httpwire::CnonceFrom(rnd);
    return httpwire::BuildDigestAnswer(c, r);
}

void THTTPcallThread::Execute() {
    FActive = true;
    try {
        while (Attempt()) {
        }
    } catch (...) {
        // Nothing escapes the worker; StatusCode keeps what the attempt left.
    }
    FActive = false;
}

bool THTTPcallThread::Attempt() {
    auto client = std::make_unique<platform::TcpClient>();
    std::vector<std::string> headers;

    if (FHostname.empty()) {
        StatusCode = -2;
        Terminate();
        return false;
    }
    client->Tls.enabled = Fhttps;
    // The request goes out in one write. Nagle would hold it after a resumed handshake,
    // whose last flight is ours, until the server's delayed acknowledgement (40 ms).
    client->NoDelay = true;
    client->Host = FHostname;
    client->Port = static_cast<uint16_t>(FPort);
    client->ConnectTimeoutMs = ConnectTimeoutMs;
    client->HandshakeTimeoutMs = HandshakeTimeoutMs;
    client->ReadTimeoutMs = ReadTimeoutMs;
    client->WriteTimeoutMs = ReadTimeoutMs;
    try {
        client->Connect();
    } catch (...) {
    }
    if (!client->Connected()) {
        StatusCode = -3;
        Terminate();
        return false;
    }
    if (stop) return false;

    try {
        httpwire::RequestParts req;
        req.method = method;
        req.uri = ClientURI;
        req.host = FHostname;
        req.postbody = postbody;
        if (!authline.empty())
            req.authorization = BuildDigestAuth(ClientURI, !postbody.empty());
        else if (!BasicAuthString.empty())
            req.authorization = "Authorization: Basic " + BasicAuthString;
        client->Write(httpwire::BuildRequest(req));

        // Each line within the read time-out, and all of them within the head's: one
        // line shortly before each time-out must not hold the worker for ever.
        const auto headDeadline = Clock::now() + std::chrono::milliseconds(HeadTimeoutMs);
        size_t headBytes = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  headDeadline - Clock::now()).count();
            if (left <= 0) return false;
            client->ReadTimeoutMs = static_cast<int>(
                ReadTimeoutMs > 0 ? std::min<long long>(ReadTimeoutMs, left) : left);
            std::string line = client->ReadLn(std::min(kMaxLine, kMaxHeadBytes - headBytes));
            if (line.empty()) break;
            headBytes += line.size() + 2;
            if (headers.size() >= kMaxHeadLines || headBytes >= kMaxHeadBytes) return false;
            headers.push_back(std::move(line));
        }
        client->ReadTimeoutMs = ReadTimeoutMs;
        if (headers.empty()) return false;  // the first line read was empty

        const httpwire::Verdict v = httpwire::JudgeResponse(headers, !authline.empty());
        HTTPcode = v.HTTPcode;
        if (v.next == httpwire::Verdict::DigestRetry) {
            authline = v.authline;
            return true;
        }
        RedirectURI = v.RedirectURI;
        ContentType = v.ContentType;
        CLength = v.CLength;
        if (v.next == httpwire::Verdict::Done) {
            StatusCode = v.StatusCode;
            if (StatusCode != 1) Terminate();
            return false;
        }

        if (CLength > kMaxBody) {
            StatusCode = -7;
            Terminate();
            return false;
        }
        Info(6, "Receiving body");
        try {
            BodyStream = std::make_unique<TMemoryStream>(static_cast<size_t>(CLength));
        } catch (const std::bad_alloc&) {
            return false;  // unfinished
        }
        try {
            // In pieces, so the read time-out bounds a silence, not the whole transfer.
            char* out = reinterpret_cast<char*>(BodyStream->data());
            for (size_t left = static_cast<size_t>(CLength); left > 0;) {
                const size_t n = std::min(left, kBodyPiece);
                client->ReadExact(n, out);
                out += n;
                left -= n;
            }
        } catch (...) {
            StatusCode = -7;
            Terminate();
            return false;
        }
        if (!Terminated()) StatusCode = 1;
    } catch (...) {
        // Writing failed, or the head could not be read: unfinished.
    }
    return false;
}
