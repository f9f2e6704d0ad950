// Fuzz target: the URL split and the form encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/HttpWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    const httpwire::UrlParts u = httpwire::SplitURL(uri);
    if (u.path.empty() || u.path[0] != '/') std::abort();
    if (u.host.size() + u.path.size() > uri.size() + 1) std::abort();
    if (u.https != (uri.find("https") != std::string::npos)) std::abort();
    const std::string enc = httpwire::URLEncode(uri);
    if (enc.size() > 3 * uri.size()) std::abort();
    for (unsigned char ch : enc)
        if (ch >= 128 || ch == ' ' || ch == '&' || ch == '=') std::abort();
    for (unsigned char ch : httpwire::ToAscii7(uri))
        if (ch >= 128) std::abort();
    return 0;
}
