// The "push/" family: one history item sent to the service (POST new, PUT known), deleted
// (DELETE) or fetched (GET). Each request holds a copy of its item.
//
// Rules a maintainer must not break:
//  - a secret item never leaves the machine: the POST and PUT bodies stay empty for one (the
//    service refuses an empty push), whatever the caller handed in;
//  - an encrypted item's content goes out only in the text form under the active key.
#pragma once

#include "net/baserequest.h"
#include "store/history.h"

class CRequestPush : public CBaseRequest {
    Q_OBJECT
public:
    History history() const { return m_history; }
    void setHistory(const History& item) { m_history = item; }

protected:
    CRequestPush(const char* method, QObject* parent);
    QVariant parseReply(const QByteArray& body) override;
    // The {"history": map} body; empty for an empty or secret item.
    QByteArray itemBody(bool withContent) const;

    History m_history;
};

class CRequestPushPost : public CRequestPush {
    Q_OBJECT
public:
    explicit CRequestPushPost(QObject* parent = nullptr);

protected:
    void buildBody() override;
    // Stores the service's ids on the item's row (and its file state on every row of the hash).
    QVariant parseReply(const QByteArray& body) override;
};

class CRequestPushPut : public CRequestPush {
    Q_OBJECT
public:
    explicit CRequestPushPut(QObject* parent = nullptr);

protected:
    void buildBody() override;
    // Code -10 (the service does not know the item): the item becomes local-only, so the next
    // push posts it anew.
    QVariant parseReply(const QByteArray& body) override;
};

class CRequestPushDel : public CRequestPush {
    Q_OBJECT
public:
    explicit CRequestPushDel(QObject* parent = nullptr);

protected:
    void buildUrl() override;
};

class CRequestPushGet : public CRequestPush {
    Q_OBJECT
public:
    explicit CRequestPushGet(QObject* parent = nullptr);

protected:
    void buildUrl() override;
};
