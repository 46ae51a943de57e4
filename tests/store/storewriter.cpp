// store_writer: the capture's writes of `count` scripted text copies, as fast as they go — the
// content file, then the row in one transaction — printing "committed <hash>" after each commit.
// tst_crashsafety kills it with SIGKILL somewhere in the middle.
//
//   store_writer <round> <count>
#include "app/singleton.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("NUBO_TEST_HOME").isEmpty())
        qFatal("store_writer runs only inside a test's home");
    const int round = argc > 1 ? std::atoi(argv[1]) : 0;
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    Singleton<DBFetcher>::shared();
    for (int i = 0; i < count; ++i) {
        const QByteArray text = QStringLiteral("scripted copy %1 of round %2").arg(i).arg(round).toUtf8();
        History record;
        record.content = QString::fromUtf8(text);
        record.file_hash = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
        record.type = QStringLiteral("text_txt+enc");
        record.deviceName = QStringLiteral("writer");
        record.file_size = text.size();
        if (!CFileManager::saveContent(text, record.file_hash))
            return 2;
        const CaptureStoreResult result = History::storeCaptured(record, 1000000 + round * 10000 + i);
        if (!result.stored)
            return 3;
        for (const History& gone : result.unused)
            History::removeFiles(gone.file_hash, gone.key_hash);
        std::printf("committed %s\n", qPrintable(record.file_hash));
        std::fflush(stdout);
    }
    return 0;
}
