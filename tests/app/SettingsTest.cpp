#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QtGlobal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TempSettings.h"
#include "app/Settings.h"
#include "app/Version.h"

namespace {

TEST(Settings, FirstStartWithoutKey) {
    TempSettings settings;
    // The language is read without creating the key...
    EXPECT_EQ(readLanguage(), "en");
    EXPECT_FALSE(settings.exists());
    // ...any other read creates it, empty.
    EXPECT_EQ(readSetting("Shownotsupporteddevices", "0"), "0");
    EXPECT_TRUE(settings.exists());
    EXPECT_EQ(settings.stored("Shownotsupporteddevices"), "<none>");
    // Key present without the value: an empty code (which selects English).
    EXPECT_EQ(readLanguage(), "");
}

struct StoredCase {
    const char* file;      // settings file content as written by hand
    const char* name;      // value read
    const char* expected;  // readSetting(name, "dflt"), or readLanguage() for "language"
};

class StoredValues : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValues, ReadBack) {
    const StoredCase& c = GetParam();
    TempSettings settings;
    settings.writeFile(c.file);
    if (std::string(c.name) == "language")
        EXPECT_EQ(readLanguage(), c.expected) << c.file;
    else
        EXPECT_EQ(readSetting(c.name, "dflt"), c.expected) << c.file;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredValues,
    ::testing::Values(
        StoredCase{"[General]\nlanguage=NB\n", "language", "nb"},
        StoredCase{"[General]\nlanguage=pt-BR\n", "language", "pt-br"},
        StoredCase{"[General]\nlanguage=sv\n", "language", "sv"},
        StoredCase{"language=DE\n", "language", "de"},             // no section: top level too
        StoredCase{"[General]\nLanguage=fi\n", "language", "fi"},  // names ignore case
        StoredCase{"[General]\nlanguage=\n", "language", ""},
        StoredCase{"[General]\nother=1\n", "language", ""},
        StoredCase{"[Other]\nlanguage=de\n", "language", ""},  // not at top level
        StoredCase{"[General]\nShownotsupporteddevices=1\n", "Shownotsupporteddevices", "1"},
        StoredCase{"[General]\nShownotsupporteddevices=TRUE\n", "Shownotsupporteddevices", "true"},
        StoredCase{"[General]\nShownotsupporteddevices=\n", "Shownotsupporteddevices", ""},
        StoredCase{"[General]\nx=1\n", "Shownotsupporteddevices", "dflt"},
        // A list is not a string value: it reads as missing.
        StoredCase{"[General]\nShownotsupporteddevices=1, 2\n", "Shownotsupporteddevices", "dflt"},
        StoredCase{"garbage without equals\n\x01\x02\n", "Shownotsupporteddevices", "dflt"}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.name; });

TEST(Settings, WriteThenRead) {
    TempSettings settings;
    writeSetting("Shownotsupporteddevices", "1");
    EXPECT_EQ(settings.stored("Shownotsupporteddevices"), "1");
    writeSetting("Shownotsupporteddevices", "0");
    EXPECT_EQ(readSetting("Shownotsupporteddevices", "dflt"), "0");
    // Values are stored as given and lower-cased only on reading.
    writeSetting("apihost", "Example.ORG:8443");
    EXPECT_EQ(settings.stored("apihost"), "Example.ORG:8443");
}

TEST(Settings, UnwritableStoreKeepsDefaultsQuietly) {
    TempSettings settings;
    // A regular file where the folder should be: the key can be neither created nor opened.
    const QString blocker = settings.folder() + "/blocker";
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    setSettingsFolderForTests(blocker.toStdString());
    writeSetting("Shownotsupporteddevices", "1");
    EXPECT_EQ(readSetting("Shownotsupporteddevices", "0"), "0");
    EXPECT_EQ(readLanguage(), "en");
}

