/*
 * Implements the settings accessors over one process-wide QSettings guarded by a recursive mutex,
 * so a thread that already holds a SettingsAccess handle can call the helpers again without
 * deadlocking. Most getters read one key and fall back to a default, and flags are kept as number
 * text that flag() parses. Derived values such as the page URLs, the device token and version
 * comparisons are computed on every call from the stored keys, so a change of the store shows on
 * the next call.
 */
#include "config/cliputils.h"

#include "platform/autostart.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QHostInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace clipUtils {

namespace {

const QString kAppName = QStringLiteral("nubo-desk");

// A function-local static, so the mutex exists before its first use from any thread, whatever the
// order of static initialisation.
std::recursive_mutex& storeMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

QString withSource(const QString& url) { return url + QStringLiteral("?source=windows_client"); }

} // namespace

SettingsAccess settings()
{
    std::recursive_mutex& mutex = storeMutex();
    // The store is built once under this lock; the SettingsAccess then locks the same recursive
    // mutex again, so the store stays locked after this guard is released on return.
    std::lock_guard lock(mutex);
    static QSettings* store = new QSettings(QStringLiteral("orvelan"), kAppName); // lives for the process
    return SettingsAccess(store, mutex);
}

QVariant value(const QString& key, const QVariant& defaultValue) { return settings()->value(key, defaultValue); }

QString text(const QString& key) { return settings()->value(key).toString(); }

void setValue(const QString& key, const QVariant& v) { settings()->setValue(key, v); }

void remove(const QString& key) { settings()->remove(key); }

bool flag(const QString& key, bool defaultValue)
{
    const QString t = text(key);
    if (t.isEmpty())
        return defaultValue;
    bool ok = false;
    // Base-10 parse: "1" gives true and "0" false, while text that is not an integer, such as
    // "true", gives false rather than the default, because only an empty value falls back.
    const int n = t.toInt(&ok, 10);
    return ok && n != 0;
}

// The bool is promoted to int, so the stored text is "1" or "0", the form flag() reads back.
void setFlag(const QString& key, bool on) { setValue(key, QString::number(on)); }

// NUBO_VERSION is the project(VERSION) of the root CMakeLists.txt.
QString appVersion() { return QStringLiteral(NUBO_VERSION); }

QString localDeviceName() { return QHostInfo::localHostName(); }

std::uint32_t currentTimestamp() { return static_cast<std::uint32_t>(QDateTime::currentSecsSinceEpoch()); }

QString userToken() { return text(QStringLiteral("user_token")); }
QString userId() { return text(QStringLiteral("user_id")); }
QString userEmail() { return text(QStringLiteral("user_email")); }
bool isLogin() { return !userToken().isEmpty(); }
void logout()
{
    // Only the token and the broker password go; user_id and user_email stay, so isLogin() turns
    // false while userId() may still return the old id.
    remove(QStringLiteral("user_token"));
    remove(QStringLiteral("mqtt_device_password"));
}

QString platformName()
{
    QString word = QSysInfo::kernelType(); // "linux", "winnt", "darwin", ...
    if (word == QLatin1String("winnt"))
        word = QStringLiteral("windows");
    // Kernel type "winnt" with version "10.0.19045" gives "windows_10.0.19045".
    return word + QLatin1Char('_') + QSysInfo::kernelVersion();
}

bool checkSecert() { return flag(QStringLiteral("check_secert"), true); }
void setCheckSecert(bool on) { setFlag(QStringLiteral("check_secert"), on); }
bool fileAsSecert() { return flag(QStringLiteral("file_as_secert"), true); }
void setFileAsSecert(bool on) { setFlag(QStringLiteral("file_as_secert"), on); }
bool imageAsSecert() { return flag(QStringLiteral("image_as_secert"), false); }
void setImageAsSecert(bool on) { setFlag(QStringLiteral("image_as_secert"), on); }
bool autoSetClipboard() { return flag(QStringLiteral("auto_set_clipboard"), false); }
void setAutoSetClipboard(bool on) { setFlag(QStringLiteral("auto_set_clipboard"), on); }
bool menuCleanup() { return flag(QStringLiteral("menu_cleanup"), false); }
void setMenuCleanup(bool on) { setFlag(QStringLiteral("menu_cleanup"), on); }

QString deviceToken()
{
    SettingsAccess store = settings(); // read and first write as one step
    const QString existing = store->value(QStringLiteral("deviceToken")).toString();
    if (!existing.isEmpty())
        return existing;
    // A random braced UUID is hashed with MD5 and hex-encoded, giving 32 lowercase hex characters.
    // It is written under the same lock as the read, so two threads cannot each store a different
    // token.
    const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithBraces).toUtf8();
    const QString token = QString::fromLatin1(QCryptographicHash::hash(uuid, QCryptographicHash::Md5).toHex());
    store->setValue(QStringLiteral("deviceToken"), token);
    return token;
}

bool isAutoStart()
{
    QString path = platform::autoStartPath(kAppName);
    // Backslashes become forward slashes, the form applicationFilePath() uses, so a registered
    // path written with backslashes still matches; an empty path never counts as enabled.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return !path.isEmpty() && path == QCoreApplication::applicationFilePath();
}

