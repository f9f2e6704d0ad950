#pragma once
// What the HTTP call tests record of a call's outcome, and the hook that records it.
#include <string>

#include "http/HTTPcall.h"
#include "platform/Handoff.h"

namespace httptest {

struct Outcome {
    int finished = 0;
    int failed = 0;
    int status = 0;
    int httpCode = -1;
    bool bodyText = false;
    std::string body;
    bool onMain = true;  // every event ran on the main thread
};

/// Hooks both events of a call into o.
inline void Watch(THTTPcall& call, Outcome& o) {
    call.OnFinished = [&o](THTTPcall*, int status, int code, bool text, const std::string& body) {
        ++o.finished;
        o.status = status;
        o.httpCode = code;
        o.bodyText = text;
        o.body = body;
        o.onMain = o.onMain && platform::isMainThread();
    };
    call.OnFailed = [&o](THTTPcall*, int status, int code) {
        ++o.failed;
        o.status = status;
        o.httpCode = code;
        o.onMain = o.onMain && platform::isMainThread();
    };
}

/// Serves hand-offs until one of the call's events ran (10 s at most).
inline bool Settled(const Outcome& o) {
    return platform::waitWhileServicing([&] { return o.finished + o.failed > 0; }, 10000);
}

}  // namespace httptest