// The value becomes part of the request URL: anything but "host" or "host:port" with a
// port 1..65535 falls back to the default host, and says so on the diagnostics channel.
// The devices' loopback addresses: one value, kept entry by entry; what does not read as
// "id=address" is left out rather than taken for another device's entry.
TEST(Settings, LinkAddresses) {
    TempSettings settings;
    EXPECT_TRUE(readLinkAddresses().empty());
    storeLinkAddress(7, "127.0.0.1");
    storeLinkAddress(12, "127.0.0.2");
    storeLinkAddress(7, "127.0.0.3");
    EXPECT_EQ(readLinkAddresses(),
              (std::map<int, std::string>{{7, "127.0.0.3"}, {12, "127.0.0.2"}}));

    struct Case {
        const char* file;
        std::map<int, std::string> want;
    } cases[] = {
        {"[General]\nlinkaddresses=\"5=127.0.0.2, 9=127.0.0.4\"\n",
         {{5, "127.0.0.2"}, {9, "127.0.0.4"}}},
        {"[General]\nlinkaddresses=5=127.0.0.2\n", {{5, "127.0.0.2"}}},
        // Written by hand without quotes, as the README shows it: the INI reader takes the
        // commas for a list, which is the same book.
        {"[General]\nlinkaddresses=5=127.0.0.2, 9=127.0.0.4\n", {{5, "127.0.0.2"}, {9, "127.0.0.4"}}},
        {"[General]\nlinkaddresses=\"x=127.0.0.2,0=127.0.0.3,-4=127.0.0.5,6=,=1,7\"\n", {}},
        {"[General]\nlinkaddresses=\"5=1=2\"\n", {}},
        {"[General]\nlinkaddresses=\n", {}},
    };
    for (const Case& c : cases) {
        TempSettings byHand;  // a file of its own: the store caches what it read
        byHand.writeFile(c.file);
        EXPECT_EQ(readLinkAddresses(), c.want) << c.file;
    }
}

// A store keeps every other entry as it stands: those of a list written by hand without
// quotes, and those that do not read. A value that is no text at all is not written over.
TEST(Settings, StoringALinkAddressLosesNoOtherEntry) {
    struct Case {
        const char* file;
        std::string after;  // the raw value after storing 3=127.0.0.9
    } cases[] = {
        {"[General]\nlinkaddresses=5=127.0.0.2, 9=127.0.0.4\n", "5=127.0.0.2,9=127.0.0.4,3=127.0.0.9"},
        {"[General]\nlinkaddresses=\"x=1,3=127.0.0.1,7=127.0.0.3\"\n", "x=1,3=127.0.0.9,7=127.0.0.3"},
        {"[General]\nlinkaddresses=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n", "<kept>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempSettings byHand;
        byHand.writeFile(c.file);
        const QByteArray before = [&] {
            QFile f(byHand.file());
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        storeLinkAddress(3, "127.0.0.9");
        if (c.after == "<kept>") {
            QFile f(byHand.file());
            f.open(QIODevice::ReadOnly);
            EXPECT_EQ(f.readAll(), before);
        } else {
            EXPECT_EQ(byHand.stored("linkaddresses"), c.after);
        }
    }
}

// Copies of the program store their devices' addresses at the same moment: no entry is
// lost, and addresses chosen under the book's lock are never the same twice.
TEST(Settings, ProgramsRacingOnTheAddressBookLoseNothing) {
    TempSettings settings;
    constexpr int kPrograms = 6, kEach = 8;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kPrograms; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) < 0) ::_exit(2);  // all start together
            for (int i = 0; i < kEach; ++i) {
                const int devid = 100 * (p + 1) + i;
                lockLinkAddresses([&] {
                    std::set<std::string> taken;
                    for (const auto& [id, a] : readLinkAddresses()) taken.insert(a);
                    for (int n = 1; n <= 254; ++n) {
                        const std::string a = "127.0.0." + std::to_string(n);
                        if (taken.count(a)) continue;
                        storeLinkAddress(devid, a);
                        break;
                    }
                });
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::map<int, std::string> book = readLinkAddresses();
    EXPECT_EQ(book.size(), static_cast<size_t>(kPrograms * kEach));
    std::set<std::string> addresses;
    for (const auto& [id, a] : book) addresses.insert(a);
    EXPECT_EQ(addresses.size(), book.size()) << "an address was given twice";
}

TEST(Settings, ApiHost) {
    struct Case {
        const char* file;
        std::string expected;
        bool warned;
    };
    const std::string fallback = kDefaultApiHost;
    const Case cases[] = {
        {"", fallback, false},
        {"[General]\napihost=\n", fallback, false},
        {"[General]\napihost=\"   \"\n", fallback, false},
        {"[General]\napihost=127.0.0.1:8443\n", "127.0.0.1:8443", false},
        {"[General]\napihost=\" Cloud.Example.ORG \"\n", "cloud.example.org", false},
        {"[General]\napihost=api-2.example.org:1\n", "api-2.example.org:1", false},
        {"[General]\napihost=api.example.org:65535\n", "api.example.org:65535", false},
        {"[General]\napihost=host:99999\n", fallback, true},
        {"[General]\napihost=host:0\n", fallback, true},
        {"[General]\napihost=host:443x\n", fallback, true},
        {"[General]\napihost=host:\n", fallback, true},
        {"[General]\napihost=host:+443\n", fallback, true},
        {"[General]\napihost=evil.com/x\n", fallback, true},
        {"[General]\napihost=user@evil.com\n", fallback, true},
        {"[General]\napihost=evil.com?x\n", fallback, true},
        {"[General]\napihost=https://evil.com\n", fallback, true},
        {"[General]\napihost=a b\n", fallback, true},
        {"[General]\napihost=:443\n", fallback, true},
    };
    static std::vector<std::string>* lines = nullptr;
    std::vector<std::string> captured;
    lines = &captured;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
            if (ctx.category && std::string(ctx.category) == "tarnway.diagnostics")
                lines->push_back(msg.toStdString());
        });
    for (const Case& c : cases) {
        TempSettings settings;
        settings.writeFile(c.file);
        captured.clear();
        EXPECT_EQ(apiHost(), c.expected) << c.file;
        ASSERT_EQ(captured.size(), c.warned ? 1u : 0u) << c.file;
        if (c.warned) {
            EXPECT_NE(captured[0].find("apihost"), std::string::npos) << captured[0];
            EXPECT_NE(captured[0].find(kDefaultApiHost), std::string::npos) << captured[0];
        }
    }
    qInstallMessageHandler(previous);
    lines = nullptr;
}

