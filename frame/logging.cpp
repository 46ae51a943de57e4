#include "frame/logging.h"

#include "config/filemanager.h"

#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <mutex>

void logMessageHandler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message)
{
    static std::mutex* logLock = new std::mutex; // never destroyed: threads may log during exit
    std::lock_guard lock(*logLock);
    if (type == QtDebugMsg)
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ddd"));
    const QString line = QStringLiteral("%1 %2").arg(stamp, message);
    QFile file(CFileManager::rootDir() + QStringLiteral("/log.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream out(&file);
    out << line << "\r\n";
    out.flush();
    file.close();
}
