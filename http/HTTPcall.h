#pragma once
// The object through which the window makes one HTTP request.
#include <functional>
#include <string>

#include "http/HTTPcallThread.h"

class THTTPcall;

/// Completion event, raised on the main thread for successful exchanges only.
using THTTPcallEvent = std::function<void(THTTPcall* Sender, int StatusCode, int HTTPCode,
                                          bool BodyText, const std::string& Body)>;
/// Failure event (added so a failed log-in can be reported): raised on the main thread
/// for every exchange that raises no OnFinished.
using THTTPcallFailedEvent =
    std::function<void(THTTPcall* Sender, int StatusCode, int HTTPCode)>;

class THTTPcall {
public:
    explicit THTTPcall(void* AOwner = nullptr);
    virtual ~THTTPcall();  // Destroy: safe with a running worker

    void Connect(const std::string& URI, const std::string& Method);
    void SetAuth(const std::string& username, const std::string& password);
    void Disconnect();

    THTTPcallEvent OnFinished;
    THTTPcallFailedEvent OnFailed;

    std::string post;
    const TMemoryStream* BodyStream = nullptr;
    std::string ContentType;
    int call = 0;
    int devid = 0;
    int proto = 0;

private:
    void ThreadTerminated(platform::Thread* t);
    void* FOwner;
    THTTPcallThread* Thread = nullptr;
    bool ThreadActive = false;
    int redirects_ = 0;
    bool https_ = false;
};

/// Form-value encoding: UTF-8 bytes; unreserved bytes as they are, blank as '+',
/// everything else %XX (upper-case hex).
std::string URLEncode(const std::string& value);
bool IsUnreserved(uint8_t b);