// Without the test seam the file lives in $XDG_CONFIG_HOME, or in ~/.config when that is
// unset or not an absolute path.
TEST(Settings, ConfigFolderFromEnvironment) {
    TempSettings scratch;
    setSettingsFolderForTests("");
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray oldHome = qgetenv("HOME");
    const QString xdg = scratch.folder() + "/xdg";
    const QString home = scratch.folder() + "/home";

    qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdg));
    EXPECT_EQ(settingsFilePath(), (xdg + "/brenlo Tarnway.conf").toStdString());
    writeSetting("Shownotsupporteddevices", "1");
    EXPECT_TRUE(QFile::exists(xdg + "/brenlo Tarnway.conf"));

    qputenv("HOME", QFile::encodeName(home));
    for (const char* value : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(settingsFilePath(), (home + "/.config/brenlo Tarnway.conf").toStdString())
            << value;
    }

    qputenv("XDG_CONFIG_HOME", oldXdg);
    qputenv("HOME", oldHome);
    setSettingsFolderForTests(scratch.folder().toStdString());
}

TEST(Version, FromTheBuild) {
    std::string major, minor, release, build;
    getVersion(major, minor, release, build);
    EXPECT_EQ(major, "1");
    EXPECT_EQ(minor, "1");
    EXPECT_EQ(release, "0");
    EXPECT_EQ(build, "0");
}

}  // namespace

#ifndef _WIN32
namespace {

// The proxy setting: its forms, a value that does not read falls back to "system", and a
// file that holds a password ends up readable by its user alone, and stays so when the
// program writes to it.
TEST(Settings, ProxyValueAndItsPasswordKeptFromOtherUsers) {
    struct Case {
        const char* line;
        proxy::Setting::Kind kind;
        const char* name;  // the proxy's Name() for an URL
    } cases[] = {
        {"", proxy::Setting::System, ""},
        {"proxy=none\n", proxy::Setting::None, ""},
        {"proxy=SYSTEM\n", proxy::Setting::System, ""},
        {"proxy=http://Proxy.Corp:3128\n", proxy::Setting::Url, "Proxy.Corp:3128"},
        {"proxy=http://proxy.corp\n", proxy::Setting::System, ""},  // no port: ignored
        {"proxy=proxy.corp:3128\n", proxy::Setting::System, ""},    // no scheme: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempSettings settings;
        settings.writeFile(QByteArray("[General]\n") + c.line);
        const proxy::Setting s = proxySetting();
        EXPECT_EQ(s.kind, c.kind);
        if (c.kind == proxy::Setting::Url) {
            EXPECT_EQ(s.url.Name(), c.name);
        }
    }

    TempSettings settings;
    // Read as the user wrote it: the password keeps its case and its escapes decode.
    settings.writeFile("[General]\nproxy=http://Dom%5CCarol:Pa%40ss@proxy:3128\n");
    const QString path = settings.file();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    const proxy::Setting s = proxySetting();
    ASSERT_EQ(s.kind, proxy::Setting::Url);
    EXPECT_EQ(s.url.user, "Dom\\Carol");
    EXPECT_EQ(s.url.password, "Pa@ss");
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                          QFile::WriteOther),
              QFile::Permissions());
    storeLinkAddress(7, "127.0.0.2");
    EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_EQ(proxySetting().url.password, "Pa@ss");

    // Without a password nothing is changed.
    TempSettings plain;
    plain.writeFile("[General]\nproxy=http://carol@proxy:3128\n");
    QFile::setPermissions(plain.file(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    EXPECT_TRUE(proxySetting().url.hasUser);
    EXPECT_TRUE(QFile::permissions(plain.file()) & QFile::ReadOther);
}

}  // namespace
#endif
