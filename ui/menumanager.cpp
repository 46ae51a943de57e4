/*
 * Builds and keeps up to date a popup menu of recent clipboard items, a favourites submenu and
 * fixed account, plugin, settings and quit entries. updateMenu rebuilds everything from
 * History::menuLists whenever sigUpdateMenu or the update hub asks for it. Each item entry first
 * gets an empty placeholder submenu, and its real submenu of actions is built on the first hover.
 * Handlers read the item's map from the QAction that fired, act on the clipboard, the local store
 * or the sync service, and then emit sigUpdateMenu to rebuild. Icons and image thumbnails are
 * cached, and the previous build's thumbnails are kept only while the next build runs.
 */
#include "ui/menumanager.h"

#include <algorithm>
#include <utility>

#include "app/logcategories.h"
#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/boardwatcher.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/history.h"
#include "store/historyremoval.h"
#include "ui/menuplugins.h"
#include "ui/pastekeys.h"
#include "ui/syncentrypoints.h"
#include "ui/uiresources.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QStandardPaths>
#include <QTimer>

namespace {

const QString kHistory = QStringLiteral("history");
const QString kFavourite = QStringLiteral("favourite");
constexpr double kSyncSizeLimit = 5767168; // 5.5 MiB: larger items never leave this machine
// Delay between putting an item on the clipboard and sending the paste keys in schedulePaste.
constexpr int kPasteDelayMs = 150;

// A function-local static, so setQuitHandler can replace it and quit can test it. While it is
// empty, quit falls back to QCoreApplication::quit.
std::function<void()>& quitHandler()
{
    static std::function<void()> handler;
    return handler;
}

// Can be empty; MenuFromHistory then offers no save-to-desktop entries.
QString desktopPath() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

// A disabled line that says a list is empty.
void addEmptyLine(QMenu* menu, const QString& text)
{
    QAction* line = menu->addAction(text);
    line->setEnabled(false);
}

// Says, without blocking the menu, why a save to the desktop did not happen.
void tellSaveFailed(const QString& text, const QString& informative)
{
    qCWarning(lcUi).noquote() << "menu:" << text << informative;
    // Created on the heap and shown without blocking; WA_DeleteOnClose frees it once the user
    // closes it.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("保存到桌面"), text, QMessageBox::Ok);
    box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// Copies a stored content file to the desktop; says so when the desktop folder is missing or
// the copy fails (a file of that name already there).
void copyToDesktop(const QString& source, const QString& name)
{
    const QString desktop = desktopPath();
    if (!QFileInfo(desktop).isDir()) {
        tellSaveFailed(QStringLiteral("桌面文件夹不存在，没有保存。"), QStringLiteral("桌面文件夹：%1").arg(desktop));
        return;
    }
    const QString target = desktop + QLatin1Char('/') + name;
    // QFile::copy does not overwrite an existing target, so saving the same name a second time
    // reports a failure.
    if (!QFile::copy(source, target))
        tellSaveFailed(
            QStringLiteral("没有保存到桌面。"), QStringLiteral("桌面上已有同名文件，或无法写入：%1").arg(target));
}

// Reads the whole stored content by hash and decodes it as UTF-8; the content field on History is
// only used for the menu labels.
QString fullText(const History& item) { return QString::fromUtf8(CFileManager::loadContent(item.file_hash)); }

// The item a handler acts on: the action's map form, re-read from its row when it still exists.
bool reloadItem(const QVariantMap& map, History& item)
{
    // Returns false when the row no longer exists. Otherwise fetch replaces the values that came
    // from the map with the stored row.
    item = History::fromMap(map);
    if (!item.exist())
        return false;
    item.fetch();
    return true;
}

// The path of the stored content of the item in `map` (reloaded into `item`); empty when the
// item or its file is gone.
QString storedFile(const QVariantMap& map, History& item)
{
    if (!reloadItem(map, item))
        return {};
    // The directory and the hash are joined without adding a separator between them.
    const QString source = CFileManager::filesDir() + item.file_hash;
    return QFile::exists(source) ? source : QString();
}

} // namespace

// Both menus are created without a parent. The first updateMenu is a direct call made before any
// signal is connected.
MenuManager::MenuManager()
{
    uiresources::ensure();
    menu = new QMenu;
    favMenu = new QMenu;
    favMenu->setTitle(QStringLiteral("收藏"));
    pulling = false;
    syncingFav = false;
    updateMenu();
    connect(this, &MenuManager::sigUpdateMenu, this, &MenuManager::updateMenu);
    connect(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested, this, &MenuManager::hubUpdateRequested);
    // Start-up creates the watcher first; without one (some tests) every change rebuilds.
    if (Singleton<boardWatcher>::exists())
        connect(Singleton<boardWatcher>::shared(), &boardWatcher::itemCaptured, this, &MenuManager::showCaptured);
    // Both menus report hovers, so entries in the main menu and in the favourites submenu get
    // their real submenus the same way.
    connect(menu, &QMenu::hovered, this, &MenuManager::hovered);
    connect(favMenu, &QMenu::hovered, this, &MenuManager::hovered);
}

void MenuManager::setQuitHandler(std::function<void()> handler) { quitHandler() = std::move(handler); }

// Detaches every entry's submenu before the caller clears the menu. favMenu and menu are skipped
// because favMenu hangs from an action of menu and must survive rebuilds. Empty, hidden
// placeholders are collected for reuse.
void MenuManager::discardSubmenus(QMenu* from)
{
    for (QAction* action : from->actions()) {
        QMenu* sub = action->menu();
        if (sub && sub != favMenu && sub != menu) {
            action->setMenu(nullptr);
            // A placeholder never hovered serves the next rebuild's entries; a built submenu may
            // still be running its action and goes later.
            if (sub->isEmpty() && !sub->isVisible())
                m_placeholders.append(sub);
            else
                sub->deleteLater();
        }
    }
}

// One QIcon per resource path, created on first use and kept for the manager's lifetime.
const QIcon& MenuManager::icon(const QString& resource)
{
    auto found = m_icons.constFind(resource);
    if (found == m_icons.constEnd())
        found = m_icons.insert(resource, QIcon(resource));
    return *found;
}

// Looks first in this build's cache, then takes the entry from the previous build's cache, and
// only decodes the base64 image when neither has it. The entry is then stored for this build.
QIcon MenuManager::thumbnailIcon(const QString& content)
{
    auto found = m_thumbnails.constFind(content);
    if (found != m_thumbnails.constEnd())
        return *found;
    QIcon icon = m_thumbnailsBefore.take(content);
    if (icon.isNull())
        icon = QIcon(QPixmap::fromImage(clipUtils::imageFromBase64(content)));
    m_thumbnails.insert(content, icon);
    return icon;
}

// Reuses a collected placeholder and skips null entries; when none is left, it makes a new empty
// menu parented to menu.
QMenu* MenuManager::takePlaceholder()
{
    while (!m_placeholders.isEmpty()) {
        if (QMenu* spare = m_placeholders.takeLast())
            return spare;
    }
    return new QMenu(menu);
}

// The order matters: thumbnails are set aside, submenus are detached before clear so placeholders
// survive, history is filled, and then the fixed entries follow the m_historyEnd separator.
void MenuManager::updateMenu()
{
    // The thumbnails of the menu being replaced serve the rebuild; the rest go at its end.
    m_thumbnailsBefore = std::exchange(m_thumbnails, {});
    discardSubmenus(menu);
    discardSubmenus(favMenu);
    menu->clear();
    // Reset because clear deleted the separator it pointed at.
    m_historyEnd = nullptr;
    QList<History> history, favourites;
    History::menuLists(&history, &favourites);
    fillHistory(history);

    // Decides both which account action is shown and whether the encryption entry can appear.
    const bool signedIn = SyncEntryPoints::syncAvailable();
    auto* quitAction = new QAction(QStringLiteral("退出"), menu);
    connect(quitAction, &QAction::triggered, this, &MenuManager::quit);
    QAction* accountAction = nullptr;
    if (signedIn) {
        accountAction = new QAction(QStringLiteral("同步剪贴板"), menu);
        connect(accountAction, &QAction::triggered, this, &MenuManager::pull);
    } else {
        accountAction = new QAction(QStringLiteral("登录/注册"), menu);
        connect(accountAction, &QAction::triggered, this, &MenuManager::login);
    }
    QAction* settingAction = nullptr;
    if (clipUtils::hasNewVersion())
        settingAction = new QAction(icon(QStringLiteral(":/new")), QStringLiteral("设置 (有新版本!)"), menu);
    else
        settingAction = new QAction(QStringLiteral("设置"), menu);
    connect(settingAction, &QAction::triggered, this, &MenuManager::setting);
    auto* pluginAction = new QAction(icon(QStringLiteral(":/plugin")), QStringLiteral("插件"), menu);
    connect(pluginAction, &QAction::triggered, this, &MenuManager::openPlugin);

    // Kept as the boundary between the history entries and the fixed part of the menu.
    m_historyEnd = menu->addSeparator();
    rebuildFavMenu(favourites);
    menu->addMenu(favMenu);
    menu->addSeparator();
    if (clipUtils::menuCleanup()) {
        auto* cleanupAction = new QAction(QStringLiteral("清空剪贴板"), menu);
        connect(cleanupAction, &QAction::triggered, this, &MenuManager::cleanup);
        menu->addAction(cleanupAction);
        menu->addSeparator();
    }
    menu->addAction(accountAction);
    menu->addAction(pluginAction);
    menu->addAction(settingAction);
    if (signedIn && !SyncEntryPoints::current()->encryptionActive()) {
        auto* zeroAction = new QAction(icon(QStringLiteral(":/alert")), QStringLiteral("激活端对端加密"), menu);
        connect(zeroAction, &QAction::triggered, this, &MenuManager::activeZero);
        menu->addAction(zeroAction);
    }
    menu->addAction(quitAction);
    // Drops the previous build's thumbnails that were not reused by this build.
    m_thumbnailsBefore.clear();
}

// Each favourite action carries its History as data, so hovered can later build its submenu. Items
// of a type ActionFromHistory does not handle are left out.
void MenuManager::rebuildFavMenu(const QList<History>& items)
{
    favMenu->clear();
    // Taken by value because ActionFromHistory needs a non-const reference.
    for (History item : items) {
        if (QAction* action = ActionFromHistory(item)) {
            action->setData(QVariant::fromValue(item));
            action->setParent(favMenu);
            favMenu->addAction(action);
        }
    }
    // WORKAROUND: never an empty submenu. Qt maps an empty QMenu at 0x0 and keeps it as the
    // invisible active popup; that QMenu is then never mapped again, even once it has entries.
    if (favMenu->isEmpty())
        addEmptyLine(favMenu, QString::fromUtf8(kEmptyFavourites));
    // The sync entry is added after the empty line, so it is offered even when there are no
    // favourites.
    if (SyncEntryPoints::syncAvailable()) {
        favMenu->addSeparator();
        auto* syncAction = new QAction(QStringLiteral("同步收藏"), favMenu);
        connect(syncAction, &QAction::triggered, this, &MenuManager::syncFav);
        favMenu->addAction(syncAction);
    }
}

// Picks the icon and label by type prefix and returns nullptr for any other type. Text is
// simplified and shortened: a label of 17 or more characters keeps its first 17 characters plus "
// ...", while one of 16 stays whole.
QAction* MenuManager::ActionFromHistory(History& history)
{
    QAction* action = nullptr;
    if (history.type.startsWith(QStringLiteral("image"))) {
        // Compared in bytes, e.g. a file_size of 6000000 exceeds 5767168 and gets the not-synced
        // label.
        const QString label
            = history.file_size > kSyncSizeLimit ? QStringLiteral("<图片>(大于5M,无法同步)") : QStringLiteral("<图片>");
        action = new QAction(thumbnailIcon(history.content), label, menu);
    } else if (history.type.startsWith(QStringLiteral("text"))) {
        QString label = history.content.simplified();
        if (label.size() > 16)
            label = label.left(17) + QStringLiteral(" ...");
        // The secret prefix is added after shortening, so it is not counted in the 17 characters.
        if (history.secert)
            label.prepend(QStringLiteral("[*机密*] "));
        action = new QAction(label, menu);
    } else if (history.type.startsWith(QStringLiteral("file"))) {
        action = new QAction(icon(QStringLiteral(":/file_icon")), QStringLiteral("[文件]") + history.file_name, menu);
    } else {
        return nullptr;
    }
    // Every entry shows a submenu arrow; the real submenu is built on the first hover.
    action->setMenu(takePlaceholder());
    return action;
}

// Builds a real submenu only once per entry. It does nothing for actions without a submenu, for
// favMenu, for a submenu that is already filled, and for data that does not convert to History.
void MenuManager::hovered(QAction* action)
{
    if (!action)
        return;
    QMenu* placeholder = action->menu();
    if (!placeholder || placeholder == favMenu || !placeholder->isEmpty())
        return;
    const QVariant data = action->data();
    if (data.isNull() || !data.canConvert<History>())
        return;
    History history = data.value<History>();
    // An item without actions loses its arrow rather than pop up an empty submenu (see the
    // favourites submenu for what an empty one does).
    action->setMenu(MenuFromHistory(history));
    // MenuFromHistory can return nullptr, in which case the entry is left with no submenu.
    placeholder->deleteLater();
}

// Returns nullptr for an empty item or an unknown type. Most actions carry the item's map; plugin
// actions carry a map with his_map and plugin keys; the unlock action carries only the file hash.
QMenu* MenuManager::MenuFromHistory(History& history)
{
    const bool isText = history.type.startsWith(QStringLiteral("text"));
    const bool isImage = history.type.startsWith(QStringLiteral("image"));
    const bool isFile = history.type.startsWith(QStringLiteral("file"));
    if (history.isEmpty() || !(isText || isImage || isFile))
        return nullptr;

    auto* sub = new QMenu(menu);
    const QVariantMap map = history.toMap();
    // A generic lambda, so any MenuManager slot pointer can be passed as slot.
    auto add = [&](const QString& label, auto slot) {
        auto* action = sub->addAction(label);
        action->setData(map);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };

    if (isText || isImage) {
        add(QStringLiteral("复制并粘贴"), &MenuManager::item_clicked);
        sub->addSeparator();
    }
    if (isText) {
        add(QStringLiteral("由此批量粘贴"), &MenuManager::batch_clicked);
        sub->addSeparator();
        for (const menuplugins::PluginEntry& plugin : menuplugins::installedPlugins()) {
            auto* action = sub->addAction(icon(QStringLiteral(":/plugin_menu")), plugin.name);
            action->setData(QVariantMap{{QStringLiteral("his_map"), map}, {QStringLiteral("plugin"), plugin.value}});
            connect(action, &QAction::triggered, this, &MenuManager::plugin_clicked);
        }
    }
    // The lock icon on the submenu marks secret items.
    if (history.secert) {
        auto* unlock = sub->addAction(icon(QStringLiteral(":/unlock")), QStringLiteral("解除机密并同步"));
        unlock->setData(history.file_hash);
        connect(unlock, &QAction::triggered, this, &MenuManager::unlockSecertClick);
        sub->setIcon(icon(QStringLiteral(":/lock")));
    }
    const bool desktopKnown = !desktopPath().isEmpty();
    if (isImage && desktopKnown)
        add(QStringLiteral("保存到桌面"), &MenuManager::saveImageClicked);
    if (isFile && desktopKnown)
        add(QStringLiteral("保存到桌面"), &MenuManager::saveFileClicked);
    sub->addSeparator();

    // favourite above 0 means the item is a favourite now; 0 or a negative value (unfavourited)
    // offers adding it.
    auto* favourite = sub->addAction(history.favourite > 0 ? QStringLiteral("取消收藏") : QStringLiteral("收藏"));
    favourite->setData(map);
    // The action is captured instead of using sender(), because toggleFavourite reads that
    // action's data.
    connect(favourite, &QAction::triggered, this, [this, favourite] { toggleFavourite(favourite); });
    sub->addSeparator();
    add(QStringLiteral("删除"), &MenuManager::delete_clicked);
    return sub;
}

// Returns an empty map when the slot was not triggered by a QAction.
QVariantMap MenuManager::senderData() const
{
    auto* action = qobject_cast<QAction*>(sender());
    return action ? action->data().toMap() : QVariantMap{};
}

// The pastKey setting is read when the timer fires: an empty value sends pasteCV, anything else
// sends pasteV.
void MenuManager::schedulePaste()
{
    QTimer::singleShot(kPasteDelayMs, this, [this] {
        if (clipUtils::text(QStringLiteral("pastKey")).isEmpty())
            pasteCV();
        else
            pasteV();
    });
}

void MenuManager::pasteV() { pastekeys::pasteV(); }

void MenuManager::pasteCV() { pastekeys::pasteCV(); }

// Uses the map stored in the action as it is, without reloading the row.
void MenuManager::item_clicked()
{
    const History item = History::fromMap(senderData());
    clipUtils::setClipboardItem(item);
    schedulePaste();
}

// Joins the full content of every row returned for the item's timestamp and puts the result on the
// clipboard. A newline is added between rows unless the text already ends with one, e.g. "a",
// "b\n", "c" gives "a\nb\nc".
void MenuManager::batch_clicked()
{
    History item = History::fromMap(senderData());
    // The item came from the favourites category. Its history row is fetched, or saved anew, and
    // keeps the favourite value.
    if (item.category != kHistory) {
        // Chosen in the favourites submenu: the run starts at the item's history row, which is
        // recreated when it has been trimmed away meanwhile.
        History copy = item;
        copy.category = kHistory;
        if (copy.exist()) {
            copy.fetch();
            copy.favourite = item.favourite;
        }
        copy.save();
    }

    QString text;
    for (const History& row : History::getHistoriesGreatThan(static_cast<qint64>(item.timeStamp))) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
        text += fullText(row);
    }
    clipUtils::setClipboardText(text);
    schedulePaste();
}

