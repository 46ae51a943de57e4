// ConfigureManager: the in-memory configuration that is not a plain settings key — the user's
// secret keywords with the pattern built from them, and `ignoreHash`, the one clipboard change
// the capture must skip because the system made it itself.
//
// `ignoreHash` is read and written from several threads; it is only touched under m_mutex.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <mutex>

class ConfigureManager : public QObject {
    Q_OBJECT
public:
    ConfigureManager();

    static const QStringList& defaultKeywords();

    QStringList userKeywords() const;
    void setUserKeywords(const QStringList& keywords); // memory only; see saveUserKeywords
    void saveUserKeywords(); // writes "user_key_words", rebuilds the pattern
    QString secretPattern() const;

    QString ignoreHash() const;
    void setIgnoreHash(const QString& hash);

private:
    void buildPattern();

    QStringList m_userKeywords;
    QString m_secretPattern;
    mutable std::mutex m_mutex; // guards m_ignoreHash
    QString m_ignoreHash;
};
