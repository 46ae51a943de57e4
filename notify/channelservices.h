// ChannelServices: what the notification channel asks of the service client — fetching one item
// it has not seen, pulling what it may have missed, sending what waits. The service layer
// implements it and start-up registers the instance; notify/ never names the request classes.
//
// Rules: callbacks run once, on the GUI thread; implementations send their request and return
// (never block). While none is registered the channel still applies deletes and clears, and a
// notice about an unknown item is left to the next pull.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class ChannelServices {
public:
    virtual ~ChannelServices() = default;

    // Not owned; it must outlive its use. nullptr unregisters.
    static void install(ChannelServices* services);
    static ChannelServices* current();

    // GET of one item by its file hash (history id 0); `done` gets the reply map, or an empty map
    // when the request failed in any way.
    virtual void fetchItem(const QString& fileHash, std::function<void(const QVariantMap& reply)> done) = 0;
    // The next push, and when nothing waits, the next file transfer.
    virtual void pushNext() = 0;
    // Pull the changes of the other devices; `ok` = the reply arrived without a network error.
    virtual void pull(std::function<void(bool ok)> done) = 0;
    // Fetch the account's favourites and merge them (another device changed one).
    virtual void syncFavourites() = 0;
    // How many local changes wait to be sent.
    virtual int waitingCount() = 0;
};
