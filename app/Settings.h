#pragma once
// The per-user settings store: one key, string values only. Each routine opens the key
// for its one operation and closes it again. On Linux the key is the INI file
// "brenlo Tarnway.conf" in the user's config folder, and "the key exists" means that
// file exists; on Windows it is HKEY_CURRENT_USER\Software\brenlo Tarnway.
#include <functional>
#include <map>
#include <string>

#include "http/ProxyRules.h"

/// The cloud API host used when the store holds no "apihost" value.
inline constexpr const char* kDefaultApiHost = "tarnway.brenlo.com";

/// The stored "language", lower-cased; "en" when the key does not exist (it is not
/// created), an empty code when the key exists without the value.
std::string readLanguage();

/// The named value lower-cased, or def when it is missing. Creates the key.
std::string readSetting(const std::string& name, const std::string& def);

/// Stores value under name. Creates the key. A store that cannot be written keeps its
/// old contents; nothing is reported.
void writeSetting(const std::string& name, const std::string& value);

/// The cloud API host ("host" or "host:port") from the value "apihost", surrounding
/// blanks removed; kDefaultApiHost when it is missing or empty, and, with a diagnostics
/// warning, when it is anything but a host name or address with an optional port 1..65535.
std::string apiHost();

/// The loopback address each device's links listen on, by device id, from the value
/// "linkaddresses" ("12=127.0.0.1,15=127.0.0.2", also when written by hand without
/// quotes); entries that do not read are left out.
std::map<int, std::string> readLinkAddresses();
/// Stores devid's address in that value, keeping the other entries as they stand, those
/// that do not read included. Read anew first, under the lock of lockLinkAddresses: another
/// copy of the program may have stored one meanwhile. A value that is not text is not
/// overwritten: the store is refused with a diagnostics line.
void storeLinkAddress(int devid, const std::string& address);
/// Runs step under a lock that every copy of the program takes for the address book (a
/// lock file beside the settings), so that choosing and storing an address is one step
/// for all of them. Nested calls on the same thread take no second lock.
void lockLinkAddresses(const std::function<void()>& step);

/// The value "proxy": "system" (also when missing or empty), "none", or
/// "http://[user[:password]@]host:port". Anything else gives "system", with a diagnostics
/// warning that never shows the value (it may hold a password). A value that holds a
/// password is kept from other users: on Linux the settings file becomes readable by its
/// user alone; on Windows the password moves into the value "proxypassword", sealed for
/// the user with DPAPI, and "proxy" keeps the URL without it.
proxy::Setting proxySetting();

/// The value "allowotherusers": "1", "true" or "yes" lets local programs of every account
/// on this computer use the links (off by default: only this user's).
bool allowOtherUsers();

/// Whether value is "host" or "host:port": host of letters, digits, '-', '.', '_'; port
/// decimal digits only, 1..65535.
bool isHostAndPort(const std::string& value);

/// Test seam: the folder that holds the settings file in place of the user's config
/// folder. An empty folder restores the default. Has no effect on Windows.
void setSettingsFolderForTests(const std::string& folder);

/// Full path of the settings file currently in use (Linux).
std::string settingsFilePath();
