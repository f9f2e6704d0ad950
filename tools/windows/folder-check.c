/* folder-check.exe FOLDER LIST REASON: whether the installer may install into FOLDER.
 * Exit codes:
 *   0  yes: the folder (or, while it does not exist, what it would inherit from the
 *      nearest folder above it that does) is writable by nobody but this user,
 *      the system and administrators, and holds no file but those named in LIST (the
 *      files an earlier installation wrote there; LIST itself may be missing)
 *   3  others may write: Windows loads DLLs from a program's own folder first, so any
 *      other user who can put a file there runs code as the user who starts the program
 *   4  a file of something else is there: the uninstaller would leave it, or an upgrade
 *      would replace it
 *   5  the folder's rights could not be read
 * The reason (the other user's account or the foreign file) is written to the file REASON,
 * as UTF-16, for the installer's message. Built by package.sh and installer-test.sh and
 * carried inside the setup program (tools/windows/installer.nsi). */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const wchar_t* reasonPath;

static void tell(const wchar_t* text) {
    FILE* f = _wfopen(reasonPath, L"wb");
    if (!f) return;
    fwrite(text, sizeof(wchar_t), wcslen(text), f);
    fclose(f);
}

/* Rights that let a holder add, replace or change what is in a folder. */
#define WRITE_RIGHTS                                                                      \
    (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |      \
     FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL)

/* Accounts that may write anyway: this user, the system, administrators, the installer
 * service, and the owner of what this user creates there. */
static int trusted(PSID sid, PSID self) {
    static const wchar_t* const ok[] = {L"S-1-5-18", L"S-1-5-32-544", L"S-1-3-0",
                                        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
    if (EqualSid(sid, self)) return 1;
    for (size_t i = 0; i < sizeof ok / sizeof ok[0]; ++i) {
        PSID known = NULL;
        if (ConvertStringSidToSidW(ok[i], &known)) {
            const int same = EqualSid(sid, known);
            LocalFree(known);
            if (same) return 1;
        }
    }
    return 0;
}

static PSID currentUser(void) {
    HANDLE token;
    static BYTE buf[256];
    DWORD len = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return NULL;
    const BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
    CloseHandle(token);
    return ok ? ((TOKEN_USER*)buf)->User.Sid : NULL;
}

/* 0 when only trusted accounts may write, 3 when another may, 5 when unknown. For a
 * folder still to be made inside this one (forChild), only the entries it would inherit. */
static int rightsOf(const wchar_t* folder, int forChild) {
    PSID self = currentUser();
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    if (!self) return 5;
    if (GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl,
                              NULL, &sd) != ERROR_SUCCESS)
        return 5;
    int result = 0;
    if (!dacl) {
        tell(L"everyone (the folder has no access list)");
        result = 3;
    }
    for (DWORD i = 0; dacl && i < dacl->AceCount && result == 0; ++i) {
        ACE_HEADER* ace = NULL;
        if (!GetAce(dacl, i, (void**)&ace) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (forChild && !(ace->AceFlags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE))) continue;
        ACCESS_ALLOWED_ACE* allowed = (ACCESS_ALLOWED_ACE*)ace;
        if (!(allowed->Mask & WRITE_RIGHTS)) continue;
        PSID sid = (PSID)&allowed->SidStart;
        if (trusted(sid, self)) continue;
        wchar_t name[256] = L"", domain[256] = L"", text[600];
        DWORD n = 256, d = 256;
        SID_NAME_USE use;
        LPWSTR sidText = NULL;
        if (LookupAccountSidW(NULL, sid, name, &n, domain, &d, &use) && name[0])
            _snwprintf(text, 600, L"%ls%ls%ls", domain, domain[0] ? L"\\" : L"", name);
        else if (ConvertSidToStringSidW(sid, &sidText))
            _snwprintf(text, 600, L"%ls", sidText);
        else
            wcscpy(text, L"another account");
        text[599] = 0;
        if (sidText) LocalFree(sidText);
        tell(text);
        result = 3;
    }
    LocalFree(sd);
    return result;
}

static wchar_t* listText;  /* LIST's lines, each "\r\n"-ended, lower case */

static int listed(const wchar_t* relative) {
    wchar_t line[MAX_PATH + 4];
    _snwprintf(line, MAX_PATH + 3, L"\n%ls\r", relative);
    line[MAX_PATH + 3] = 0;
    _wcslwr(line);
    return listText && wcsstr(listText, line) != NULL;
}

/* 0 when every file below folder (relative names from prefix on) is listed, else 4. */
static int foreignFiles(const wchar_t* folder, const wchar_t* relative) {
    wchar_t pattern[MAX_PATH * 2];
    WIN32_FIND_DATAW e;
    _snwprintf(pattern, MAX_PATH * 2, L"%ls\\*", folder);
    HANDLE h = FindFirstFileW(pattern, &e);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int result = 0;
    do {
        if (!wcscmp(e.cFileName, L".") || !wcscmp(e.cFileName, L"..")) continue;
        wchar_t path[MAX_PATH * 2], rel[MAX_PATH * 2];
        _snwprintf(path, MAX_PATH * 2, L"%ls\\%ls", folder, e.cFileName);
        _snwprintf(rel, MAX_PATH * 2, L"%ls%ls%ls", relative, relative[0] ? L"\\" : L"", e.cFileName);
        if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            result = foreignFiles(path, rel);
        else if (!listed(rel)) {
            tell(rel);
            result = 4;
        }
    } while (result == 0 && FindNextFileW(h, &e));
    FindClose(h);
    return result;
}

static void readList(const wchar_t* path) {
    FILE* f = _wfopen(path, L"rb");
    if (!f) return;
    static char bytes[1 << 16];
    const size_t n = fread(bytes, 1, sizeof bytes - 1, f);
    fclose(f);
    bytes[n] = 0;
    /* "\n" first, so that the first line matches as "\nNAME\r" too. */
    const int wide = MultiByteToWideChar(CP_UTF8, 0, bytes, -1, NULL, 0);
    listText = (wchar_t*)calloc((size_t)wide + 2, sizeof(wchar_t));
    if (!listText) return;
    listText[0] = L'\n';
    MultiByteToWideChar(CP_UTF8, 0, bytes, -1, listText + 1, wide);
    _wcslwr(listText);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    reasonPath = argv[3];
    wchar_t folder[MAX_PATH * 2];
    wcsncpy(folder, argv[1], MAX_PATH * 2 - 1);
    folder[MAX_PATH * 2 - 1] = 0;
    size_t len = wcslen(folder);
    while (len > 3 && (folder[len - 1] == L'\\' || folder[len - 1] == L'/')) folder[--len] = 0;
    const DWORD attributes = GetFileAttributesW(folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        readList(argv[2]);
        const int found = foreignFiles(folder, L"");
        if (found) return found;
        return rightsOf(folder, 0);
    }
    /* Not there yet: it takes the rights of the nearest folder above it. */
    for (;;) {
        wchar_t* cut = wcsrchr(folder, L'\\');
        if (!cut || cut - folder < 2) return 5;
        *cut = 0;
        if (cut - folder == 2) wcscat(folder, L"\\");  /* "C:" is the drive's current folder */
        const DWORD a = GetFileAttributesW(folder);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return rightsOf(folder, 1);
        if (cut - folder == 2) return 5;
    }
}
