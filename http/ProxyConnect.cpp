/*
 * Chooses the proxy for a host and opens a CONNECT tunnel through it, answering the proxy's
 * demands for credentials on the way. ProxyFor combines the stored setting with what the system
 * reports and tells an observer when a choice changes. Route gives a TcpClient the proxy's address
 * and a callback into Tunnel::run, which sends CONNECT, reads the answer and, on a 407, prepares
 * credentials and tries again, on the same connection where dropBody allows it. The setting, the
 * observer and the lines already told are shared under one mutex, while each Route call creates a
 * Tunnel of its own that keeps its state between runs.
 */
#include "http/ProxyConnect.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "http/HttpWire.h"
#include "platform/ProxyDiscovery.h"
#include "platform/Sspi.h"
#include "platform/TcpClient.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketError;
using platform::SocketFailure;

// m guards the other members; the functions below hold it whenever they read or change them.
struct Shared {
    std::mutex m;
    Setting setting;
    std::function<void(const std::string&)> observer;
    std::map<std::string, std::string> told;  // host -> the last line told for it
};
// Never destroyed: workers on detached threads may ask at exit.
Shared& shared() {
    // The language makes the first initialisation of a local static thread-safe, so simultaneous
    // first callers get the same object.
    static Shared* s = new Shared;
    return *s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    // The size test comes first, so a shorter text fails before anything is cut or lowered.
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline that has passed, or is less than a millisecond away, gives 0, which callers treat
    // as time run out rather than setting it as a timeout. The cap keeps a distant deadline within
    // int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// RFC 4648 4, for the tokens of Negotiate and NTLM; nothing for a text that is no Base64.
bool fromBase64(const std::string& in, std::string& out) {
    out.clear();
    int bits = 0;
    uint32_t acc = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        else
            return false;
        // acc gathers six bits per character, and once eight are there they go out. For "TQ==", T
        // is 19 and Q is 16, so acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 is
        // 'M'. Bits already written run off the top of the unsigned acc, so it needs no clearing.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Bits left over at the end are dropped. An empty text also succeeds with an empty result, so
    // a caller that needs a token must test for that itself.
    return true;
}

// The values of every header called name, in order.
std::vector<std::string> headerValues(const std::vector<std::string>& head,
                                      const std::string& name) {
    std::vector<std::string> out;
    // Starts at 1 because head[0] is the status line.
    for (size_t i = 1; i < head.size(); ++i) {
        const size_t colon = head[i].find(':');
        if (colon == std::string::npos || lower(head[i].substr(0, colon)) != lower(name)) continue;
        out.push_back(httpwire::TrimControl(head[i].substr(colon + 1)));
    }
    return out;
}

// The progress of signing on to one proxy. It has to survive from one run to the next: when run
// returns false, the authorization prepared here is what the next run sends first.
struct Tunnel {
    ProxyUrl p;
    std::string authorization;  // the Proxy-Authorization line of the next CONNECT
    bool answered = false;      // Basic or Digest credentials went out
    std::unique_ptr<platform::ProxySignOn> signOn;  // Negotiate/NTLM under way
    // The scheme signOn was created for; answer compares it to tell a later step from a fresh
    // start.
    std::string signOnScheme;

    // what continues the sentence after the proxy's name. Since this does not return, callers need
    // no return of their own behind it.
    [[noreturn]] void noAnswer(const std::string& what) const {
        throw ProxyError("the proxy " + p.Name() + " " + what, SocketFailure::ProxyNoAnswer,
                         p.Name());
    }

    // The head of the proxy's answer, within the bounds of the HTTP client's.
    std::vector<std::string> readHead(platform::TcpClient& c, Clock::time_point deadline) const {
        std::vector<std::string> head;
        size_t bytes = 0;
        for (;;) {
            // Computed anew for each line, so a proxy that sends its head slowly still has to
            // finish by the one deadline.
            const int left = msLeft(deadline);
            if (left == 0) noAnswer("did not answer in time");
            c.ReadTimeoutMs = left;
            // The limit shrinks by what the head has already used. The subtraction cannot wrap,
            // because the check below throws as soon as bytes reaches the total bound.
            std::string line = c.ReadLn(std::min(kMaxAnswerLine, kMaxAnswerHeadBytes - bytes));
            if (line.empty()) {
                // An empty line ends the head. As the very first line it would leave no head[0],
                // which run and dropBody read without checking.
                if (head.empty()) noAnswer("answered with an empty line");
                return head;
            }
            // The 2 counts the line end, which is not part of line.
            bytes += line.size() + 2;
            if (head.size() >= kMaxAnswerHeadLines || bytes >= kMaxAnswerHeadBytes)
                noAnswer("sent an answer over its bounds");
            head.push_back(std::move(line));
        }
    }

    // The next Proxy-Authorization line for a 407 that offered these challenges, or
    // empty when none can be given. Digest before Basic: it never sends the password.
    std::string answer(const std::vector<std::string>& challenges, const std::string& target,
                       std::string* why) {
        // Matches the bare scheme name or the name followed by a blank, so a longer name that
        // merely begins the same way does not count. The pointer refers into challenges and is
        // valid only as long as that vector.
        auto offered = [&](const std::string& scheme) -> const std::string* {
            for (const auto& v : challenges)
                if (lower(v) == lower(scheme) || startsWithNoCase(v, scheme + " ")) return &v;
            return nullptr;
        };
        // Single sign-on for the user logged in, where the URL names nobody, or the proxy
        // takes nothing else.
        for (const char* scheme : {"Negotiate", "NTLM"}) {
            const std::string* v = offered(scheme);
            const bool wanted = !p.hasUser || (!offered("Digest") && !offered("Basic"));
            // A scheme that is not offered, not wanted or not available is passed over, so NTLM
            // still gets its turn when Negotiate cannot be used.
            if (!v || !wanted || !platform::ProxySignOn::Available(scheme)) continue;
            std::string input;
            // signOn persists between rounds. A proxy that names the same scheme again without a
            // token has therefore turned down the previous step.
            if (signOn && signOnScheme == scheme) {
                // A later step: the proxy's token follows the scheme's name.
                if (v->size() <= std::string(scheme).size() ||
                    !fromBase64(httpwire::TrimControl(v->substr(std::string(scheme).size())),
                                input) ||
                    input.empty()) {
                    *why = "refused the sign-on of the user logged in";
                    return {};
                }
            } else {
                // A first step, or a switch to the other scheme, which replaces the earlier
                // context. input stays empty for it.
                signOn = std::make_unique<platform::ProxySignOn>(scheme, p.host);
                signOnScheme = scheme;
            }
            std::string error;
            const std::string token = signOn->Step(input, &error);
            // Without a token there is nothing to send; the text in why ends up in the error that
            // run throws.
            if (token.empty()) {
                *why = error;
                return {};
            }
            return "Proxy-Authorization: " + std::string(scheme) + " " + httpwire::Base64(token);
        }
        if (!p.hasUser) return {};
        if (const std::string* v = offered("Digest")) {
            // The value still begins with the word Digest. It becomes a piece without '=' that
            // matches none of the names, so it does no harm to the fields.
            const httpwire::DigestChallenge ch = httpwire::ReadDigestChallenge(*v);
            // A challenge with an unsupported qop or algorithm is not the end: control goes on to
            // Basic, if that is offered.
            if (httpwire::DigestAnswerable(ch)) {
                uint8_t rnd[4];
                for (auto& b : rnd) b = HttpRandomByte();
                // body stays empty, as this CONNECT carries none; an auth-int answer then hashes
                // the empty text.
                httpwire::DigestRequest r;
                r.username = p.user;
                r.password = p.password;
                r.method = "CONNECT";
                // RFC 2617 3.2.2: the request target, which for CONNECT is the authority.
                r.uri = target;
                r.cnonce = httpwire::CnonceFrom(rnd);
                const std::string line = httpwire::BuildDigestAnswer(ch, r);
                // The line begins with "Authorization: Digest", so the prefix alone makes it a
                // Proxy-Authorization header.
                if (!line.empty()) return "Proxy-" + line;
            }
        }
        if (offered("Basic"))
            return "Proxy-Authorization: Basic " + httpwire::Base64(p.user + ":" + p.password);
        return {};
    }

    // Reads and drops a 407's body where the proxy keeps the connection for the answer;
    // false when the answer must go on a new connection.
    bool dropBody(platform::TcpClient& c, const std::vector<std::string>& head,
                  Clock::time_point deadline) const {
        const bool http10 = startsWithNoCase(head[0], "HTTP/1.0");
        // HTTP/1.1 connections persist unless told otherwise. An HTTP/1.0 answer is taken as
        // closing, even if it says keep-alive.
        bool keep = !http10;
        for (const char* name : {"Connection", "Proxy-Connection"})
            for (const std::string& v : headerValues(head, name)) {
                if (lower(v).find("close") != std::string::npos) keep = false;
                if (lower(v).find("keep-alive") != std::string::npos && !http10) keep = true;
            }
        const std::vector<std::string> lengths = headerValues(head, "Content-Length");
        // The body can be skipped only if its length is known. Bytes left unread would be taken
        // for the head of the next answer, so a missing or repeated Content-Length leads to a new
        // connection.
        if (!keep || lengths.size() != 1) return false;
        const std::optional<int> n = httpwire::ParseDecimal(lengths[0]);
        if (!n || *n < 0 || static_cast<size_t>(*n) > kMaxDroppedBody) return false;
        const int left = msLeft(deadline);
        if (left == 0) noAnswer("did not answer in time");
        c.ReadTimeoutMs = left;
        // The content does not matter; reading it moves the stream to where the next answer
        // begins.
        c.ReadExact(static_cast<size_t>(*n));
        return true;
    }

    // Expects c to be connected to the proxy. True means that the tunnel stands and c now talks to
    // the destination. False means that credentials are ready in authorization but need a new
    // connection and another run. Any other outcome is an exception.
    bool run(platform::TcpClient& c, Clock::time_point deadline) {
        const std::string target = c.Host + ":" + std::to_string(c.Port);
        const int readBefore = c.ReadTimeoutMs, writeBefore = c.WriteTimeoutMs;
        // Puts the client's own timeouts back on every way out, exceptions included, since the
        // rounds overwrite them with the time left.
        struct Restore {
            platform::TcpClient& c;
            int r, w;
            ~Restore() {
                c.ReadTimeoutMs = r;
                c.WriteTimeoutMs = w;
            }
        } restore{c, readBefore, writeBefore};
        try {
            // A connection-bound sign-on takes a few rounds; more is a proxy going round.
            for (int round = 0; round < 6; ++round) {
                const int left = msLeft(deadline);
                if (left == 0) noAnswer("did not answer in time");
                c.WriteTimeoutMs = left;
                // authorization is empty in the first round, unless an earlier run on another
                // connection prepared it.
                c.Write(ConnectRequest(target, authorization));
                const std::vector<std::string> head = readHead(c, deadline);
                if (!startsWithNoCase(head[0], "HTTP/1."))
                    noAnswer("does not answer as an HTTP proxy");
                const size_t b = head[0].find(' ');
                // Reads the three characters behind the first blank: "HTTP/1.1 407 Authentication
                // Required" gives 407. An unreadable status becomes 0 and ends as ProxyRefused
                // below.
                const int status = b == std::string::npos
                                       ? 0
                                       : httpwire::ParseDecimal(head[0].substr(b + 1, 3), 0);
                if (status >= 200 && status <= 299) return true;
                const std::string code = "HTTP " + std::to_string(status);
                if (status == 407) {
                    const std::vector<std::string> challenges =
                        headerValues(head, "Proxy-Authenticate");
                    const std::string schemes = SchemesOffered(challenges);
                    // Must be read before answer(), which may create signOn. A failure on the
                    // first 407 is thus reported as credentials needed, and one in a later step as
                    // a sign-on refused.
                    const bool signingOn = signOn != nullptr;
                    // The credentials were sent and this 407 is the reply, so sending them again
                    // would change nothing. The flag lasts across runs and so also stops a loop
                    // over new connections.
                    if (answered)
                        throw ProxyError("the proxy " + p.Name() +
                                             " refuses the credentials given (" + code + ")",
                                         SocketFailure::ProxyAuthRefused, p.Name(), schemes);
                    std::string why;
                    authorization = answer(challenges, target, &why);
                    if (authorization.empty()) {
                        if (signingOn)
                            throw ProxyError("the proxy " + p.Name() + " " +
                                                 (why.empty() ? "refuses the sign-on" : why),
                                             SocketFailure::ProxyAuthRefused, p.Name(), schemes);
                        throw ProxyError(
                            "the proxy " + p.Name() + " asks for credentials (" +
                                (schemes.empty() ? std::string("no scheme named") : schemes) +
                                ") and " +
                                (p.hasUser
                                     ? "none it offers can be answered" +
                                           (why.empty() ? "" : ": " + why)
                                     : "none were given" + (why.empty() ? "" : " (" + why + ")")),
                            SocketFailure::ProxyAuthNeeded, p.Name(), schemes);
                    }
                    // While a sign-on is under way, a further 407 is a normal step of it and must
                    // not count as a refusal.
                    answered = !signOn;
                    // Negotiate and NTLM are bound to the connection: it must stay.
                    if (!dropBody(c, head, deadline)) {
                        if (signOn) noAnswer("closed the connection its sign-on needs");
                        return false;
                    }
                    continue;
                }
                // The proxy tried and the destination did not answer it.
                if (status == 502 || status == 503 || status == 504)
                    throw SocketError(
                        "the proxy " + p.Name() + " could not reach " + target + " (" + code + ")",
                        false, SocketFailure::Unreachable);
                throw ProxyError("the proxy " + p.Name() + " does not let connections through to " +
                                     target + " (" + code + ")",
                                 SocketFailure::ProxyRefused, p.Name());
            }
            noAnswer("asked for credentials again and again");
        } catch (const ProxyError&) {
            // It already names the proxy and the cause, so it passes on unchanged instead of being
            // reworded below.
            throw;
        } catch (const SocketError& e) {
            // Unreachable speaks of the destination, as thrown above for 502 to 504, and must not
            // be blamed on the proxy. What noAnswer throws from here leaves run, because handlers
            // of one try block do not catch each other's exceptions.
            if (e.Kind() == SocketFailure::Unreachable) throw;
            if (e.Kind() == SocketFailure::TimedOut) noAnswer("did not answer in time");
            noAnswer(e.ConnectionClosed() ? "ended the connection"
                                          : std::string("failed: ") + e.what());
        }
    }
};

}  // namespace

