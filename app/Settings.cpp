#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QUrl>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <optional>

#include "app/Diagnostics.h"
#include "platform/Secrets.h"
#include "platform/System.h"

namespace {

const QString kSettingsFileName = QStringLiteral("brenlo Tarnway.conf");

std::string& folderOverride() {
    static std::string folder;
    return folder;
}

#ifdef _WIN32
const char* const kRegistryKey = "Software\\brenlo Tarnway";

bool keyExists() {
    return platform::userRegistryKeyExists(kRegistryKey);
}

bool createKey() {
    return platform::createUserRegistryKey(kRegistryKey);
}

QSettings openStore() {
    return QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\brenlo Tarnway"),
                     QSettings::NativeFormat);
}
#else
QString settingsFolder() {
    if (!folderOverride().empty()) return QString::fromStdString(folderOverride());
    const QString xdg = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    // XDG Base Directory: a relative $XDG_CONFIG_HOME is invalid and must be ignored.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString settingsFile() {
    return settingsFolder() + QLatin1Char('/') + kSettingsFileName;
}

bool keyExists() {
    return QFileInfo(settingsFile()).isFile();
}

bool createKey() {
    if (keyExists()) return true;
    if (!QDir().mkpath(settingsFolder())) return false;
    QFile f(settingsFile());
    return f.open(QIODevice::WriteOnly | QIODevice::Append);
}

QSettings openStore() {
    return QSettings(settingsFile(), QSettings::IniFormat);
}
#endif

// Registry value names are case-insensitive; a hand-edited INI file should behave the
// same, so an exact match wins and otherwise the first name equal but for case does.
// Only string values count: anything else reads as missing.
std::optional<QString> readString(QSettings& store, const std::string& name) {
    QString key = QString::fromStdString(name);
    if (!store.contains(key)) {
        const QStringList keys = store.childKeys();
        auto it = std::find_if(keys.begin(), keys.end(), [&](const QString& k) {
            return k.compare(key, Qt::CaseInsensitive) == 0;
        });
        if (it == keys.end()) return std::nullopt;
        key = *it;
    }
    const QVariant v = store.value(key);
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

}  // namespace

std::string readLanguage() {
    if (!keyExists()) return "en";
    QSettings store = openStore();
    return readString(store, "language").value_or(QString()).toLower().toStdString();
}

std::string readSetting(const std::string& name, const std::string& def) {
    if (!createKey()) return def;
    QSettings store = openStore();
    const std::optional<QString> v = readString(store, name);
    return v ? v->toLower().toStdString() : def;
}

void writeSetting(const std::string& name, const std::string& value) {
    if (!createKey()) return;
    QSettings store = openStore();
    store.setValue(QString::fromStdString(name), QString::fromStdString(value));
    store.sync();
}

namespace {

const char* const kLinkAddresses = "linkaddresses";

// The entries of "linkaddresses" as they stand. Written by hand without quotes, the INI
// reader takes the commas for a list: that is the same book. Anything else that is not
// text is no book at all (nullopt): it must not be read as an empty one, which the next
// store would write back over it.
std::optional<QStringList> linkAddressEntries() {
    if (!createKey()) return QStringList();
    QSettings store = openStore();
    QString key = QString::fromLatin1(kLinkAddresses);
    if (!store.contains(key)) {
        const QStringList keys = store.childKeys();
        auto it = std::find_if(keys.begin(), keys.end(), [&](const QString& k) {
            return k.compare(key, Qt::CaseInsensitive) == 0;
        });
        if (it == keys.end()) return QStringList();
        key = *it;
    }
    const QVariant v = store.value(key);
    if (v.typeId() == QMetaType::QString) return v.toString().split(QLatin1Char(','));
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    qCWarning(lcDiagnostics) << "linkaddresses setting is not a list of id=address entries;"
                             << "device addresses are neither read nor stored";
    return std::nullopt;
}

// The device id and address of one entry; id 0 when it does not read.
std::pair<int, std::string> readEntry(const QString& entry) {
    const QStringList parts = entry.trimmed().split(QLatin1Char('='));
    bool ok = false;
    const int id = parts.size() == 2 ? parts[0].toInt(&ok) : 0;
    if (!ok || id <= 0 || parts[1].trimmed().isEmpty()) return {0, std::string()};
    return {id, parts[1].trimmed().toStdString()};
}

#ifdef _WIN32
QString linkAddressLockPath() {
    return QDir::tempPath() + QStringLiteral("/brenlo Tarnway.linkaddresses.lock");
}
#else
// Not the settings file's own lock name: the settings store takes that one itself when
// it writes, inside this lock.
QString linkAddressLockPath() {
    return settingsFolder() + QStringLiteral("/brenlo Tarnway.linkaddresses.lock");
}
#endif

int& lockDepth() {
    thread_local int depth = 0;
    return depth;
}

}  // namespace

std::map<int, std::string> readLinkAddresses() {
    std::map<int, std::string> book;
    for (const QString& entry : linkAddressEntries().value_or(QStringList())) {
        auto [id, address] = readEntry(entry);
        if (id > 0) book[id] = address;
    }
    return book;
}

