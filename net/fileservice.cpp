/*
 * Runs the file transfer chain. processNext picks the next item from the store, skipping hashes in
 * m_failed, and starts a download when the service holds the file or an upload otherwise. Each
 * finish slot clears busy, handles 404 and 401 through settleStatus and calls processNext again,
 * so transfers follow one another until none is left and idle is emitted. A failure with status 0
 * or 5xx stops the chain, and the single-shot retry timer later re-enters processNext.
 */
#include "net/fileservice.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "net/filerequests.h"
#include "store/syncqueries.h"

#include <QFileInfo>

namespace {
// The retry pause doubles from 1 s up to a cap of 60 s: 1, 2, 4, 8, 16, 32, then 60 and 60 again.
constexpr int kFirstRetryMs = 1000;
constexpr int kMaxRetryMs = 60000;
} // namespace

FileService::FileService()
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &FileService::processNext);
}

bool FileService::isIdle() const
{
    // The failed set is passed to the store, so items skipped in this run do not count as work
    // left.
    return !busy && !m_retry.isActive()
        && !syncstore::nextFileTransfer(QStringList(m_failed.cbegin(), m_failed.cend()));
}

int FileService::pendingFiles() { return syncstore::pendingFileCount(); }

void FileService::processNext()
{
    if (!clipUtils::isLogin()) {
        busy = 0;
        return;
    }
    if (busy)
        return;
    std::shared_ptr<History> item = syncstore::nextFileTransfer(QStringList(m_failed.cbegin(), m_failed.cend()));
    // An upload needs the local file, so an item whose content is absent here goes into m_failed
    // and the next candidate is fetched; one missing file does not stall the chain.
    while (item && !item->file_ready && !QFileInfo::exists(CFileManager::filesDir() + item->file_hash)) {
        qWarning("upload: the content of %s is missing here; skipped", qPrintable(item->file_hash));
        m_failed.insert(item->file_hash);
        item = syncstore::nextFileTransfer(QStringList(m_failed.cbegin(), m_failed.cend()));
    }
    if (!item) {
        emit idle();
        return;
    }
    busy = 1;
    if (item->file_ready) {
        // The service holds the file and it is already on disk, so only the local flag is set and
        // the chain continues without a request.
        if (QFileInfo::exists(CFileManager::filesDir() + item->file_hash)) {
            History::setLocalFileOkWithHash(item->file_hash, true);
            busy = 0;
            qInfo("文件已下载");
            processNext();
            return;
        }
        auto* request = new CRequestDownloadFile(*item, item->file_hash, item->file_id, this);
        connect(request, &CBaseRequest::responseData, this, &FileService::requestDownloadFinish);
        request->start();
        return;
    }
    auto* request = new CRequestUploadFile(*item, item->file_hash, QString::number(item->file_id), this);
    connect(request, &CBaseRequest::responseData, this, &FileService::requestUploadFinish);
    // beginUpload may refuse at once and emit responseData synchronously; requestUploadFinish then
    // runs before this call returns.
    request->beginUpload();
}

void FileService::retryLater()
{
    m_retryMs = m_retryMs == 0 ? kFirstRetryMs : qMin(m_retryMs * 2, kMaxRetryMs);
    qInfo("file transfer: the service could not be reached; trying again in %d s", m_retryMs / 1000);
    m_retry.start(m_retryMs);
}

bool FileService::settleStatus(CBaseRequest* request, const History& item)
{
    const int status = request->httpStatus();
    // A 404 with an empty item does nothing. Only a 401 makes this return false.
    if (status == 404 && !item.isEmpty()) {
        qInfo(
            "file transfer: the service no longer knows %s; it stays on this machine only", qPrintable(item.file_hash));
        syncstore::makeLocalOnly(item.file_hash, false);
    } else if (status == 401) {
        qInfo("file transfer: the service no longer accepts the sign-in; signing out");
        clipUtils::logout();
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        return false;
    }
    return true;
}

void FileService::requestUploadFinish(CBaseRequest* request, QVariant data)
{
    auto* upload = static_cast<CRequestUploadFile*>(request);
    const History item = upload->history();
    request->deleteLater();
    busy = 0;
    settleStatus(request, item);
    // The host answered, so the backoff is reset and the chain continues whether the upload was
    // accepted or refused.
    if (request->reply() && !request->hasNetworkError()) {
        m_retryMs = 0;
        if (data.isNull() || data.toInt() != 0)
            m_failed.insert(item.file_hash); // refused by the host: not again in this run
        emit pendingChanged();
        processNext();
        return;
    }
    const int status = request->httpStatus();
    // Only a dropped connection (status 0) or a server error is retried; other failures, including
    // a request that was never sent, leave the chain stopped until the next trigger.
    if (request->reply() && (status == 0 || status >= 500))
        retryLater();
}

void FileService::requestDownloadFinish(CBaseRequest* request, QVariant)
{
    auto* download = static_cast<CRequestDownloadFile*>(request);
    const History item = download->history();
    request->deleteLater();
    busy = 0;
    if (!settleStatus(request, item))
        return;
    if (!request->reply() || request->hasNetworkError()) {
        // A 404 has already been marked local-only by settleStatus, so the chain moves on.
        const int status = request->httpStatus();
        if (request->reply() && (status == 0 || status >= 500))
            retryLater(); // a dropped or truncated transfer: nothing was kept, try again later
        else if (status == 404)
            processNext();
        return;
    }
    m_retryMs = 0;
    // A finished download that left no file failed its checks, so the local flag is cleared and
    // the hash is skipped for the rest of this run.
    if (!QFileInfo::exists(CFileManager::filesDir() + item.file_hash)) {
        History::setLocalFileOkWithHash(item.file_hash, false);
        m_failed.insert(item.file_hash);
        processNext();
        return;
    }
    ConfigureManager* config = Singleton<ConfigureManager>::shared();
    const QString ignore = config->ignoreHash();
    // When the arrived file is the one named by the configured ignore hash, the item is placed on
    // the clipboard with its local flag set, and clipboardItemPlaced reports it.
    if (!ignore.isEmpty() && ignore == item.file_hash) {
        History placed = item;
        placed.local_file_ok = true;
        boardWatcher::setClipboardItem(placed);
        emit clipboardItemPlaced(placed);
    }
    emit pendingChanged();
    // The menu is refreshed only when this download was the last transfer left.
    if (!syncstore::nextFileTransfer(QStringList(m_failed.cbegin(), m_failed.cend())))
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    processNext();
}
