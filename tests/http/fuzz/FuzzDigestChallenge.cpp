// Fuzz target: the Digest challenge reader and the answer built from what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/HttpWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const httpwire::DigestChallenge c = httpwire::ReadDigestChallenge(line);
    for (const std::string* v : {&c.realm, &c.nonce, &c.qop, &c.algorithm, &c.opaque})
        if (v->size() > 2 * line.size() + 2) std::abort();
    const std::string answer =
        httpwire::BuildDigestAnswer(c, {"user", "pass", "POST", "/p?x=1", "a=1", "0A4F113B"});
    if (answer.empty() == httpwire::DigestAnswerable(c)) std::abort();
    if (!answer.empty() && answer.rfind("Authorization: Digest username=\"user\", ", 0) != 0)
        std::abort();
    return 0;
}
