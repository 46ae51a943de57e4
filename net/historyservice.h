// HistoryService: sends the locally changed history items to the service, one request at a
// time, newest first — POST for an item the service does not know, PUT for one it does — and
// hands over to the file service when nothing is left to push.
//
// Rules a maintainer must not break:
//  - one push in flight at a time (busy); every finish path clears busy;
//  - an item's change mark is cleared only after the service accepted it, and only if no newer
//    change happened meanwhile (History::return_to_zero_change_count); a transport failure
//    leaves the mark, so the item goes out again: a retry after a growing pause, or the next
//    trigger, whichever is first.
// GUI thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <QVariant>

class CBaseRequest;
class History;

class HistoryService : public QObject {
    Q_OBJECT
public:
    HistoryService();

    bool isBusy() const { return busy; }
    void setBusy(bool b) { busy = b; }
    // Nothing in flight, no retry scheduled and nothing left to push.
    bool isIdle() const { return !busy && !m_retry.isActive() && pendingPush() == 0; }

    // Starts the next push unless one is in flight (or nobody is signed in).
    void pushNext();

    // Items still waiting to be pushed (marked, not secret, within the size limit).
    static int pendingPush();

signals:
    // Nothing is left to push; the file service has been asked for its next transfer.
    void pushIdle();
    // The pending count may have changed.
    void pendingChanged();
    // A pull with items was applied: the notification channel should run (start-up wires this
    // to the channel's connect, which does nothing while it runs).
    void pullApplied();

public slots:
    void requestPutFinish(CBaseRequest* request, QVariant data);
    void requestPostFinish(CBaseRequest* request, QVariant data);

private:
    // A transport failure: try again after a pause that doubles up to a minute.
    void retryLater();
    // Common to both finish slots: 401 signs out; returns whether the reply is usable.
    bool settle(CBaseRequest* request, const QVariant& data);
    // The service took the item's push: its change count is reset; the next push follows on
    // code 0, otherwise the queue stops with a log line.
    void pushed(History item, int code);

    bool busy = false;
    QTimer m_retry;
    int m_retryMs = 0;
};
