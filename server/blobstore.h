// BlobStore: the uploaded content files, addressed by (account, file id). LocalBlobStore keeps
// them under <data>/blobs/<account>/<file id>; an S3-compatible store can implement the same
// calls. Rule: put() is atomic (write to a temporary name, then rename), so a reader or a
// crash never sees half a file.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QIODevice;

namespace server {

class BlobStore {
public:
    virtual ~BlobStore() = default;
    virtual bool put(qint64 account, qint64 fileId, const QByteArray& data) = 0;
    // An open reader, or null when there is no such blob.
    virtual std::unique_ptr<QIODevice> open(qint64 account, qint64 fileId) = 0;
    virtual bool exists(qint64 account, qint64 fileId) = 0;
    virtual void remove(qint64 account, qint64 fileId) = 0;
    virtual void removeAll(qint64 account) = 0;
    // Bytes stored for the account (for its quota).
    virtual qint64 usage(qint64 account) = 0;
};

class LocalBlobStore : public BlobStore {
public:
    explicit LocalBlobStore(const QString& root);
    bool put(qint64 account, qint64 fileId, const QByteArray& data) override;
    std::unique_ptr<QIODevice> open(qint64 account, qint64 fileId) override;
    bool exists(qint64 account, qint64 fileId) override;
    void remove(qint64 account, qint64 fileId) override;
    void removeAll(qint64 account) override;
    qint64 usage(qint64 account) override;

private:
    QString path(qint64 account, qint64 fileId) const;
    QString root_;
};

} // namespace server
