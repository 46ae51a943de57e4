#include "net/tls.h"

#include "config/cliputils.h"
#include "net/trustanchor.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>

#include <optional>

namespace net {

namespace {

QMutex g_mutex;
std::optional<QSslConfiguration> g_config;
// What the extra CA file was when the configuration was built: a change of the setting or of
// the file (the local server creates its CA on its first start, which may come after ours)
// builds it again.
QString g_extraPath;
QDateTime g_extraModified;

QDateTime modifiedTime(const QString& path) { return path.isEmpty() ? QDateTime() : QFileInfo(path).lastModified(); }

QSslConfiguration build()
{
    QList<QSslCertificate> anchors = QSslConfiguration::systemCaCertificates();
    anchors += QSslCertificate::fromData(QByteArray(kIsrgRootX1Pem), QSsl::Pem);
    const QString extra = clipUtils::extraCaFile();
    if (!extra.isEmpty()) {
        if (QFile::exists(extra)) {
            const QList<QSslCertificate> more = QSslCertificate::fromPath(extra, QSsl::Pem);
            if (more.isEmpty())
                qWarning("extra CA file \"%s\" holds no PEM certificate", qPrintable(extra));
            anchors += more;
        } else {
            qInfo("extra CA file \"%s\" does not exist; trusting the system CAs only", qPrintable(extra));
        }
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(anchors);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}

} // namespace

QSslConfiguration tlsConfiguration()
{
    QMutexLocker lock(&g_mutex);
    const QString extra = clipUtils::extraCaFile();
    const QDateTime modified = modifiedTime(extra);
    if (!g_config || extra != g_extraPath || modified != g_extraModified) {
        g_config = build();
        g_extraPath = extra;
        g_extraModified = modified;
    }
    return *g_config;
}

void reloadTrust()
{
    QMutexLocker lock(&g_mutex);
    g_config.reset();
}

} // namespace net