// Runs the plugin only on a text item that still exists, and puts the plugin's result on the
// clipboard as plain text.
void MenuManager::plugin_clicked()
{
    const QVariantMap data = senderData();
    History item;
    if (!reloadItem(data.value(QStringLiteral("his_map")).toMap(), item))
        return;
    if (!item.type.startsWith(QStringLiteral("text")))
        return;
    const QString text = fullText(item);
    const QString result = menuplugins::runPlugin(data.value(QStringLiteral("plugin")), text);
    clipUtils::setClipboardPlainText(result);
    schedulePaste();
}

void MenuManager::toggleFavourite(QAction* action)
{
    History item = History::fromMap(action->data().toMap());
    if (item.exist())
        item.fetch();
    // The value is a time in seconds and the larger absolute value wins everywhere: a toggle is
    // always later than the state it replaces, also within the same second, or the other
    // devices (and the service) would keep the older state.
    const qint64 now = std::max(qint64(clipUtils::currentTimestamp()), qAbs(item.favourite) + 1);

    // Offline: adding saves a row in the favourite category and gives every row with this hash the
    // new value. Removing deletes that row and stores the negated value.
    if (!SyncEntryPoints::syncAvailable()) {
        if (item.favourite < 1) {
            item.category = kFavourite;
            item.save();
            History::setAllFavourite(now, item.file_hash);
        } else {
            History::deleteHistoryInCategory(item.file_hash, kFavourite);
            History::setAllFavourite(-now, item.file_hash);
        }
        emit sigUpdateMenu();
        return;
    }

    // Synced: adding saves the favourite row locally before sending, then restores category so the
    // item sent keeps its own category. Removing only negates the value here. The menu is rebuilt
    // when sendFavourite calls back.
    if (item.favourite < 1) {
        item.favourite = now;
        const QString category = item.category;
        item.category = kFavourite;
        item.save();
        item.increase_change_count();
        item.category = category;
    } else {
        item.favourite = -now;
    }
    SyncEntryPoints::current()->sendFavourite(item, [this] { emit sigUpdateMenu(); });
}

