/*
 * Runs one HTTP exchange on a worker thread and leaves the outcome in the object's public fields
 * for its owner to read after the run. Execute calls Attempt, and calls it again when the answer
 * was a Digest challenge; authline carries that challenge from the first connection to the second.
 * Attempt connects, writes the request, reads the head line by line, lets JudgeResponse decide
 * what follows, and then reads the body if one is due. StatusCode starts at -1 and is changed only
 * once an outcome is known, so paths that just return count as unfinished. Each wait is cut to
 * what is left of the whole exchange's time.
 */
#include "http/HTTPcallThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <new>
#include <thread>

#include "http/HttpWire.h"
#include "http/ProxyConnect.h"
#include "platform/Handoff.h"
#include "platform/TcpClient.h"

namespace {
using Clock = std::chrono::steady_clock;
// Counts objects from constructor to destructor, so a worker that was never started counts too.
std::atomic<int> g_liveWorkers{0};
// RFC 7230 leaves the line length open; the worker has always stopped at 16384.
constexpr size_t kMaxLine = 16384;
constexpr size_t kBodyPiece = 65536;
}  // namespace

THTTPcallThread::THTTPcallThread() {
    // An owner that reads the results after the run must clear this before Start, as THTTPcall
    // does.
    FreeOnTerminate = true;
    ++g_liveWorkers;
}

THTTPcallThread::~THTTPcallThread() {
    // Lowered before the notice, so that whatever the main thread does on it already sees the new
    // count.
    --g_liveWorkers;
    platform::notifyMainThread();
}

int THTTPcallThread::LiveCount() {
    return g_liveWorkers;
}

// Only stores the target; the socket is opened later by Attempt. Call it before Start, because the
// worker reads these plain fields without a lock. It also resets the cancel flag, so an earlier
// Disconnect is forgotten.
void THTTPcallThread::Connect(const std::string& Hostname, int Port, const std::string& URI,
                              bool https) {
    stop = false;
    FHostname = Hostname;
    FPort = Port;
    ClientURI = URI;
    Fhttps = https;
}

