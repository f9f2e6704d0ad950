// Stand-in for libFuzzer where the compiler has none: feeds a fuzz target a fixed,
// seeded series of inputs made of protocol tokens and random bytes, so the sanitizer
// builds exercise the same targets on every run. Usage: <target> [iterations] [seed]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::atol(argv[1]) : 50000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
    static const char* const tokens[] = {"HTTP/1.1 ",
                                         "HTTP/1.0 ",
                                         "HTTP/2 ",
                                         "200",
                                         "204",
                                         "209",
                                         "210",
                                         "301",
                                         "302",
                                         "401",
                                         " OK",
                                         "\r\n",
                                         "\n",
                                         "\r\n\r\n",
                                         ":",
                                         ": ",
                                         "Location",
                                         "Content-Length",
                                         "content-type",
                                         "Content-Type",
                                         "text/plain",
                                         ";",
                                         "charset=x",
                                         "WWW-Authenticate",
                                         "Digest",
                                         "digest",
                                         "Basic",
                                         "realm=",
                                         "nonce=",
                                         "qop=",
                                         "algorithm=",
                                         "opaque=",
                                         "auth",
                                         "auth-int",
                                         "MD5",
                                         "MD5-sess",
                                         "\"",
                                         ",",
                                         " ",
                                         "=",
                                         "https",
                                         "http",
                                         "://",
                                         "/",
                                         "?",
                                         "h",
                                         "8443",
                                         "-1",
                                         "2147483648",
                                         "99999999999",
                                         "\xC3\xA9",
                                         "\xFF",
                                         "" /* a NUL byte */,
                                         "~*"};
    const size_t ntok = sizeof tokens / sizeof tokens[0];
    std::mt19937 rng(seed);
    std::string input;
    for (long i = 0; i < runs; ++i) {
        input.clear();
        const int pieces = static_cast<int>(rng() % 24);
        for (int p = 0; p < pieces; ++p) {
            if (rng() % 4 == 0) {
                input += static_cast<char>(rng() & 0xFF);
            } else {
                const char* t = tokens[rng() % ntok];
                if (*t)
                    input += t;
                else
                    input += '\0';
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("%ld inputs\n", runs);
    return 0;
}
