#pragma once
// The object through which the window makes one HTTP request.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/HTTPcallThread.h"
#include "http/HttpWire.h"

class THTTPcall;

/// Completion event, raised on the main thread for successful exchanges only. Body is
/// UTF-8 text: for text/plain and application/xml bodies the received bytes read as
/// UTF-8, a byte that is not part of well-formed UTF-8 as Latin-1; otherwise empty
/// (BodyText false).
using THTTPcallEvent = std::function<void(THTTPcall* Sender, int StatusCode, int HTTPCode,
                                          bool BodyText, const std::string& Body)>;
/// Failure event (added so a failed log-in can be reported): raised on the main thread
/// for every exchange that raises no OnFinished, with the worker's outcome code (-1, -2,
/// -3, -4, -5 for a redirect not followed, -7) and the last HTTP status (0 when none).
using THTTPcallFailedEvent = std::function<void(THTTPcall* Sender, int StatusCode, int HTTPCode)>;

class THTTPcall {
  public:
    /// Consecutive redirects followed for one request; the next one ends it as a failure.
    /// Only redirects within the first URL's origin (TLS flag, host, port) are followed:
    /// the body carries the user's password, so one to anywhere else ends the request as
    /// a failure (-5) with nothing sent there.
    static constexpr int kMaxRedirects = 10;

    explicit THTTPcall(void* AOwner = nullptr);
    virtual ~THTTPcall();  // Destroy: safe with a running worker and inside the events
    THTTPcall(const THTTPcall&) = delete;
    THTTPcall& operator=(const THTTPcall&) = delete;

    /// Splits the URL, starts the worker and returns at once. Called once per object.
    void Connect(const std::string& URI, const std::string& Method);
    void SetAuth(const std::string& username, const std::string& password);
    void Disconnect();

    THTTPcallEvent OnFinished;
    THTTPcallFailedEvent OnFailed;

    std::string post;
    const TMemoryStream* BodyStream = nullptr;
    std::string ContentType;
    /// The whole exchange, redirects included, within this many milliseconds, whatever
    /// the server trickles (0: only the worker's step time-outs). Set before Connect.
    int TimeoutMs = 0;
    /// Readable in OnFailed: why the exchange failed, with the system's or TLS library's
    /// own words (empty when there are none).
    HttpFailure Failure = HttpFailure::None;
    std::string FailureText;
    /// The host and port the request went to (the last ones, after redirects).
    std::string Host;
    int Port = 0;
    /// The proxy it went through ("host:port", empty: direct), and for a 407 the schemes
    /// that proxy offered.
    std::string ProxyName;
    std::string ProxySchemes;
    int call = 0;
    int devid = 0;
    int proto = 0;

  private:
    struct Link;  // the route of one worker's termination notice to this object
    void ThreadTerminated(platform::Thread* t);
    void NewWorker();
    /// Frees the worker now, or leaves it to free itself when its run ends.
    void ReleaseWorker();
    void* FOwner;
    THTTPcallThread* Thread = nullptr;
    bool ThreadActive = false;
    int redirects_ = 0;
    httpwire::UrlParts origin_;
    std::chrono::steady_clock::time_point deadline_{};
    bool inNotice_ = false;
    std::shared_ptr<Link> link_;
};

/// Form-value encoding: UTF-8 bytes; unreserved bytes as they are, blank as '+',
/// everything else %XX (upper-case hex).
std::string URLEncode(const std::string& value);
bool IsUnreserved(uint8_t b);
