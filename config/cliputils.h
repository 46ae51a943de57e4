// The one per-user settings store ("orvelan", "nubo-desk") and the accessors every subsystem
// reads settings through.
//
// Rules: nobody creates another QSettings for these keys; every access goes through
// `clipUtils::settings()` (or the helpers below), which serialises callers from any thread.
// Flags of the settings window are stored as the text "0" or "1".
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <mutex>

namespace clipUtils {

// Exclusive access to the shared store for the life of the handle; use it within one
// expression (`clipUtils::settings()->value(...)`) or keep the handle for a group of calls.
class SettingsAccess {
public:
    explicit SettingsAccess(QSettings* store, std::recursive_mutex& mutex) : m_lock(mutex), m_store(store) { }
    QSettings* operator->() const { return m_store; }
    QSettings& operator*() const { return *m_store; }
    QSettings* get() const { return m_store; }

private:
    std::unique_lock<std::recursive_mutex> m_lock;
    QSettings* m_store;
};

SettingsAccess settings();

// Generic helpers, each one locked call.
QVariant value(const QString& key, const QVariant& defaultValue = {});
QString text(const QString& key); // absent key: empty string
void setValue(const QString& key, const QVariant& value);
void remove(const QString& key);
// A "0"/"1" flag: empty gives `defaultValue`, otherwise true for a non-zero 32-bit integer.
bool flag(const QString& key, bool defaultValue);
void setFlag(const QString& key, bool on);

// The running version, from the build (project VERSION, today "2.2.1"). The service also reads
// it as the common query's version=, so a change of it is a change of what the service sees.
QString appVersion();
QString localDeviceName();
std::uint32_t currentTimestamp();

QString userToken();
QString userId();
QString userEmail();
bool isLogin();
void logout(); // removes "user_token" and the sign-in's broker password

// The platform word and the kernel version, e.g. "linux_6.1.0-13-amd64": the device type the
// service sees.
QString platformName();

bool checkSecert();
void setCheckSecert(bool on);
bool fileAsSecert();
void setFileAsSecert(bool on);
bool imageAsSecert();
void setImageAsSecert(bool on);
bool autoSetClipboard();
void setAutoSetClipboard(bool on);
bool menuCleanup();
void setMenuCleanup(bool on);

QString deviceToken(); // generated once, then stable for good
bool isAutoStart();
void setAutoStart(bool on);

QString documentsPath(); // home + "/Documents"

// The newer of two dotted versions, or an empty string when they are equal.
QString newerVersion(const QString& a, const QString& b);
bool hasNewVersion();

// Settings name of the signed-in user's key entry, "user_<id>_key"; empty while nobody is
// signed in.
QString userKeySettingsName();

// Deployment values: where the service, the broker and the web pages are. Each is a key of the
// store with a default that points at a sync server on this machine.
QString serviceBaseUrl(); // "service_url", ends in "/"
QString mqttHost(); // "mqtt_host"
// "mqtt_tls": "1" (default) = the broker link is TLS, verified like every HTTPS request (system
// CAs + extra_ca_file); "0" = plain TCP, for a broker that offers nothing else.
bool mqttTls();
int mqttPort(); // "mqtt_port": 8883 with TLS, 1883 without
QString mqttUserName(); // "mqtt_user"
QString mqttPassword(); // "mqtt_password", 8 characters by default
// The broker password the service issued to this device with its sign-in ("mqtt_device_password",
// empty when the service issues none). With it the device logs in to the broker as itself (user
// name = device token) instead of with the shared "mqtt_user"/"mqtt_password".
QString mqttDevicePassword();
void setMqttDevicePassword(const QString& password);
QString webBaseUrl(); // "web_url": the service's web site (home page, help pages)
QString supportMailbox(); // "support_mail"
QString extraCaFile(); // "extra_ca_file": a PEM file of further trusted CAs, may be absent
QString homepageUrl(); // "homepage" or the web site's home page, with the source query
QString developerPageUrl(); // "developer" or the plug-in developer page on port 8888
QString e2eePageUrl(); // "e2eePage" or the encryption help page

} // namespace clipUtils
