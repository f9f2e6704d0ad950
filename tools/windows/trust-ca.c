/* trust-ca.exe FILE.der: adds the certificate in FILE (DER) to the current user's ROOT
 * store. Used by tools/windows/e2e.sh to make a Wine prefix trust the stand-in's test CA
 * (real Windows asks the user to confirm; Wine does not). */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: trust-ca FILE.der\n");
        return 2;
    }
    FILE* f = _wfopen(argv[1], L"rb");
    if (!f) {
        fwprintf(stderr, L"trust-ca: cannot open %ls\n", argv[1]);
        return 1;
    }
    static BYTE der[64 * 1024];
    size_t n = fread(der, 1, sizeof der, f);
    fclose(f);
    if (n == 0 || n == sizeof der) {
        fwprintf(stderr, L"trust-ca: %ls is empty or too large\n", argv[1]);
        return 1;
    }
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der, (DWORD)n)) {
        fwprintf(stderr, L"trust-ca: not added (error %lu)\n", GetLastError());
        return 1;
    }
    return 0;
}
