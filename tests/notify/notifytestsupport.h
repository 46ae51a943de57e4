// Shared pieces of the notification-channel tests: a recording stand-in for the service client,
// a capture of the log lines, and a test-home guard.
#pragma once

#include "notify/channelservices.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace notifytest {

// Refuses to run outside the private HOME that CTest gives every test program.
void requireTestHome();

// Records what the channel asked for; fetchItem answers with `itemReply` (empty: a failure).
class FakeServices : public ChannelServices {
public:
    void fetchItem(const QString& fileHash, std::function<void(const QVariantMap&)> done) override;
    void pushNext() override { ++pushes; }
    void pull(std::function<void(bool)> done) override;
    void syncFavourites() override { ++favouriteSyncs; }
    int waitingCount() override { return waiting; }

    QStringList fetched;
    QVariantMap itemReply;
    int pushes = 0;
    int pulls = 0;
    int favouriteSyncs = 0;
    int waiting = 0;
};

// Collects every warning/info line of the process while it lives (the previous handler is
// restored at the end).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();

private:
    QtMessageHandler m_previous;
};

} // namespace notifytest