void setAutoStart(bool on)
{
    if (on)
        platform::setAutoStart(kAppName, QCoreApplication::applicationFilePath());
    else
        platform::removeAutoStart(kAppName);
}

QString documentsPath() { return QDir::homePath() + QStringLiteral("/Documents"); }

QString newerVersion(const QString& a, const QString& b)
{
    const QStringList fa = a.split(QLatin1Char('.'));
    const QStringList fb = b.split(QLatin1Char('.'));
    const qsizetype shared = std::min(fa.size(), fb.size());
    // Fields compare as numbers pair by pair: "1.10" against "1.9" compares 10 with 9, so "1.10"
    // is returned.
    for (qsizetype i = 0; i < shared; ++i) {
        const long long va = fa.at(i).toLongLong(); // not a number: 0
        const long long vb = fb.at(i).toLongLong();
        if (va != vb)
            return va > vb ? a : b;
    }
    // Past the shared fields only the sums of the extra fields count: "2.2" against "2.2.0" sums 0
    // on both sides and gives empty, while "2.2.1" beats "2.2".
    long long restA = 0;
    long long restB = 0;
    for (qsizetype i = shared; i < fa.size(); ++i)
        restA += fa.at(i).toLongLong();
    for (qsizetype i = shared; i < fb.size(); ++i)
        restB += fb.at(i).toLongLong();
    if (restA == restB)
        return {};
    return restA > restB ? a : b;
}

bool hasNewVersion()
{
    const QString stored = text(QStringLiteral("newversion"));
    if (stored.isEmpty())
        return false;
    const QString newer = newerVersion(stored, appVersion());
    // True only when the stored version is strictly newer than the running one. An equal version
    // gives an empty result, and an older stored one gives appVersion().
    return !newer.isEmpty() && newer != appVersion() && newer == stored;
}

QString userKeySettingsName()
{
    const QString id = userId();
    if (!isLogin() || id.isEmpty())
        return {};
    // With user id 42 this gives "user_42_key".
    return QStringLiteral("user_%1_key").arg(id);
}

QString serviceBaseUrl()
{
    QString url = value(QStringLiteral("service_url"), QStringLiteral("https://localhost:8443/")).toString();
    // A single trailing slash is ensured so relative paths can be appended. webBaseUrl strips
    // every trailing slash instead, because the page URLs below append paths that begin with "/".
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString mqttHost() { return value(QStringLiteral("mqtt_host"), QStringLiteral("localhost")).toString(); }
bool mqttTls() { return flag(QStringLiteral("mqtt_tls"), true); }
// The default port follows mqttTls(), so with "mqtt_tls" at "0" and no "mqtt_port" the port is
// 1883; a stored port is used as it stands.
int mqttPort() { return value(QStringLiteral("mqtt_port"), mqttTls() ? 8883 : 1883).toInt(); }
QString mqttUserName() { return value(QStringLiteral("mqtt_user"), QStringLiteral("pubclient")).toString(); }
QString mqttPassword() { return value(QStringLiteral("mqtt_password"), QStringLiteral("Nb8pK2vQ")).toString(); }
QString mqttDevicePassword() { return text(QStringLiteral("mqtt_device_password")); }
void setMqttDevicePassword(const QString& password)
{
    // An empty password removes the key, so mqttDevicePassword() then returns empty, the same as
    // after logout().
    if (password.isEmpty())
        remove(QStringLiteral("mqtt_device_password"));
    else
        setValue(QStringLiteral("mqtt_device_password"), password);
}

QString webBaseUrl()
{
    QString url = value(QStringLiteral("web_url"), QStringLiteral("https://localhost:8443")).toString();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString supportMailbox()
{
    return value(QStringLiteral("support_mail"), QStringLiteral("support@localhost")).toString();
}

QString extraCaFile()
{
    const QString fallback = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/nubo-server/tls/ca.crt");
    return value(QStringLiteral("extra_ca_file"), fallback).toString();
}

QString homepageUrl()
{
    const QString stored = text(QStringLiteral("homepage"));
    // A stored address gets the source query appended as it stands; without one, the page is
    // derived from webBaseUrl().
    return stored.isEmpty() ? webBaseUrl() + QStringLiteral("/?source=windows_client") : withSource(stored);
}

QString developerPageUrl()
{
    const QString stored = text(QStringLiteral("developer"));
    if (!stored.isEmpty())
        return withSource(stored);
    QUrl web(webBaseUrl());
    // The scheme and host of the web site are kept but the port becomes 8888. With the default
    // web_url this gives host localhost, port 8888 and path /nubohub/developer.html, followed by
    // the source query.
    web.setPort(8888);
    web.setPath(QStringLiteral("/nubohub/developer.html"));
    return web.toString() + QStringLiteral("?source=windows_client");
}

QString e2eePageUrl()
{
    const QString stored = text(QStringLiteral("e2eePage"));
    return stored.isEmpty() ? webBaseUrl() + QStringLiteral("/help/e2ee.html?source=windows_client")
                            : withSource(stored);
}

} // namespace clipUtils
