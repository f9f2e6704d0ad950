// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ProxyDiscovery.h"

namespace platform {

namespace {

// A script or auto-detection gets this long per host; then the last answer for the host
// stands, or none.
constexpr int kLookupMs = 5000;

// Null and empty both give "". With length -1 the count n includes the terminator, so "abc" gives
// 4 and a string of 3; the second call puts its terminator on the string's own closing zero.
std::string narrow(const wchar_t* w) {
    if (!w || !*w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The reverse of narrow, with the same count: n takes in the terminator. A failed conversion (n 0)
// gives an empty string.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    return out;
}

// WinHTTP hands out strings the caller frees with GlobalFree.
struct Owned {
    // May stay null, as WinHTTP leaves the fields it has nothing for; the destructor then frees
    // nothing.
    wchar_t* p = nullptr;
    ~Owned() {
        if (p) GlobalFree(p);
    }
};

// "host:port", or a list per scheme ("http=h:1;https=h:2"): the one for https, else one
// for every scheme; WinHTTP's own lists may also separate with blanks.
std::string proxyForHttps(const std::string& list) {
    // The first entry without a scheme, kept while the search for an https one goes on.
    // "http=h:1;https=h:2" passes over the first entry and returns "h:2"; "a:1;b:2" returns "a:1";
    // "http=h:1" alone returns "".
    std::string plain;
    size_t i = 0;
    while (i < list.size()) {
        const size_t end = list.find_first_of("; ", i);
        const std::string entry =
            list.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Two separators in a row, as in "a:1; b:2", give an empty entry between them.
        if (!entry.empty()) {
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                if (plain.empty()) plain = entry;
            } else if (_stricmp(entry.substr(0, eq).c_str(), "https") == 0) {
                return entry.substr(eq + 1);
            }
        }
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return plain;
}

// ok with an empty proxy is a real answer: go direct. error is filled only when ok is false.
struct ScriptAnswer {
    bool ok = false;
    std::string proxy, bypass, error;
};

// The script's (or detection's) answer for https://host/, asked on a thread of its own:
// a caller never waits longer than kLookupMs, whatever the script's server does.
ScriptAnswer askScript(const std::string& host, const std::wstring& scriptUrl, bool detect) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        ScriptAnswer answer;
    };
    // Owned by the caller and the thread together, and the arguments are copied into the lambda:
    // after a timeout the caller is gone, while the thread still reads its arguments and stores
    // its answer.
    auto s = std::make_shared<Shared>();
    std::thread([s, host, scriptUrl, detect] {
        ScriptAnswer a;
        HINTERNET session = WinHttpOpen(L"brenlo Tarnway", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) {
            a.error = "WinHTTP unavailable (error " + std::to_string(GetLastError()) + ")";
        } else {
            // These limits hold for the single steps (resolve, connect, send, receive) and can add
            // up to more than kLookupMs; the caller's bound comes from wait_for below.
            WinHttpSetTimeouts(session, kLookupMs, kLookupMs, kLookupMs, kLookupMs);
            WINHTTP_AUTOPROXY_OPTIONS o{};
            if (!scriptUrl.empty()) {
                o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
                o.lpszAutoConfigUrl = scriptUrl.c_str();
            }
            if (detect) {
                o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
                o.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            o.fAutoLogonIfChallenged = TRUE;
            const std::wstring url = widen("https://" + host + "/");
            WINHTTP_PROXY_INFO info{};
            if (WinHttpGetProxyForUrl(session, url.c_str(), &o, &info)) {
                // Takes over both strings, so they are freed at the end of this block, after
                // narrow has copied them.
                Owned p{info.lpszProxy}, b{info.lpszProxyBypass};
                a.ok = true;
                // Any other access type means a direct connection: proxy and bypass stay empty and
                // ok stays true.
                if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                    a.proxy = proxyForHttps(narrow(info.lpszProxy));
                    a.bypass = narrow(info.lpszProxyBypass);
                }
            } else {
                // Read before WinHttpCloseHandle, which could change the thread's last error.
                a.error = "error " + std::to_string(GetLastError());
            }
            WinHttpCloseHandle(session);
        }
        {
            // The answer and done change under one lock, so a waiter that sees done also sees the
            // whole answer.
            std::lock_guard<std::mutex> g(s->m);
            s->answer = std::move(a);
            s->done = true;
        }
        s->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(s->m);
    // The predicate covers a thread that finished before the wait began, and spurious wake-ups. On
    // a timeout a fresh answer is returned and s->answer is left to the thread.
    if (!s->cv.wait_for(lk, std::chrono::milliseconds(kLookupMs), [&] { return s->done; })) {
        ScriptAnswer late;
        late.error = "no answer in " + std::to_string(kLookupMs / 1000) + " s";
        return late;
    }
    return s->answer;
}

struct Cache {
    std::mutex lookups;  // one script lookup at a time
    // Guards last and is held only for map operations, never during a lookup, so
    // ForgetSystemProxyAnswers does not wait for a slow script.
    std::mutex m;
    std::map<std::string, SystemProxy> last;
};
Cache& cache() {
    static Cache* c = new Cache;  // lookups on detached threads may outlive main
    return *c;
}

}  // namespace

// Tries the script or auto-detection first, then the answer kept for this host, then the fixed
// proxy. Only answers of a successful lookup are kept; the fixed proxy is read afresh on each
// call.
SystemProxy SystemProxyFor(const std::string& host) {
    SystemProxy p;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        p.source = "Windows settings";
        p.note = "cannot read them (error " + std::to_string(GetLastError()) + "): no proxy";
        return p;
    }
    // Frees the three strings on every return from here on; the pointers in ie stay valid until
    // then.
    Owned script{ie.lpszAutoConfigUrl}, fixed{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
    if (ie.fAutoDetect || ie.lpszAutoConfigUrl) {
        const std::string url = narrow(ie.lpszAutoConfigUrl);
        const std::string source = url.empty() ? "auto-detection" : "script " + url;
        ScriptAnswer a;
        {
            std::lock_guard<std::mutex> g(cache().lookups);
            a = askScript(host, ie.lpszAutoConfigUrl ? ie.lpszAutoConfigUrl : L"",
                          ie.fAutoDetect != FALSE);
        }
        // An answer of "direct" (empty proxy) is kept like any other, and a later failure for this
        // host returns it instead of the fixed proxy.
        if (a.ok) {
            p.proxy = a.proxy;
            p.bypass = a.bypass;
            p.source = source;
            std::lock_guard<std::mutex> g(cache().m);
            cache().last[host] = p;
            return p;
        }
        {
            std::lock_guard<std::mutex> g(cache().m);
            const auto kept = cache().last.find(host);
            if (kept != cache().last.end()) {
                // A copy: the note about the failure goes to this caller and not into the kept
                // entry.
                p = kept->second;
                p.note = source + " failed (" + a.error + "): its last answer";
                return p;
            }
        }
        // Browsers then use the fixed proxy, where one is set.
        if (!ie.lpszProxy) {
            p.source = source;
            p.note = "failed (" + a.error + "): no proxy";
            return p;
        }
        // Stays in p beside the fixed proxy set below, so the diagnostics show both the proxy used
        // and why the script's was not.
        p.note = source + " failed (" + a.error + ")";
    }
    if (ie.lpszProxy) {
        p.proxy = proxyForHttps(narrow(ie.lpszProxy));
        p.bypass = narrow(ie.lpszProxyBypass);
        p.source = "Windows settings";
    } else {
        // Reached only when no script, auto-detection or fixed proxy is set, since a failed lookup
        // without a fixed proxy has returned above.
        p.source = "none";
    }
    return p;
}

void ForgetSystemProxyAnswers() {
    std::lock_guard<std::mutex> g(cache().m);
    cache().last.clear();
}

}  // namespace platform