// When synced, an item that no longer exists is ignored, and one known to the service (history_id
// above 0) is removed locally only after the service deletes it. Every other case removes it
// locally at once.
void MenuManager::delete_clicked()
{
    History item = History::fromMap(senderData());
    if (SyncEntryPoints::syncAvailable()) {
        if (!item.exist())
            return;
        item.fetch();
        if (item.history_id > 0) {
            // The service knows the item: it goes locally once the service has deleted it.
            SyncEntryPoints::current()->deleteRemote(item, [this, item](bool deleted, bool parsed) {
                if (deleted) {
                    historyremoval::removeWithFiles(item.file_hash, item.key_hash);
                    emit sigUpdateMenu();
                }
                // Either flag emits a rebuild, so one response can trigger two.
                if (parsed)
                    emit sigUpdateMenu();
            });
            return;
        }
    }
    historyremoval::removeWithFiles(item.file_hash, item.key_hash);
    emit sigUpdateMenu();
}

// The desktop copy is named by the hash plus the format that imageFormatOf reports for the stored
// file.
void MenuManager::saveImageClicked()
{
    History item;
    const QString source = storedFile(senderData(), item);
    if (source.isEmpty())
        return;
    copyToDesktop(source, item.file_hash + QLatin1Char('.') + clipUtils::imageFormatOf(source));
}

