// The content-file transfer requests: the upload token ("get_upload_token/"), the signed
// upload form posted to the host the token names, and the download ("download_file/").
//
// Rules a maintainer must not break:
//  - the upload verifies the host's TLS certificate like every other request (net::tls);
//  - only the encrypted form of an "enc" item's file is ever sent, never a secret item's file,
//    and a downloaded body reaches files/ only through syncapply::restoreDownload.
#pragma once

#include "net/baserequest.h"
#include "store/history.h"

#include <QPointer>

class QNetworkAccessManager;

class CGetUploadTokenRequest : public CBaseRequest {
    Q_OBJECT
public:
    CGetUploadTokenRequest(
        const History& item, const QString& fileHash, const QString& fileId, QObject* parent = nullptr);
    History history() const { return m_history; }

protected:
    void buildUrl() override;
    QVariant parseReply(const QByteArray& body) override;

private:
    History m_history;
    QString m_fileHash;
    QString m_fileId;
};

class CRequestUploadFile : public CBaseRequest {
    Q_OBJECT
public:
    CRequestUploadFile(const History& item, const QString& fileHash, const QString& fileId, QObject* parent = nullptr);
    History history() const { return m_history; }

    // Checks the item and begins with the token request; every refusal reports a null result
    // through responseData at once (the receiver may delete this request then).
    void beginUpload();

public slots:
    void requestUploadTokenFinish(CBaseRequest* callrequest, QVariant data);

protected:
    // The service's answer relayed by the upload host: {"code": 0} marks the file ready.
    QVariant parseReply(const QByteArray& body) override;

private:
    void refuse(const char* why);

    History m_history;
    QString m_fileHash;
    QString m_fileId;
};

class CRequestDownloadFile : public CBaseRequest {
    Q_OBJECT
public:
    CRequestDownloadFile(const History& item, const QString& fileHash, int fileId, QObject* parent = nullptr);
    History history() const { return m_history; }

protected:
    void buildUrl() override;
    // Runs the whole restore pipeline; the result is judged by the file on disk.
    QVariant parseReply(const QByteArray& body) override;

private:
    History m_history;
    QString m_fileHash;
    int m_fileId = 0;
};
