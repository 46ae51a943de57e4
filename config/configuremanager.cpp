/*
 * Keeps the user's secret keywords, read from the "user_key_words" setting at construction, and
 * one pattern that joins them with the fixed defaults. Only the constructor and saveUserKeywords
 * rebuild the pattern, so setUserKeywords alone leaves it unchanged. Only the ignore hash is read
 * and written under the mutex.
 */
#include "config/configuremanager.h"

#include "config/cliputils.h"

ConfigureManager::ConfigureManager()
{
    m_userKeywords.append(clipUtils::value(QStringLiteral("user_key_words")).toStringList());
    buildPattern();
}

const QStringList& ConfigureManager::defaultKeywords()
{
    static const QStringList keywords
        = {QStringLiteral("码"), QStringLiteral("名"), QStringLiteral("卡"), QStringLiteral("账"), QStringLiteral("号"),
            QStringLiteral("password"), QStringLiteral("account"), QStringLiteral("username")};
    return keywords;
}

QStringList ConfigureManager::userKeywords() const { return m_userKeywords; }

void ConfigureManager::setUserKeywords(const QStringList& keywords) { m_userKeywords = keywords; }

void ConfigureManager::saveUserKeywords()
{
    clipUtils::setValue(QStringLiteral("user_key_words"), m_userKeywords);
    buildPattern();
}

QString ConfigureManager::secretPattern() const { return m_secretPattern; }

QString ConfigureManager::ignoreHash() const
{
    std::lock_guard lock(m_mutex);
    return m_ignoreHash;
}

void ConfigureManager::setIgnoreHash(const QString& hash)
{
    std::lock_guard lock(m_mutex);
    m_ignoreHash = hash;
}

void ConfigureManager::buildPattern()
{
    // User keywords come first, then the defaults; e.g. user ["pin"] gives "pin|码|名|…|username",
    // and an empty user list gives only the defaults.
    QStringList all = m_userKeywords;
    all.append(defaultKeywords());
    m_secretPattern = all.join(QLatin1Char('|'));
}
