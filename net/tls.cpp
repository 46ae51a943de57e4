#include "net/tls.h"

#include "config/cliputils.h"
#include "net/trustanchor.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>

#include <optional>

namespace net {

namespace {

QMutex g_mutex;
std::optional<QSslConfiguration> g_config;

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
    if (!g_config)
        g_config = build();
    return *g_config;
}

void reloadTrust()
{
    QMutexLocker lock(&g_mutex);
    g_config.reset();
}

} // namespace net
