/*
 * Stands in for the sign-on where SSPI does not exist: construction always succeeds, and the
 * reason appears only in Step.
 */
#include "platform/Sspi.h"

namespace platform {

struct ProxySignOn::Impl {};

ProxySignOn::ProxySignOn(const std::string&, const std::string&) {}
ProxySignOn::~ProxySignOn() = default;

bool ProxySignOn::Available(const std::string&) {
    return false;
}

std::string ProxySignOn::Step(const std::string&, std::string* error) {
    if (error) *error = "single sign-on with a proxy needs Windows";
    return {};
}

}  // namespace platform
