#pragma once
// Points the settings store at a fresh temporary folder for the life of the object.
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <string>

#include "app/Settings.h"

class TempSettings {
  public:
    TempSettings() { setSettingsFolderForTests(dir_.path().toStdString()); }
    ~TempSettings() { setSettingsFolderForTests(""); }
    TempSettings(const TempSettings&) = delete;
    TempSettings& operator=(const TempSettings&) = delete;

    QString file() const { return QString::fromStdString(settingsFilePath()); }
    bool exists() const { return QFile::exists(file()); }

    /// Writes the settings file by hand, as a user or an installer would.
    void writeFile(const QByteArray& content) const {
        QFile f(file());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw std::runtime_error("settings");
        f.write(content);
    }

    /// The raw stored value as the file holds it (not lower-cased), or "<none>".
    std::string stored(const QString& name) const {
        QSettings s(file(), QSettings::IniFormat);
        return s.contains(name) ? s.value(name).toString().toStdString() : "<none>";
    }

    QString folder() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
};