void THTTPcallThread::Disconnect() {
    // Besides ending an attempt that has just connected, the flag makes Execute report an
    // otherwise unexplained failure as Cancelled.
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

// Once a challenge is held, Attempt does not fall back to Basic, so an empty result here sends the
// request without an Authorization line.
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

const char* httpFailureName(HttpFailure f) {
    // There is no default label, so a compiler that checks enum switches can point out a new
    // enumerator without a name. The return at the end serves values outside the list.
    switch (f) {
        case HttpFailure::None:
            return "none";
        case HttpFailure::NoHost:
            return "no host name";
        case HttpFailure::NameUnknown:
            return "host name unknown";
        case HttpFailure::Refused:
            return "connection refused";
        case HttpFailure::Unreachable:
            return "host unreachable";
        case HttpFailure::TlsUntrusted:
            return "certificate not trusted";
        case HttpFailure::Tls:
            return "TLS handshake failed";
        case HttpFailure::TimedOut:
            return "no answer in time";
        case HttpFailure::Status:
            return "HTTP status";
        case HttpFailure::Redirect:
            return "redirect not followed";
        case HttpFailure::TooLarge:
            return "answer over its bounds";
        case HttpFailure::Broken:
            return "answer broken off";
        case HttpFailure::Cancelled:
            return "cancelled";
        case HttpFailure::ProxyNoAnswer:
            return "the proxy does not answer";
        case HttpFailure::ProxyAuthNeeded:
            return "the proxy asks for credentials";
        case HttpFailure::ProxyAuthRefused:
            return "the proxy refuses the credentials";
        case HttpFailure::ProxyRefused:
            return "the proxy refuses the destination";
    }
    return "failed";
}

// Sets kind and text together, so no text of an earlier failure stays beside a new kind.
// StatusCode is not touched; the caller sets it where the outcome is more than unfinished.
void THTTPcallThread::Fail(HttpFailure kind, const std::string& text) {
    Failure = kind;
    FailureText = text;
}

int THTTPcallThread::TotalLeftMs() const {
    // INT_MAX is the mark for "no bound" that Capped looks for; the checks for 0 in Attempt then
    // never hold.
    if (TotalTimeoutMs <= 0) return INT_MAX;
    // The cast drops fractions, so 0.4 ms left gives 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(totalDeadline_ - Clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

int THTTPcallThread::Capped(int stepMs) const {
    const int left = TotalLeftMs();
    if (left == INT_MAX) return stepMs;
    // With 12000 ms left, a step of 30000 becomes 12000, and so does a step of 0, which has no
    // time-out of its own. With nothing left the result is 1, because 0 would mean no time-out at
    // all.
    const int capped = stepMs > 0 ? std::min(stepMs, left) : left;
    return std::max(capped, 1);
}

void THTTPcallThread::Execute() {
    FActive = true;
    // Fixed once before the loop, so a Digest retry gets only the time the first attempt left
    // over.
    if (TotalTimeoutMs > 0)
        totalDeadline_ = Clock::now() + std::chrono::milliseconds(TotalTimeoutMs);
    try {
        while (Attempt()) {
        }
    } catch (...) {
        // Nothing escapes the worker; StatusCode keeps what the attempt left.
        if (Failure == HttpFailure::None) Fail(HttpFailure::Broken);
    }
    // Makes the two results agree: after this, Failure is None exactly when StatusCode is 1.
    if (StatusCode == 1)
        Fail(HttpFailure::None);
    else if (Failure == HttpFailure::None)
        Fail(stop ? HttpFailure::Cancelled : HttpFailure::Broken);
    // Cleared last, so a thread that saw Active() turn from true to false finds the result fields
    // complete.
    FActive = false;
}

namespace {

HttpFailure connectFailure(platform::SocketFailure f) {
    switch (f) {
        case platform::SocketFailure::NameUnknown:
            return HttpFailure::NameUnknown;
        case platform::SocketFailure::Refused:
            return HttpFailure::Refused;
        case platform::SocketFailure::Unreachable:
            return HttpFailure::Unreachable;
        case platform::SocketFailure::TimedOut:
            return HttpFailure::TimedOut;
        case platform::SocketFailure::TlsUntrusted:
            return HttpFailure::TlsUntrusted;
        case platform::SocketFailure::Tls:
            return HttpFailure::Tls;
        case platform::SocketFailure::ProxyNoAnswer:
            return HttpFailure::ProxyNoAnswer;
        case platform::SocketFailure::ProxyAuthNeeded:
            return HttpFailure::ProxyAuthNeeded;
        case platform::SocketFailure::ProxyAuthRefused:
            return HttpFailure::ProxyAuthRefused;
        case platform::SocketFailure::ProxyRefused:
            return HttpFailure::ProxyRefused;
        case platform::SocketFailure::Other:
            // Other has no counterpart of its own and is reported as Unreachable, like any value
            // not listed.
            break;
    }
    return HttpFailure::Unreachable;
}

// After the connection is made: a deadline, or the answer broke off.
HttpFailure exchangeFailure(const platform::SocketError& e) {
    return e.Kind() == platform::SocketFailure::TimedOut ? HttpFailure::TimedOut
                                                         : HttpFailure::Broken;
}

}  // namespace

// Each attempt has its own client. The Digest retry therefore starts on a new connection, and the
// unread body of the first answer cannot be taken for the head of the second.
bool THTTPcallThread::Attempt() {
    auto client = std::make_unique<platform::TcpClient>();
    std::vector<std::string> headers;

    if (FHostname.empty()) {
        StatusCode = -2;
        Fail(HttpFailure::NoHost);
        Terminate();
        return false;
    }
    // Tested before connecting because Capped would turn 0 ms left into 1 and a connect would
    // still be tried.
    if (TotalLeftMs() == 0) {
        StatusCode = -3;
        Fail(HttpFailure::TimedOut, "the exchange's deadline passed before connecting");
        Terminate();
        return false;
    }
    client->Tls.enabled = Fhttps;
    // The request goes out in one write. Nagle would hold it after a resumed handshake,
    // whose last flight is ours, until the server's delayed acknowledgement (40 ms).
    client->NoDelay = true;
    client->Host = FHostname;
    client->Port = static_cast<uint16_t>(FPort);
    client->ConnectTimeoutMs = Capped(ConnectTimeoutMs);
    // Each of the two gets at most what is left when the attempt starts; with the
    // defaults (10 s each) they end well inside a 30 s exchange.
    client->HandshakeTimeoutMs = Capped(HandshakeTimeoutMs);
    client->ReadTimeoutMs = ReadTimeoutMs;
    client->WriteTimeoutMs = Capped(ReadTimeoutMs);
    // The proxy learns only the host and port: TLS runs end to end through its tunnel.
    const proxy::Choice route = proxy::ProxyFor(FHostname);
    ProxyName = route.proxy ? route.proxy->Name() : std::string();
    // Schemes noted by an earlier attempt must not be reported with this one.
    ProxySchemes.clear();
    if (route.proxy) proxy::Route(*client, *route.proxy, route.proxy->host);
    // No handler returns: each only notes the reason, and the Connected() test below decides.
    // ProxyError comes first, so that its schemes are taken before a more general handler can
    // catch it.
    try {
        client->Connect();
    } catch (const proxy::ProxyError& e) {
        ProxySchemes = e.Schemes();
        Fail(connectFailure(e.Kind()), e.what());
    } catch (const platform::SocketError& e) {
        Fail(connectFailure(e.Kind()), e.what());
    } catch (const std::exception& e) {
        Fail(HttpFailure::Unreachable, e.what());
    } catch (...) {
        Fail(HttpFailure::Unreachable);
    }
    // Below, FailureText is passed to Fail as its own new value: the kind changes to TimedOut
    // while the words of the original error stay.
    if (!client->Connected()) {
        // A deadline of the whole exchange that cut the connect short is its time-out.
        if (TotalLeftMs() == 0) Fail(HttpFailure::TimedOut, FailureText);
        StatusCode = -3;
        // Covers a Connect that returned without an exception and without a connection.
        if (Failure == HttpFailure::None) Fail(HttpFailure::Unreachable);
        Terminate();
        return false;
    }
    Fail(HttpFailure::None);
    if (stop) {
        Fail(HttpFailure::Cancelled);
        return false;
    }

    try {
        httpwire::RequestParts req;
        req.method = method;
        req.uri = ClientURI;
        req.host = FHostname;
        req.postbody = postbody;
        // A held challenge wins over Basic. With credentials set, the first request carries Basic;
        // if the answer is a challenge, the second carries the Digest answer instead.
        if (!authline.empty())
            req.authorization = BuildDigestAuth(ClientURI, !postbody.empty());
        else if (!BasicAuthString.empty())
            req.authorization = "Authorization: Basic " + BasicAuthString;
        // Cut again, since connecting has used up part of the total since the first cut.
        client->WriteTimeoutMs = Capped(ReadTimeoutMs);
        client->Write(httpwire::BuildRequest(req));

        // Each line within the read time-out, and all of them within the head's: one
        // line shortly before each time-out must not hold the worker for ever.
        const auto headDeadline = Clock::now() + std::chrono::milliseconds(HeadTimeoutMs);
        size_t headBytes = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  headDeadline - Clock::now()).count();
            if (left <= 0 || TotalLeftMs() == 0) {
                Fail(HttpFailure::TimedOut, "the answer's head did not arrive in time");
                return false;
            }
            // The smallest of three bounds applies: with 30000 ms per line, 45000 left for the
            // head and 20000 left in total, the line gets 20000. The test above ensures left is at
            // least 1 here, so the step never becomes 0.
            client->ReadTimeoutMs = Capped(static_cast<int>(
                ReadTimeoutMs > 0 ? std::min<long long>(ReadTimeoutMs, left) : left));
            // The limit shrinks with the head: after 60000 bytes a line may have 5536 characters,
            // not 16384. The bounds check below keeps headBytes under kMaxHeadBytes, so the
            // unsigned subtraction cannot wrap.
            std::string line = client->ReadLn(std::min(kMaxLine, kMaxHeadBytes - headBytes));
            if (line.empty()) break;
            // The 2 stands for the line end, which ReadLn does not return.
            headBytes += line.size() + 2;
            // Tested before storing: 100 lines followed by the empty line pass, a 101st non-empty
            // line fails.
            if (headers.size() >= kMaxHeadLines || headBytes >= kMaxHeadBytes) {
                Fail(HttpFailure::TooLarge, "the answer's head is over its bounds");
                return false;
            }
            headers.push_back(std::move(line));
        }
        client->ReadTimeoutMs = ReadTimeoutMs;
        if (headers.empty()) {  // the first line read was empty
            Fail(HttpFailure::Broken, "the answer began with an empty line");
            return false;
        }

        const httpwire::Verdict v = httpwire::JudgeResponse(headers, !authline.empty());
        HTTPcode = v.HTTPcode;
        if (v.next == httpwire::Verdict::DigestRetry) {
            authline = v.authline;
            return true;
        }
        RedirectURI = v.RedirectURI;
        ContentType = v.ContentType;
        CLength = v.CLength;
        // Done can also be a success with no body to read; BodyStream then stays null, which
        // THTTPcall checks for.
        if (v.next == httpwire::Verdict::Done) {
            StatusCode = v.StatusCode;
            if (StatusCode == -4) Fail(HttpFailure::Status, "HTTP " + std::to_string(HTTPcode));
            if (StatusCode == -5) Fail(HttpFailure::Redirect);
            if (StatusCode != 1) Terminate();
            return false;
        }

        // Checked before the buffer is allocated. Exactly 16777216 bytes are still accepted, one
        // more is refused.
        if (CLength > kMaxBody) {
            StatusCode = -7;
            Fail(HttpFailure::TooLarge, "an answer of " + std::to_string(CLength) + " bytes");
            Terminate();
            return false;
        }
        Info(6, "Receiving body");
        try {
            BodyStream = std::make_unique<TMemoryStream>(static_cast<size_t>(CLength));
        } catch (const std::bad_alloc&) {
            Fail(HttpFailure::TooLarge, "no memory for the answer");
            return false;  // unfinished
        }
        try {
            // In pieces, so the read time-out bounds a silence, not the whole transfer;
            // the whole exchange's deadline bounds the transfer.
            char* out = reinterpret_cast<char*>(BodyStream->data());
            // A body of 150000 bytes is read as 65536, 65536 and 18928, each piece with a new
            // time-out. A length of 0 skips the loop and succeeds.
            for (size_t left = static_cast<size_t>(CLength); left > 0;) {
                const size_t n = std::min(left, kBodyPiece);
                // Thrown rather than returned, so that the handler below gives it the same -7 as a
                // stalled read.
                if (TotalLeftMs() == 0)
                    throw platform::SocketError("the whole answer did not arrive in time", false,
                                                platform::SocketFailure::TimedOut);
                client->ReadTimeoutMs = Capped(ReadTimeoutMs);
                client->ReadExact(n, out);
                out += n;
                left -= n;
            }
        } catch (const platform::SocketError& e) {
            // BodyStream stays allocated, but its tail was never written; its bytes may be read
            // only when StatusCode is 1.
            StatusCode = -7;
            Fail(exchangeFailure(e), e.what());
            Terminate();
            return false;
        } catch (...) {
            StatusCode = -7;
            Fail(HttpFailure::Broken);
            Terminate();
            return false;
        }
        // An owner that let go of the worker meanwhile has set the terminated flag; even a
        // complete body then counts as cancelled and StatusCode stays -1.
        if (!Terminated()) StatusCode = 1;
        else
            Fail(HttpFailure::Cancelled);
    } catch (const platform::SocketError& e) {
        // Writing failed, or the head could not be read: unfinished.
        Fail(exchangeFailure(e), e.what());
    } catch (const std::exception& e) {
        Fail(HttpFailure::Broken, e.what());
    }
    return false;
}
