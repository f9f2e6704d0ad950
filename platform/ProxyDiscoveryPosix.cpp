#include <cstdlib>

#include "platform/ProxyDiscovery.h"

namespace platform {

namespace {

// curl's order: the lower-case name first (an upper-case HTTP_PROXY could be set by a
// CGI request's "Proxy:" header; for https that does not apply, but the order stays).
bool firstSet(std::initializer_list<const char*> names, std::string& value, std::string& name) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v && *v) {
            value = v;
            name = n;
            return true;
        }
    }
    return false;
}

}  // namespace

SystemProxy SystemProxyFor(const std::string& /*host*/) {
    SystemProxy p;
    std::string name;
    if (firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, p.proxy, name))
        p.source = "environment " + name;
    else
        p.source = "none";
    std::string bypassName;
    firstSet({"no_proxy", "NO_PROXY"}, p.bypass, bypassName);
    return p;
}

void ForgetSystemProxyAnswers() {}

}  // namespace platform
