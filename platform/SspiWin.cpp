// clang-format off
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
// clang-format on

#include "platform/Sspi.h"

namespace platform {

namespace {

// Widens byte by byte, without decoding. The unsigned loop variable keeps a byte of 0x80 or above
// from sign-extending: 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring widen(const std::string& s) {
    std::wstring out;
    for (unsigned char c : s) out += static_cast<wchar_t>(c);  // scheme and host: ASCII
    return out;
}

}  // namespace

// State carried across the steps of one sign-on. The two flags say which handles hold something to
// release, and haveCtx also tells Step whether to open a context or continue one.
struct ProxySignOn::Impl {
    std::wstring package;
    std::wstring spn;
    CredHandle cred{};
    CtxtHandle ctx{};
    bool haveCred = false;
    bool haveCtx = false;
    std::string error;
};

ProxySignOn::ProxySignOn(const std::string& scheme, const std::string& proxyHost)
    : d(std::make_unique<Impl>()) {
    d->package = widen(scheme);
    // The proxy's service principal: Kerberos finds its key by this name.
    d->spn = L"HTTP/" + widen(proxyHost);
    TimeStamp expiry{};
    // No identity given: the user logged in (single sign-on).
    const SECURITY_STATUS rc = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(d->package.c_str()), SECPKG_CRED_OUTBOUND, nullptr, nullptr,
        nullptr, nullptr, &d->cred, &expiry);
    // A failure does not throw: its text is kept here, and each later Step returns it with an
    // empty token.
    if (rc == SEC_E_OK)
        d->haveCred = true;
    else
        d->error = "no credentials of the user logged in for " + scheme + " (SSPI " +
                   std::to_string(static_cast<long>(rc)) + ")";
}

ProxySignOn::~ProxySignOn() {
    // The context was built on the credentials, so it is released before them.
    if (d->haveCtx) DeleteSecurityContext(&d->ctx);
    if (d->haveCred) FreeCredentialsHandle(&d->cred);
}

bool ProxySignOn::Available(const std::string& scheme) {
    PSecPkgInfoW info = nullptr;
    std::wstring package = widen(scheme);
    if (QuerySecurityPackageInfoW(const_cast<wchar_t*>(package.c_str()), &info) != SEC_E_OK)
        return false;
    FreeContextBuffer(info);
    return true;
}

std::string ProxySignOn::Step(const std::string& input, std::string* error) {
    if (!d->haveCred) {
        if (error) *error = d->error;
        return {};
    }
    SecBuffer in{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN,
                 const_cast<char*>(input.data())};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    unsigned long attrs = 0;
    TimeStamp expiry{};
    // The first call passes no context and, with empty input, no input buffer; SSPI then fills
    // d->ctx. Later calls pass that context both in and out, along with the proxy's last token.
    // ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate the output, so out starts as a null pointer of
    // size 0 and is released with FreeContextBuffer.
    const SECURITY_STATUS rc = InitializeSecurityContextW(
        &d->cred, d->haveCtx ? &d->ctx : nullptr, const_cast<wchar_t*>(d->spn.c_str()),
        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP,
        input.empty() ? nullptr : &inDesc, 0, &d->ctx, &outDesc, &attrs, &expiry);
    if (rc == SEC_E_OK || rc == SEC_I_CONTINUE_NEEDED || rc == SEC_I_COMPLETE_NEEDED ||
        rc == SEC_I_COMPLETE_AND_CONTINUE)
        d->haveCtx = true;
    // Some packages leave the token unfinished; it must be completed in place before it is copied
    // below.
    if (rc == SEC_I_COMPLETE_NEEDED || rc == SEC_I_COMPLETE_AND_CONTINUE)
        CompleteAuthToken(&d->ctx, &outDesc);
    std::string token;
    if (out.pvBuffer) {
        token.assign(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
        FreeContextBuffer(out.pvBuffer);
    }
    if (rc != SEC_E_OK && rc != SEC_I_CONTINUE_NEEDED && rc != SEC_I_COMPLETE_NEEDED &&
        rc != SEC_I_COMPLETE_AND_CONTINUE) {
        if (error)
            *error = "the sign-on failed (SSPI " + std::to_string(static_cast<long>(rc)) + ")";
        return {};
    }
    // Success without bytes also sets a reason, so an empty result is never silent when error is
    // given.
    if (token.empty() && error) *error = "the sign-on has nothing more to send";
    return token;
}

}  // namespace platform
