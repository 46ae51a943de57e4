// The favourites requests: CRequestGetFavourite sends the favourites this device has synced
// and merges the service's answer (syncapply::applyFavourites); CRequestSetFavourite sends one
// favourite change and merges the item the service returns.
//
// Rule: favourite values are signed times; when two meet, the larger absolute value (the later
// change) wins — the merge code is the one place that decides it.
#pragma once

#include "net/baserequest.h"
#include "store/history.h"

class CRequestGetFavourite : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRequestGetFavourite(QObject* parent = nullptr);

protected:
    void buildBody() override;
    // The reply map when merged; the code when it is not 0; null for a body that is no object.
    QVariant parseReply(const QByteArray& body) override;
};

class CRequestSetFavourite : public CBaseRequest {
    Q_OBJECT
public:
    explicit CRequestSetFavourite(QObject* parent = nullptr);
    History history() const { return m_history; }
    void setHistory(const History& item) { m_history = item; }

protected:
    void buildBody() override;
    // A secret or unencrypted item is never sent.
    bool canSend() override;
    QVariant parseReply(const QByteArray& body) override;

private:
    History m_history;
};
