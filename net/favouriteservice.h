// FavouriteService: sends the changed favourite rows to the service, one at a time — a
// set_favourite for an item the service knows, a push POST for one it does not — and hands
// over to the file service when none is left.
//
// Rule: a row's change mark is cleared only after the service accepted it; a failure leaves it
// marked for the next favourites sync.
// GUI thread only.
#pragma once

#include "store/history.h"

#include <QObject>
#include <QVariant>

class CBaseRequest;

class FavouriteService : public QObject {
    Q_OBJECT
public:
    FavouriteService() = default;

    bool isBusy() const { return busy != 0; }
    void processNext();

public slots:
    void requestSetFavouriteFinish(CBaseRequest* request, QVariant data);
    void requestPostFinish(CBaseRequest* request, QVariant data);

private:
    void finish(CBaseRequest* request, const QVariant& data, History item);

    int busy = 0;
};
