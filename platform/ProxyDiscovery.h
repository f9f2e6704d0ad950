#pragma once
// What the computer is set up to use as the proxy of an https URL: the environment on
// Linux, the user's Internet settings (and their script or auto-detection) on Windows.
// Only reading: the choice (bypass lists, URL syntax) is made by the caller.
#include <string>

namespace platform {

struct SystemProxy {
    /// The proxy as the system states it ("host:port" or "http://user:pw@host:port");
    /// empty: none.
    std::string proxy;
    /// Hosts that go direct, as the system states them: no_proxy's comma list, or
    /// Windows' semicolon list ("<local>", "*.example.com").
    std::string bypass;
    /// Where the answer comes from, for the diagnostics: "environment https_proxy",
    /// "Windows settings", "script http://wpad/proxy.pac", "auto-detection", or "none".
    std::string source;
    /// Why no proxy came where one was asked for (a script that failed), else empty.
    std::string note;
};

/// The system's proxy for https://host/. Linux: https_proxy, HTTPS_PROXY, then
/// all_proxy, ALL_PROXY, with no_proxy or NO_PROXY; never waits. Windows: the user's
/// settings through WinHTTP; a script or auto-detection is asked for host within 5 s
/// (one lookup at a time, the last answer per host kept), so it may wait that long: never
/// call it on the main thread.
SystemProxy SystemProxyFor(const std::string& host);

/// Windows: forgets the kept answers (the settings may have changed). Elsewhere nothing.
void ForgetSystemProxyAnswers();

}  // namespace platform