void storeLinkAddress(int devid, const std::string& address) {
    lockLinkAddresses([&] {
        const std::optional<QStringList> entries = linkAddressEntries();
        if (!entries) return;
        QStringList kept;
        bool stored = false;
        for (const QString& entry : *entries) {
            if (entry.trimmed().isEmpty()) continue;
            if (readEntry(entry).first != devid) {
                kept << entry.trimmed();
            } else if (!stored) {
                kept << QString::number(devid) + QLatin1Char('=') + QString::fromStdString(address);
                stored = true;
            }
        }
        if (!stored)
            kept << QString::number(devid) + QLatin1Char('=') + QString::fromStdString(address);
        writeSetting(kLinkAddresses, kept.join(QLatin1Char(',')).toStdString());
    });
}

void lockLinkAddresses(const std::function<void()>& step) {
    if (lockDepth() > 0) {
        step();
        return;
    }
    QDir().mkpath(QFileInfo(linkAddressLockPath()).absolutePath());
    QLockFile lock(linkAddressLockPath());
    // Held for a few file operations and test binds; a copy that died holding it leaves a
    // lock that is taken over once its process is gone. Asked for again every few
    // milliseconds: the lock's own wait doubles its pauses up to seconds, and a copy
    // that keeps losing the race would give up long before the lock was ever held long.
    lock.setStaleLockTime(10000);
    static thread_local std::minstd_rand rng{std::random_device{}()};
    std::uniform_int_distribution<int> pause(2, 12);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool held = lock.tryLock(0);
    while (!held && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        held = lock.tryLock(0);
    }
    if (!held)
        qCWarning(lcDiagnostics) << "address book lock not had in time; storing without it";
    ++lockDepth();
    try {
        step();
    } catch (...) {
        --lockDepth();
        throw;
    }
    --lockDepth();
}

bool isHostAndPort(const std::string& value) {
    const size_t colon = value.find(':');
    const std::string host = value.substr(0, colon);
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    if (colon == std::string::npos) return true;
    const std::string port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

bool allowOtherUsers() {
    const std::string v = readSetting("allowotherusers", "0");
    return v == "1" || v == "true" || v == "yes";
}

std::string apiHost() {
    const std::string host =
        QString::fromStdString(readSetting("apihost", kDefaultApiHost)).trimmed().toStdString();
    if (host.empty()) return kDefaultApiHost;
    if (!isHostAndPort(host)) {
        // The value becomes part of the request URL: a path, a user part or a port out of
        // range would send the log-in somewhere else than the setting seems to say.
        // Quoted and escaped by the stream, so the line shows the value as it is.
        qCWarning(lcDiagnostics).nospace()
            << "apihost setting " << QString::fromStdString(host)
            << " is not host or host:port; using " << kDefaultApiHost;
        return kDefaultApiHost;
    }
    return host;
}

#ifdef _WIN32
namespace {

// The URL as the setting holds it, the password %-escaped where it must be.
std::string proxyUrlText(const proxy::ProxyUrl& u, bool withPassword) {
    auto escape = [](const std::string& t) {
        return QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(t))).toStdString();
    };
    std::string out = "http://";
    if (u.hasUser) {
        out += escape(u.user);
        if (withPassword && !u.password.empty()) out += ":" + escape(u.password);
        out += "@";
    }
    return out + u.Name();
}

}  // namespace
#endif

proxy::Setting proxySetting() {
    if (!keyExists()) return {};
    QSettings store = openStore();
    const std::optional<QString> value = readString(store, "proxy");
    if (!value) return {};
    std::string why;
    std::optional<proxy::Setting> s = proxy::ParseSetting(value->toStdString(), &why);
    if (!s) {
        qCWarning(lcDiagnostics).nospace().noquote()
            << "proxy setting is not system, none or http://[user[:password]@]host:port (" << QString::fromStdString(why)
            << "); using system";
        return {};
    }
    if (s->kind != proxy::Setting::Url || !s->url.hasUser) return *s;
#ifdef _WIN32
    if (!s->url.password.empty()) {
        // Typed in the clear: sealed for this user, and the clear copy goes.
        if (const std::optional<std::string> sealed = platform::protectSecret(s->url.password)) {
            store.setValue(QStringLiteral("proxypassword"),
                           QString::fromLatin1(QByteArray::fromStdString(*sealed).toBase64()));
            store.setValue(QStringLiteral("proxy"), QString::fromStdString(proxyUrlText(s->url, false)));
            store.sync();
            qCDebug(lcDiagnostics) << "proxy password moved into proxypassword, kept with DPAPI";
        }
    } else if (const std::optional<QString> sealed = readString(store, "proxypassword")) {
        const QByteArray bytes = QByteArray::fromBase64(sealed->toLatin1());
        if (const std::optional<std::string> password =
                platform::unprotectSecret(bytes.toStdString()))
            s->url.password = *password;
        else
            qCWarning(lcDiagnostics) << "proxypassword cannot be read by this user; the proxy "
                                        "gets no password";
    }
#else
    const std::string path = settingsFile().toStdString();
    if (!s->url.password.empty() && platform::readableByOthers(path)) {
        if (platform::restrictToOwner(path))
            qCDebug(lcDiagnostics) << "settings file made readable by its user alone: it holds "
                                      "the proxy's password";
        else
            qCWarning(lcDiagnostics) << "settings file holds the proxy's password and others may "
                                        "read it; chmod 600 it";
    }
#endif
    return *s;
}

void setSettingsFolderForTests(const std::string& folder) {
    folderOverride() = folder;
}

std::string settingsFilePath() {
#ifdef _WIN32
    return "HKEY_CURRENT_USER\\Software\\brenlo Tarnway";
#else
    return settingsFile().toStdString();
#endif
}
