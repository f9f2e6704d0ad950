// Fuzz target: the response head judgement and the header readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/HttpWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool digestHeld = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Lines as the worker reads them: up to LF, a CR before it dropped, the head ending
    // at the first empty line.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = lf + 1;
        if (line.empty()) break;
        lines.push_back(line);
    }
    const httpwire::Verdict v = httpwire::JudgeResponse(lines, digestHeld);
    if (lines.empty() && v.StatusCode != -1) std::abort();
    if (v.next == httpwire::Verdict::ReadBody && v.CLength <= 0) std::abort();
    if (v.next == httpwire::Verdict::DigestRetry && (digestHeld || v.authline.empty()))
        std::abort();
    if (v.next == httpwire::Verdict::Done && v.StatusCode != 1 && v.StatusCode != -4 &&
        v.StatusCode != -5 && !(lines.empty() && v.StatusCode == -1))
        std::abort();
    if (v.ContentType.find(';') != std::string::npos) std::abort();
    (void)httpwire::HeaderValue(lines, text);
    return 0;
}
