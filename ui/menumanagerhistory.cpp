// The history entries at the top of the tray menu: read in full on a rebuild, or updated in place
// for a capture (the copy the user just made goes in at the top, the oldest entry drops out).
// The in-place path must leave the entries exactly as a rebuild would; when that is not certain
// it rebuilds.
#include "ui/menumanager.h"

#include "app/logcategories.h"
#include "store/history.h"

#include <QAction>
#include <QMenu>

namespace {

// History::getAllHistory reads this many of the newest rows.
constexpr int kHistoryEntries = 30;

bool isEntry(const QAction* action) { return action->data().metaType() == QMetaType::fromType<History>(); }

QString hashOf(const QAction* entry) { return entry->data().value<History>().file_hash; }

// Takes an entry out of the menu. Later, not at once: the capture may arrive while the user
// hovers the entry or its submenu.
void dropEntry(QMenu* menu, QAction* entry)
{
    if (QMenu* sub = entry->menu()) {
        entry->setMenu(nullptr);
        sub->deleteLater();
    }
    menu->removeAction(entry);
    entry->deleteLater();
}

} // namespace

void MenuManager::fillHistory(const QList<History>& items)
{
    qCDebug(lcUi) << "menu: history items" << items.size();
    int shown = 0;
    for (History item : items) {
        if (QAction* action = ActionFromHistory(item)) {
            action->setData(QVariant::fromValue(item));
            menu->addAction(action);
            ++shown;
        }
    }
    m_hiddenRows = int(items.size()) - shown;
    if (shown == 0) {
        QAction* line = menu->addAction(QString::fromUtf8(kEmptyHistory));
        line->setEnabled(false);
    }
}

QList<QAction*> MenuManager::historyEntries() const
{
    QList<QAction*> entries;
    for (QAction* action : menu->actions()) {
        if (action == m_historyEnd)
            break;
        if (isEntry(action))
            entries.append(action);
    }
    return entries;
}

bool MenuManager::insertCaptured(const History& item)
{
    // Rows the menu skips would change which rows a rebuild shows.
    if (!m_historyEnd || m_hiddenRows > 0 || item.category != QLatin1String("history") || item.file_hash.isEmpty())
        return false;
    // A capture moves the time of every row of its hash: a favourite's place in the favourites
    // submenu changes with it.
    for (QAction* action : favMenu->actions())
        if (isEntry(action) && hashOf(action) == item.file_hash)
            return false;
    const QList<QAction*> entries = historyEntries();
    for (QAction* entry : entries) {
        if (hashOf(entry) == item.file_hash)
            continue;
        // Another device's item dated later (or a clock set back): a rebuild knows the order.
        if (entry->data().value<History>().timeStamp > item.timeStamp)
            return false;
        break;
    }
    History shown = item;
    QAction* action = ActionFromHistory(shown);
    if (!action)
        return false;
    action->setData(QVariant::fromValue(shown));

    int kept = 1;
    bool droppedImage = false;
    for (QAction* entry : entries) {
        if (hashOf(entry) == item.file_hash || kept == kHistoryEntries) {
            droppedImage = droppedImage || entry->data().value<History>().type.startsWith(QLatin1String("image"));
            dropEntry(menu, entry);
        } else {
            ++kept;
        }
    }
    // The line that said the history is empty.
    for (QAction* other : menu->actions()) {
        if (other == m_historyEnd)
            break;
        if (!isEntry(other)) {
            menu->removeAction(other);
            other->deleteLater();
        }
    }
    menu->insertAction(menu->actions().value(0), action);
    if (droppedImage)
        pruneThumbnails();
    return true;
}

void MenuManager::pruneThumbnails()
{
    QHash<QString, QIcon> shown;
    for (const QMenu* from : {static_cast<const QMenu*>(menu), static_cast<const QMenu*>(favMenu)}) {
        for (QAction* action : from->actions()) {
            if (!isEntry(action))
                continue;
            const QString content = action->data().value<History>().content;
            const auto found = m_thumbnails.constFind(content);
            if (found != m_thumbnails.constEnd())
                shown.insert(content, *found);
        }
    }
    m_thumbnails = std::move(shown);
}

void MenuManager::showCaptured(const History& item)
{
    if (insertCaptured(item))
        qCDebug(lcUi) << "menu: capture shown in place" << item.file_hash;
    else
        updateMenu();
    // The capture asks UpdateHub for a rebuild right after this, in the same turn of the event
    // loop; the menu is up to date already. Any later request rebuilds as usual.
    m_captureShown = true;
    QMetaObject::invokeMethod(
        this, [this] { m_captureShown = false; }, Qt::QueuedConnection);
}

void MenuManager::hubUpdateRequested()
{
    if (m_captureShown) {
        m_captureShown = false;
        return;
    }
    emit sigUpdateMenu();
}
