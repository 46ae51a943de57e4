// DBFetcher: owns the connection to clipboard.db and the serial queue "database" on which every
// SQL statement of the client runs, one at a time.
//
// Rules a maintainer must not break:
//  - the connection is opened and used only on the "database" queue's own worker thread (Qt ties
//    a connection to the thread that opened it): run statements through sync()/async(), never
//    on the caller's thread;
//  - code already running inside a block calls the work functions directly; sync() from inside a
//    block runs inline instead of waiting for itself, but nested blocks are not atomic with
//    respect to each other;
//  - the file runs in WAL mode with synchronous=NORMAL: a killed process loses nothing that was
//    committed, a power cut may lose the last moment of commits but never corrupts the file.
#pragma once

#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>

#include "app/dispatch.h"

class DBFetcher : public QObject {
    Q_OBJECT
public:
    // Opens CFileManager::rootDir() + "/clipboard.db" on the default connection, cleans and
    // migrates it; returns when the database is ready. Created once at start-up, before the
    // clipboard watcher.
    explicit DBFetcher(QObject* parent = nullptr);
    // The same on another file and connection name (tools and tests that need a database of
    // their own next to the shared one). Each instance has its own "database" queue.
    DBFetcher(const QString& filePath, const QString& connectionName, QObject* parent = nullptr);
    // Closes and removes the connection on its own thread. The shared instance is never
    // destroyed.
    ~DBFetcher() override;

    // Runs fn on the queue and waits for it.
    void sync(std::function<void()> fn);
    // Submits fn to the queue and returns at once.
    void async(std::function<void()> fn);

    // The connection, for use inside a block only.
    QSqlDatabase database() const { return db; }
    // A query prepared once per connection for `sql` and kept for reuse (inside a block only).
    // Bind every parameter before each exec() and call finish() when done reading.
    QSqlQuery& prepared(const QString& sql);
    // Whether the file could be opened.
    bool isOpen() const { return opened; }
    QString filePath() const { return path; }

private:
    void init();
    // Brings an existing table up to the sixteen columns; see the definition for the order.
    void migrate();

    QSqlDatabase db;
    QHash<QString, QSqlQuery> statements; // prepared(), on the queue's thread only
    dispatch::queue queue;
    QString path;
    QString connection;
    bool opened = false;
};
