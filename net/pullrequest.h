// CPullRequest: asks the service for everything that changed for the account since the
// previous pull (the cursor kept in the setting "request_timestamp") and applies it: deletions,
// a clear-all mark and new or updated items (syncapply::applyPull). A reply that carried items
// is followed by the trim, the notification channel and the push cycle, whose idle end fetches
// the new items' files.
//
// Rule: the cursor advances only with a reply that was applied ("code" 0), so a failed pull is
// repeated from the same position.
#pragma once

#include "net/baserequest.h"

class CPullRequest : public CBaseRequest {
    Q_OBJECT
public:
    explicit CPullRequest(QObject* parent = nullptr);

    qint32 lastRequestTimestamp = 0;

protected:
    void buildUrl() override;
    // An integer variant: 0 when applied, otherwise the reply's code; null for a body that is
    // not a JSON object.
    QVariant parseReply(const QByteArray& body) override;
};