void MenuManager::saveFileClicked()
{
    History item;
    const QString source = storedFile(senderData(), item);
    if (source.isEmpty())
        return;
    // The stored name is the file's own name; a name that would leave the desktop folder is
    // reduced to its last part.
    const QString name = QFileInfo(item.file_name).fileName();
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) {
        qCWarning(lcUi) << "menu: file item without a usable name, not saved:" << item.file_hash;
        return;
    }
    copyToDesktop(source, name);
}

// The action's data is the file hash. After unlocking, the menu is rebuilt and the hub is asked to
// push history.
void MenuManager::unlockSecertClick()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    History::unlockSecert(action->data().toString());
    emit sigUpdateMenu();
    emit Singleton<UpdateHub>::shared()->historyPushRequested();
}

void MenuManager::pull()
{
    // The pulling flag blocks overlapping pulls and is cleared in the callback whatever the
    // outcome; the menu is rebuilt only on success.
    if (!SyncEntryPoints::syncAvailable() || pulling)
        return;
    pulling = true;
    SyncEntryPoints::current()->pullHistory([this](bool ok) {
        if (ok)
            emit sigUpdateMenu();
        pulling = false;
    });
}

void MenuManager::syncFav()
{
    if (!SyncEntryPoints::syncAvailable() || syncingFav)
        return;
    syncingFav = true;
    // Guarded like pull; the result is ignored and no rebuild is emitted here.
    SyncEntryPoints::current()->fetchFavourites([this](bool) { syncingFav = false; });
}