void SetSetting(const Setting& s) {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.m);
    sh.setting = s;
    // Forgetting the told lines makes ProxyFor report each host again under the new setting, even
    // where its line comes out the same.
    sh.told.clear();
}

Setting CurrentSetting() {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.m);
    // The copy is made before the lock is released, so the caller gets a consistent setting.
    return sh.setting;
}

void SystemChanged() {
    // Called before the mutex is taken, so the lock is not held while platform code runs.
    platform::ForgetSystemProxyAnswers();
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.m);
    sh.told.clear();
}

void SetChoiceObserver(std::function<void(const std::string& line)> observer) {
    Shared& sh = shared();
    std::lock_guard<std::mutex> g(sh.m);
    sh.observer = std::move(observer);
    sh.told.clear();
}

Choice ProxyFor(const std::string& host) {
    // Works on a copy, so the system lookup below runs without the lock. A setting changed
    // meanwhile takes effect with the next call.
    const Setting s = CurrentSetting();
    Choice c;
    if (s.kind == Setting::System) {
        const platform::SystemProxy sys = platform::SystemProxyFor(host);
        c = Choose(s, host, sys.proxy, sys.bypass, sys.source);
        if (!sys.note.empty()) c.why += "; " + sys.note;
    } else {
        c = Choose(s, host, {}, {}, {});
    }
    const std::string line = Describe(host, c);
    std::function<void(const std::string&)> observer;
    {
        Shared& sh = shared();
        std::lock_guard<std::mutex> g(sh.m);
        // For a new host this creates an empty entry, which differs from any non-empty line and so
        // leads to the first report.
        std::string& told = sh.told[host];
        if (told != line && sh.observer) {
            told = line;
            observer = sh.observer;
        }
        // Keeps the map from growing without limit: the 257th host empties it, after which hosts
        // may be told again. This must stay behind the last use of told, whose reference dies with
        // the entries.
        if (sh.told.size() > 256) sh.told.clear();
    }
    // Runs on a copy after the lock is released. An observer that calls back into ProxyFor or
    // CurrentSetting would otherwise block on the mutex its own thread holds.
    if (observer) observer(line);
    return c;
}

std::string ConnectRequest(const std::string& target, const std::string& authorization) {
    // RFC 9110 9.3.6: the authority form, and Host with the same.
    std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // authorization is a complete header line without its line end, as Tunnel::answer returns it.
    if (!authorization.empty()) r += authorization + "\r\n";
    return r + "\r\n";
}

void Route(platform::TcpClient& c, const ProxyUrl& p, const std::string& proxyAddress) {
    // The connection goes to proxyAddress, while the sign-on keeps using the host from p.
    c.ProxyHost = proxyAddress;
    c.ProxyPort = p.port;
    auto t = std::make_shared<Tunnel>();
    t->p = p;
    // A Tunnel holds a unique_ptr and cannot be copied, so the callback shares ownership of it.
    // Copies of the callback work on the same sign-on state, which lives as long as the last of
    // them.
    c.Tunnel = [t](platform::TcpClient& client, Clock::time_point deadline) {
        return t->run(client, deadline);
    };
}

}  // namespace proxy
