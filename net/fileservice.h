// FileService: moves the content files of history items between this machine and the service,
// one file at a time, driven by the file-state columns (file_ready: the service holds the
// file; local_file_ok: this machine does).
//
// Rules a maintainer must not break:
//  - one transfer at a time (busy); every finish path clears busy;
//  - a file that fails its checks (does not decrypt, unpack or hash to its name) is left out
//    of this run's chain instead of blocking the items behind it; a transport failure stops
//    the chain and tries again after a growing pause.
// GUI thread only.
#pragma once

#include "store/history.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariant>

class CBaseRequest;

class FileService : public QObject {
    Q_OBJECT
public:
    FileService();

    bool isBusy() const { return busy != 0; }
    // Nothing under way, no retry scheduled, and no transfer left that this run could still do.
    bool isIdle() const;

    // Starts the next upload or download unless one is under way (or nobody is signed in).
    void processNext();

    // Files still waiting for a transfer, in either direction.
    static int pendingFiles();

signals:
    // The file of `item` arrived while it was the one the user asked to be placed on the
    // clipboard: it has been placed there (the tray shows a notice).
    void clipboardItemPlaced(const History& item);
    // No transfer is left.
    void idle();
    void pendingChanged();

public slots:
    void requestDownloadFinish(CBaseRequest* request, QVariant data);
    void requestUploadFinish(CBaseRequest* request, QVariant data);

private:
    void retryLater();
    // 404 makes the item local-only, 401 signs out; false when the chain must stop there.
    bool settleStatus(CBaseRequest* request, const History& item);

    int busy = 0;
    QSet<QString> m_failed; // hashes whose file failed its checks in this run
    QTimer m_retry;
    int m_retryMs = 0;
};
