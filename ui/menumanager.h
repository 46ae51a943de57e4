// MenuManager: the tray icon's context menu — the 30 newest history items, the favourites
// submenu and the program's commands — and every action offered on an item (copy and paste,
// batch paste, plug-ins, unlock, save to desktop, favourite, delete).
//
// Rules a maintainer must not break:
//  - GUI thread only. Anything that changed the history emits `sigUpdateMenu` (or UpdateHub's
//    menuUpdateRequested) from any thread; the menu is rebuilt completely on the GUI thread.
//    The one exception is a capture (boardWatcher::itemCaptured): its item goes in at the top
//    without a rebuild, and must leave the menu exactly as a rebuild would; whenever that is
//    not certain (a favourite copied again, a row the menu does not show, an older time) the
//    menu is rebuilt instead.
//  - No submenu is ever popped up empty: Qt maps an empty QMenu at 0x0, keeps it as the active
//    popup (it takes the pointer and keyboard, invisibly) and never maps that QMenu again.
//  - Actions carry values, never pointers into the store: the entry holds the `History` value,
//    the item actions its map form, which every handler turns back into a record and re-reads.
//  - An item submenu is built lazily on hover, once per rebuild; a rebuild may run while one
//    of those submenus is still executing its action, so they are deleted later, never at once.
//    The empty placeholders of entries never hovered are kept for the next rebuild's entries
//    (a QMenu costs far more to create than an action).
#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>

class History;
class QAction;
class QMenu;

class MenuManager : public QObject {
    Q_OBJECT
public:
    // The disabled lines of an empty history and an empty favourites submenu.
    static constexpr const char* kEmptyHistory = "（暂无历史记录）";
    static constexpr const char* kEmptyFavourites = "（暂无收藏）";

    MenuManager();

    QMenu* menu = nullptr; // the tray context menu (no parent; lives for the whole run)
    QMenu* favMenu = nullptr; // "收藏", rebuilt with the menu
    bool pulling = false; // a pull is in flight
    bool syncingFav = false; // a favourites fetch is in flight

    // The entry of an item (label, icon, an empty submenu), or nullptr for a type not shown.
    Q_INVOKABLE QAction* ActionFromHistory(History& history);
    // The item's action submenu, or nullptr for an empty item or a type without actions.
    QMenu* MenuFromHistory(History& history);

    // The paste key strokes into whatever window has the focus: Shift+Ctrl+V / Shift+Insert.
    Q_INVOKABLE void pasteV();
    Q_INVOKABLE void pasteCV();

    // What "退出" finally calls after clearing the menu. Start-up registers the process's quit
    // (notification channel, capture thread, event loop, exit code 0); without one the event
    // loop is asked to quit.
    static void setQuitHandler(std::function<void()> handler);

    // A capture stored `item` (new, or a known item copied again): shown at the top, the entry
    // beyond the 30 dropped, an earlier entry of the same item removed. Rebuilds the menu when
    // the result could differ from a rebuild.
    void showCaptured(const History& item);

signals:
    void sigUpdateMenu();
    // The menu asks for the other windows; the start-up code connects these (the menu never
    // reaches into a window itself). `tab`: 0 general, 1 account, 3 about.
    void settingsRequested(int tab);
    void pluginWindowRequested();

public slots:
    void login();
    void setting();
    void updateMenu();
    void openPlugin();
    void syncFav();
    void hovered(QAction* action);
    void activeZero();
    void item_clicked();
    void batch_clicked();
    void plugin_clicked();
    void pull();
    void delete_clicked();
    void quit();
    void cleanup();
    void saveImageClicked();
    void saveFileClicked();
    void unlockSecertClick();

private:
    // The history entries at the top of `menu`, from the database (a rebuild).
    void fillHistory(const QList<History>& items);
    // The history entries at the top of `menu`, newest first.
    QList<QAction*> historyEntries() const;
    bool insertCaptured(const History& item);
    // UpdateHub asked for a rebuild: skipped once when it only announces the capture just shown.
    void hubUpdateRequested();
    void rebuildFavMenu(const QList<History>& items);
    // Takes the entries' submenus off `from`: placeholders are kept for reuse, built ones go.
    void discardSubmenus(QMenu* from);
    // The icon of a resource, loaded on first use and kept: making a QIcon from a file name
    // looks up an icon engine each time, a large part of a rebuild.
    const QIcon& icon(const QString& resource);
    // The icon of an image entry from its thumbnail (the item's content), decoded once while
    // an entry shows it.
    QIcon thumbnailIcon(const QString& content);
    // Keeps only the thumbnails of the entries the menu shows.
    void pruneThumbnails();
    // An empty submenu for an entry's arrow: a kept one, or a new one.
    QMenu* takePlaceholder();
    void toggleFavourite(QAction* action);
    // 150 ms after a clipboard write: the paste key stroke chosen by "pastKey" at that moment.
    void schedulePaste();
    QVariantMap senderData() const;

    QAction* m_historyEnd = nullptr; // the separator below the history entries
    QHash<QString, QIcon> m_icons; // icon()
    QHash<QString, QIcon> m_thumbnails; // thumbnailIcon(), by content: those of the entries shown
    QHash<QString, QIcon> m_thumbnailsBefore; // during a rebuild: those of the menu it replaces
    QList<QPointer<QMenu>> m_placeholders; // empty entry submenus off their entries, children of `menu`
    int m_hiddenRows = 0; // rows of the last history read that have no entry (a type not shown)
    bool m_captureShown = false; // a capture was shown in place; its own rebuild request is due
};
