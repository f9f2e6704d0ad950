#include "app/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <optional>

#include "app/Diagnostics.h"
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

std::map<int, std::string> readLinkAddresses() {
    std::map<int, std::string> book;
    const QStringList entries =
        QString::fromStdString(readSetting("linkaddresses", "")).split(QLatin1Char(','));
    for (const QString& entry : entries) {
        const QStringList parts = entry.trimmed().split(QLatin1Char('='));
        bool ok = false;
        const int id = parts.size() == 2 ? parts[0].toInt(&ok) : 0;
        if (ok && id > 0 && !parts[1].isEmpty()) book[id] = parts[1].trimmed().toStdString();
    }
    return book;
}

void storeLinkAddress(int devid, const std::string& address) {
    std::map<int, std::string> book = readLinkAddresses();
    book[devid] = address;
    QStringList entries;
    for (const auto& [id, a] : book)
        entries << QString::number(id) + QLatin1Char('=') + QString::fromStdString(a);
    writeSetting("linkaddresses", entries.join(QLatin1Char(',')).toStdString());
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