// Clears like the settings tab does, but without a confirmation or a count. When synced, local
// rows go only after the service reports success.
void MenuManager::cleanup()
{
    if (SyncEntryPoints::syncAvailable()) {
        SyncEntryPoints::current()->clearRemote([this](bool ok, qint64) {
            if (!ok)
                return;
            historyremoval::clearLocal();
            emit sigUpdateMenu();
        });
        return;
    }
    historyremoval::clearLocal();
    emit sigUpdateMenu();
}

// Settings pages are requested by number: 1 here and in activeZero, 3 when a new version exists, 0
// otherwise.
void MenuManager::login() { emit settingsRequested(1); }

void MenuManager::setting() { emit settingsRequested(clipUtils::hasNewVersion() ? 3 : 0); }

void MenuManager::openPlugin() { emit pluginWindowRequested(); }

void MenuManager::activeZero()
{
    emit settingsRequested(1);
    if (SyncEntryPoints* entryPoints = SyncEntryPoints::current())
        entryPoints->showEncryptWindow();
}

// Detaches the submenus and clears the menu before handing over to the quit handler.
void MenuManager::quit()
{
    discardSubmenus(menu);
    discardSubmenus(favMenu);
    menu->clear();
    if (quitHandler())
        quitHandler()();
    else
        QCoreApplication::quit();
}
