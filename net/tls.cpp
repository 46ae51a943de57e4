#include "net/tls.h"

#include "config/cliputils.h"
#include "net/trustanchor.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSslCertificate>

#include <malloc.h>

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

// The system's CA store, each certificate once. Debian-like systems list every anchor twice (its
// own file and the bundle of all of them), and the list is kept for the whole run: the duplicates
// go, and the rest are parsed again once the full list is released, so that the certificates the
// client keeps do not sit scattered among the freed ones (a heap that could not shrink back).
QList<QSslCertificate> systemAnchors()
{
    QList<QByteArray> unique;
    {
        const QList<QSslCertificate> all = QSslConfiguration::systemCaCertificates();
        QSet<QByteArray> seen;
        for (const QSslCertificate& certificate : all) {
            QByteArray der = certificate.toDer();
            if (!seen.contains(der)) {
                seen.insert(der);
                unique.append(std::move(der));
            }
        }
    }
    malloc_trim(0);
    QList<QSslCertificate> anchors;
    anchors.reserve(unique.size());
    for (const QByteArray& der : unique)
        anchors.append(QSslCertificate(der, QSsl::Der));
    return anchors;
}

QSslConfiguration build()
{
    QList<QSslCertificate> anchors = systemAnchors();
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
