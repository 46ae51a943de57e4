// The tray menu built from a real clipboard.db: entry labels, the order of the commands in each
// sign-in state, the lazily built item submenus and the item actions (paste, batch paste,
// plug-in, unlock, favourite, delete, clear, quit), with the recording key injector standing in
// for the desktop.
#include "uitestsupport.h"

#include "app/updatehub.h"
#include "platform/dummy/dummyplatform.h"
#include "plugins/pluginmanager.h"
#include "ui/menumanager.h"
#include "ui/syncentrypoints.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace uitest;

namespace {

// A service client that records what the menu asks and answers when the test says so.
class FakeEntryPoints : public SyncEntryPoints {
public:
    // Counts the pull requests. pendingPull keeps the last callback, so the test decides when a
    // pull ends and whether it succeeds.
    int pulls = 0;
    int favouriteFetches = 0;
    // The items handed to sendFavourite and deleteRemote, in call order.
    QList<History> favouritesSent;
    QList<History> remoteDeletes;
    std::function<void(bool)> pendingPull;
    // The last delete's callback, answered by the test. Success is the first argument, as
    // deleteSignedInWaitsForTheService uses it.
    std::function<void(bool, bool)> pendingDelete;
    // Returned by encryptionActive(). Setting it hides the encryption activation command after the
    // next rebuild.
    bool active = false;

    void pullHistory(std::function<void(bool)> finished) override
    {
        ++pulls;
        pendingPull = std::move(finished);
    }
    void fetchFavourites(std::function<void(bool)> finished) override
    {
        ++favouriteFetches;
        // Answers at once with success, unlike pullHistory and deleteRemote, which wait for the
        // test.
        finished(true);
    }
    void sendFavourite(const History& item, std::function<void()> finished) override
    {
        favouritesSent << item;
        // Finishes synchronously, so the favourite state can be checked right after the trigger.
        finished();
    }
    void deleteRemote(const History& item, std::function<void(bool, bool)> finished) override
    {
        remoteDeletes << item;
        pendingDelete = std::move(finished);
    }
    // The remote clear answers at once with success and a count of 0.
    void clearRemote(std::function<void(bool, qint64)> finished) override { finished(true, 0); }
    bool encryptionActive() override { return active; }
    void showEncryptWindow() override { }
    void requestAccount(AccountRequest, const QString&, const QString&) override { }
    void fetchInit(std::function<void(bool, const QVariantMap&)>) override { }
    void checkUpdate(std::function<void(bool, const QVariantMap&)>) override { }
    bool channelRunning() override { return false; }
};

// "Shift+ Insert+ Insert- Shift-": each recorded key event, + pressed, - released.
QString keyTrace(const QList<platform::DummyKeyInjector::KeyEvent>& events)
{
    QStringList out;
    for (const auto& e : events)
        out << QKeySequence(e.key).toString() + (e.pressed ? "+" : "-");
    return out.join(' ');
}

// The commands that end the signed-out menu, in order. The expectations below put the entries and
// the favourites part in front of them.
const QStringList kSignedOutTail
    = {QStringLiteral("登录/注册"), QStringLiteral("插件"), QStringLiteral("设置"), QStringLiteral("退出")};

} // namespace

class TestMenuManager : public QObject {
    Q_OBJECT

private:
    MenuManager* mm = nullptr;
    platform::DummyPlatform* dummy = nullptr;
    FakeEntryPoints fake;

    // Finds an entry by label in the given menu, or in the tray menu, and sends hovered for it so
    // its submenu gets built. Returns null when no entry has that label.
    QAction* entry(const QString& label, QMenu* in = nullptr)
    {
        QAction* action = findAction(in ? in : mm->menu, label);
        if (action)
            mm->hovered(action);
        return action;
    }
    // Null when the label is missing. Otherwise it is the submenu that hovering has just filled.
    QMenu* submenuOf(const QString& label, QMenu* in = nullptr)
    {
        QAction* action = entry(label, in);
        return action ? action->menu() : nullptr;
    }
    // Stores a token and installs the fake client, or no client, then rebuilds so the menu shows
    // that sign-in state.
    void signIn(bool withService)
    {
        clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("token"));
        // The fake is installed by address. As a member it lives as long as the test object, and
        // init resets it in place.
        SyncEntryPoints::install(withService ? &fake : nullptr);
        emit mm->sigUpdateMenu();
    }

private slots:
    void initTestCase()
    {
        dummy = startOnDummyPlatform();
        mm = Singleton<MenuManager>::shared();
    }

    // Each test starts signed out, with the clean-up, new-version and paste-key settings removed,
    // an empty store, no recorded keys, a fresh fake and a rebuilt menu.
    void init()
    {
        SyncEntryPoints::install(nullptr);
        clipUtils::remove(QStringLiteral("user_token"));
        clipUtils::remove(QStringLiteral("menu_cleanup"));
        clipUtils::remove(QStringLiteral("newversion"));
        clipUtils::remove(QStringLiteral("pastKey"));
        emptyStore();
        dummy->dummyKeys().clear();
        // Assignment zeroes the counters and drops any pending callbacks from the previous test.
        fake = FakeEntryPoints();
        emit mm->sigUpdateMenu();
    }

    void entryLabel_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("size");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<QString>("label");
        const QString forty = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCD");
        // Trace: 16 characters are shown whole, while 17 or 40 characters show their first 17
        // followed by " ...".
        QTest::newRow("16 characters whole") << "text"
                                             << "abcdefghijklmnop" << 0.0 << false << "abcdefghijklmnop";
        QTest::newRow("17 characters") << "text"
                                       << "abcdefghijklmnopq" << 0.0 << false << "abcdefghijklmnopq ...";
        QTest::newRow("40 characters") << "text" << forty << 0.0 << false << forty.left(17) + " ...";
        // Runs of spaces, tabs and newlines collapse to one space, and the ends are trimmed.
        QTest::newRow("white space collapsed") << "text"
                                               << "  a \t b\n\n c  " << 0.0 << false << "a b c";
        QTest::newRow("CJK") << "text"
                             << "复制的中文文本" << 0.0 << false << "复制的中文文本";
        // A secret text gets the marker prefix and a trailing " ..." even though it is short.
        QTest::newRow("secret") << "text"
                                << "password: hunter2" << 0.0 << true << "[*机密*] password: hunter2 ...";
        // At this size the image has the plain label. One byte more adds the note that it cannot
        // be synced.
        QTest::newRow("image at the limit") << "image"
                                            << "" << 5767168.0 << false << "<图片>";
        QTest::newRow("image one byte more") << "image"
                                             << "" << 5767169.0 << false << "<图片>(大于5M,无法同步)";
        QTest::newRow("file") << "file"
                              << "report.pdf" << 0.0 << true << "[文件]report.pdf";
    }
    void entryLabel()
    {
        QFETCH(QString, type);
        QFETCH(QString, text);
        QFETCH(double, size);
        QFETCH(bool, secret);
        QFETCH(QString, label);
        // The secret column is read only for texts; images and files ignore it.
        History item;
        if (type == "text")
            item = addText(text, 1000, secret);
        else if (type == "image")
            item = addImage(size, 1000);
        else
            item = addFile(text, "file bytes", 1000);
        emit mm->sigUpdateMenu();

        // The expected layout: the single entry, a separator, the favourites submenu (shown with "
        // >"), a separator, then the signed-out commands.
        QCOMPARE(
            labels(mm->menu, mm->favMenu), (QStringList{label} + QStringList{"---", "收藏 >", "---"} + kSignedOutTail));
        QAction* action = mm->menu->actions().first();
        QVERIFY(action->menu());
        QVERIFY(action->menu()->isEmpty()); // built on hover only
        // The entry carries the stored History value, matched by hash. Only non-text entries have
        // an icon.
        QCOMPARE(action->data().value<History>().file_hash, item.file_hash);
        QCOMPARE(action->icon().isNull(), type == "text");
    }

    void imageEntryShowsItsOwnThumbnail()
    {
        // Two pictures one after the other as the newest entry, each rebuilt twice: the second
        // rebuild reuses the decoded thumbnail, and the other picture never shows the first's.
        const auto storePicture = [](Qt::GlobalColor color, double timeStamp) {
            // A 40x20 picture of one colour. Its thumbnail text is hashed, so two colours give two
            // different file hashes.
            QImage image(40, 20, QImage::Format_RGB32);
            image.fill(color);
            History item;
            item.content = clipUtils::imageThumbnail(image);
            item.timeStamp = timeStamp;
            item.file_hash = md5(item.content.toLatin1());
            item.type = QStringLiteral("image_tiff+zip+enc");
            item.file_size = 1000;
            item.local_file_ok = true;
            item.save();
        };
        const auto shownColor = [this] {
            // Samples the centre of the newest entry's icon. An empty icon gives an invalid
            // QColor, which near() rejects.
            const QImage shown = mm->menu->actions().first()->icon().pixmap(QSize(40, 20)).toImage();
            return shown.isNull() ? QColor() : shown.pixelColor(shown.width() / 2, shown.height() / 2);
        };
        const auto near = [](const QColor& a, const QColor& b) {
            // Each channel may differ by up to 39, which allows for scaling and colour conversion
            // of the icon.
            return qAbs(a.red() - b.red()) < 40 && qAbs(a.green() - b.green()) < 40 && qAbs(a.blue() - b.blue()) < 40;
        };
        storePicture(Qt::green, 1000);
        for (int rebuild = 0; rebuild < 2; ++rebuild) {
            emit mm->sigUpdateMenu();
            QVERIFY2(near(shownColor(), Qt::green), qPrintable(shownColor().name()));
        }
        // The later time stamp puts the blue picture at the top of the menu.
        storePicture(Qt::blue, 1001);
        for (int rebuild = 0; rebuild < 2; ++rebuild) {
            emit mm->sigUpdateMenu();
            QVERIFY2(near(shownColor(), Qt::blue), qPrintable(shownColor().name()));
        }
    }

    void unknownTypeIsNotShown()
    {
        // This row has an unknown type and a newer time than "shown" (5 against 4). It is left
        // out: "shown" is first and the separator follows it directly.
        History item;
        item.content = "x";
        item.timeStamp = 5;
        item.file_hash = md5("x");
        item.type = "video_mp4";
        item.save();
        addText("shown", 4);
        emit mm->sigUpdateMenu();
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("shown"));
        QCOMPARE(labels(mm->menu, mm->favMenu).at(1), QString("---"));
    }

    void orderNewestFirstAndAtMost30()
    {
        // Items 0 to 34 at times 100 to 134. The 30 newest are shown: item 34 down to item 5 (34 -
        // 29), then the separator at index 30.
        for (int i = 0; i < 35; ++i)
            addText(QStringLiteral("item %1").arg(i), 100 + i);
        emit mm->sigUpdateMenu();
        const QStringList got = labels(mm->menu, mm->favMenu);
        QCOMPARE(got.indexOf("---"), 30);
        QCOMPARE(got.first(), QString("item 34"));
        QCOMPARE(got.at(29), QString("item 5"));
    }

    void commands_data()
    {
        QTest::addColumn<bool>("cleanup");
        QTest::addColumn<bool>("newVersion");
        QTest::addColumn<QStringList>("expected");
        // An empty history is one disabled line that says so.
        const QString empty = QString::fromUtf8(MenuManager::kEmptyHistory);
        QTest::newRow("plain") << false << false << (QStringList{empty, "---", "收藏 >", "---"} + kSignedOutTail);
        // Clean-up adds the clear command and its own separator before the tail.
        QTest::newRow("menu_cleanup on") << true << false
                                         << (QStringList{empty, "---", "收藏 >", "---", "清空剪贴板", "---"}
                                                + kSignedOutTail);
        // A stored newer version relabels the settings command and gives it an icon.
        QTest::newRow("newer version") << false << true
                                       << QStringList{empty, "---", "收藏 >", "---", "登录/注册", "插件",
                                              "设置 (有新版本!)", "退出"};
    }
    void commands()
    {
        QFETCH(bool, cleanup);
        QFETCH(bool, newVersion);
        QFETCH(QStringList, expected);
        clipUtils::setMenuCleanup(cleanup);
        if (newVersion)
            clipUtils::setValue("newversion", "2.3");
        emit mm->sigUpdateMenu();
        QCOMPARE(labels(mm->menu, mm->favMenu), expected); // no history: the empty line, then the separator
        QCOMPARE(mm->favMenu->title(), QString("收藏"));
        QCOMPARE(labels(mm->favMenu), QStringList{QString::fromUtf8(MenuManager::kEmptyFavourites)});
        // Both placeholder lines are disabled, so they cannot be chosen.
        QVERIFY(!mm->menu->actions().first()->isEnabled());
        QVERIFY(!mm->favMenu->actions().first()->isEnabled());
        // In every row the settings command is second to last, just before quit.
        QAction* settings = mm->menu->actions().at(expected.size() - 2);
        QCOMPARE(settings->icon().isNull(), !newVersion);
    }

    void signInStates()
    {
        // A favourite row stored before sign-in, so the favourites submenu can be compared in each
        // state.
        addText("fav", 10, false, "favourite");
        // A stored token alone (no service client in this build) keeps the signed-out menu.
        signIn(false);
        QCOMPARE(labels(mm->menu, mm->favMenu),
            QStringList({QString::fromUtf8(MenuManager::kEmptyHistory), "---", "收藏 >", "---"}) + kSignedOutTail);
        QCOMPARE(labels(mm->favMenu), QStringList{"fav"});

        // With a client: the pull command takes the sign-in slot, encryption activation sits
        // before quit, and the favourites submenu gains a sync command.
        signIn(true);
        const QStringList signedIn = {QString::fromUtf8(MenuManager::kEmptyHistory), "---", "收藏 >", "---",
            "同步剪贴板", "插件", "设置", "激活端对端加密", "退出"};
        QCOMPARE(labels(mm->menu, mm->favMenu), signedIn);
        QCOMPARE(labels(mm->favMenu), (QStringList{"fav", "---", "同步收藏"}));
        fake.active = true;
        emit mm->sigUpdateMenu();
        QVERIFY(!labels(mm->menu, mm->favMenu).contains("激活端对端加密"));
    }

    void pullIsSingleFlight()
    {
        signIn(true);
        // The second trigger, while the first pull is pending, starts no new pull: pulls stays 1
        // and pulling stays set.
        findAction(mm->menu, "同步剪贴板")->trigger();
        findAction(mm->menu, "同步剪贴板")->trigger();
        QCOMPARE(fake.pulls, 1);
        QVERIFY(mm->pulling);
        // Added while the pull is pending. It shows once the successful callback has cleared
        // pulling and rebuilt the menu.
        addText("pulled", 50);
        fake.pendingPull(true);
        QVERIFY(!mm->pulling);
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("pulled"));
        // A pull started after completion goes ahead. It is answered with failure so nothing is
        // left pending for later tests.
        mm->pull();
        QCOMPARE(fake.pulls, 2);
        fake.pendingPull(false);
    }

    void submenus_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("text") << "text"
                              << QStringList{"复制并粘贴", "---", "由此批量粘贴", "---", "---", "收藏", "---", "删除"};
        QTest::newRow("secret text") << "secret"
                                     << QStringList{"复制并粘贴", "---", "由此批量粘贴", "---", "解除机密并同步", "---",
                                            "收藏", "---", "删除"};
        QTest::newRow("image") << "image"
                               << QStringList{"复制并粘贴", "---", "保存到桌面", "---", "收藏", "---", "删除"};
        // Unlike the other rows, the file's submenu starts with unlock and has neither paste
        // command.
        QTest::newRow("file (secret)") << "file"
                                       << QStringList{"解除机密并同步", "保存到桌面", "---", "收藏", "---", "删除"};
    }
    void submenus()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, expected);
        if (kind == "text" || kind == "secret")
            addText("some text", 10, kind == "secret");
        else if (kind == "image")
            addImage(100, 10);
        else
            addFile("a.txt", "bytes", 10);
        emit mm->sigUpdateMenu();
        QAction* action = mm->menu->actions().first();
        mm->hovered(action);
        QMenu* sub = action->menu();
        QCOMPARE(labels(sub), expected);
        // A file counts as secret here, as addFile is called without a secret flag yet shows
        // unlock.
        const bool secret = kind == "secret" || kind == "file";
        // A secret item's submenu carries the lock icon (seen on a submenu not yet attached:
        // once attached, a submenu shows its entry's icon).
        History item = action->data().value<History>();
        // MenuFromHistory returns a new menu owned by the caller. unique_ptr deletes it at the end
        // of the test.
        std::unique_ptr<QMenu> fresh(mm->MenuFromHistory(item));
        QCOMPARE(!fresh->icon().isNull(), secret);
        // Item actions carry the map form; unlock carries the hash.
        QCOMPARE(findAction(sub, "删除")->data().toMap().value("file_hash").toString(),
            action->data().value<History>().file_hash);
        if (secret)
            QCOMPARE(findAction(sub, "解除机密并同步")->data().toString(), action->data().value<History>().file_hash);
        // Built once per rebuild.
        mm->hovered(action);
        QCOMPARE(action->menu(), sub);
    }

    void copyAndPaste_data()
    {
        QTest::addColumn<QString>("pastKey");
        QTest::addColumn<QString>("keys");
        // Default: Shift down, Ins down and up, Shift up. With shift+ctrl+v, V is released first,
        // then Shift, then Control.
        QTest::newRow("Shift+Insert by default") << ""
                                                 << "Shift+ Ins+ Ins- Shift-";
        QTest::newRow("shift+ctrl+v") << "shift+ctrl+v"
                                      << "Shift+ Control+ V+ V- Shift- Control-";
    }
    void copyAndPaste()
    {
        QFETCH(QString, pastKey);
        QFETCH(QString, keys);
        // A long text with CJK and a newline. The clipboard must receive the whole text, not the
        // shortened preview.
        const QString longText
            = QStringLiteral("第一行 with a long line that the preview shortens, ") + QString(80, 'x') + "\nend";
        addText(longText, 10);
        addText("newer", 20);
        emit mm->sigUpdateMenu();
        // The older item is at index 1, behind "newer". Its label is looked up because the preview
        // shortens it.
        QMenu* sub = submenuOf(labels(mm->menu, mm->favMenu).at(1));
        QVERIFY(sub);
        QElapsedTimer timer;
        timer.start();
        findAction(sub, "复制并粘贴")->trigger();
        if (!pastKey.isEmpty())
            clipUtils::setValue("pastKey", pastKey); // read when pasting, not when choosing
        QCOMPARE(QGuiApplication::clipboard()->text(), longText);
        // The keys come after a delay: either none are recorded yet, or at least 150 ms have
        // passed.
        QVERIFY(dummy->dummyKeys().events().isEmpty() || timer.elapsed() >= 150);
        QTRY_COMPARE(keyTrace(dummy->dummyKeys().events()), keys);
        // The finished key trace must come at least 140 ms after the trigger.
        QVERIFY(timer.elapsed() >= 140);
    }

    // An image goes back as the stored picture, read in this process right after it was chosen:
    // the picture is decoded off the GUI thread, and a reader that comes early waits for it.
    void copyAndPasteImage()
    {
        const History stored = addImage(100, 10, true);
        emit mm->sigUpdateMenu();
        QAction* action = mm->menu->actions().first();
        QCOMPARE(action->data().value<History>().file_hash, stored.file_hash);
        mm->hovered(action);
        findAction(action->menu(), "复制并粘贴")->trigger();
        // The clipboard is read right after the trigger. It must already hold the picture and,
        // under the custom MIME type, the stored hash.
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        const bool hasImage = mime && mime->hasImage();
        const QImage image = hasImage ? qvariant_cast<QImage>(mime->imageData()) : QImage();
        const QByteArray hash = mime ? mime->data("nubo-desk/data-hash") : QByteArray();
        QTRY_COMPARE(keyTrace(dummy->dummyKeys().events()), QString("Shift+ Ins+ Ins- Shift-"));
        QVERIFY(hasImage);
        QCOMPARE(image.size(), QSize(40, 20));
        // The centre pixel (20, 10) of the 40x20 picture.
        QCOMPARE(image.pixelColor(20, 10), QColor(Qt::red));
        QCOMPARE(hash, stored.file_hash.toUtf8());
    }

    void batchPaste()
    {
        // "older" (time 5) comes before "a", and the batch starts at "a". The image at 13 is
        // skipped.
        addText("older", 5);
        addText("a", 10);
        addText("b\n", 11);
        addText("c", 12);
        addImage(100, 13); // not text: not part of the run
        emit mm->sigUpdateMenu();
        QMenu* sub = submenuOf("a");
        findAction(sub, "由此批量粘贴")->trigger();
        // Trace: a, b and c are joined in time order. The "b\n" item's own newline does not add a
        // second one, which gives "a\nb\nc".
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("a\nb\nc"));
        // Four key events make one complete paste.
        QTRY_COMPARE(dummy->dummyKeys().events().size(), 4);
        // The system's own write is not recorded again. Clipboard changes are captured in order:
        // once a later copy of another program is stored, the paste's change has been handled.
        QGuiApplication::clipboard()->setText(QStringLiteral("copied later"));
        QTRY_VERIFY(History::exist(md5("copied later"), "history"));
        // The joined paste text is not stored as a history item.
        QVERIFY(!History::exist(md5("a\nb\nc"), "history"));
    }

    void batchPasteFromFavourites()
    {
        addText("a", 10);
        addText("b", 11);
        History fav = addText("a", 10, false, "favourite");
        History::setAllFavourite(7, fav.file_hash);
        // Only the favourite copy of "a" remains. Starting from its time 10, the batch still picks
        // up "b" (time 11) from the history.
        History::deleteHistoryInCategory(fav.file_hash, "history"); // trimmed from the history
        emit mm->sigUpdateMenu();
        QMenu* sub = submenuOf("a", mm->favMenu);
        QVERIFY(sub);
        findAction(sub, "由此批量粘贴")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("a\nb"));
        // The paste comes after a delay: awaited here, or it would land in a later test's keys.
        QTRY_COMPARE(dummy->dummyKeys().events().size(), 4);
        History copy;
        copy.file_hash = fav.file_hash;
        QVERIFY(copy.exist());
        copy.fetch();
        // The paste leaves the favourite mark 7 unchanged.
        QCOMPARE(copy.favourite, qint64(7));
    }

    void favouriteToggleSignedOut()
    {
        History item = addText("keep me", 10);
        emit mm->sigUpdateMenu();
        findAction(submenuOf("keep me"), "收藏")->trigger();
        QVERIFY(History::exist(item.file_hash, "favourite"));
        QCOMPARE(labels(mm->favMenu), QStringList{"keep me"});
        History row = item;
        row.fetch();
        QVERIFY(row.favourite > 0);
        // After favouriting, the command third from the end of the item's submenu reads as the
        // un-favourite label.
        QCOMPARE(labels(submenuOf("keep me")).at(labels(submenuOf("keep me")).size() - 3), QString("取消收藏"));

        // Un-favourite from the favourites submenu.
        findAction(submenuOf("keep me", mm->favMenu), "取消收藏")->trigger();
        QVERIFY(!History::exist(item.file_hash, "favourite"));
        row.fetch();
        // Un-favouriting removes the favourite row and leaves the history row with a negative
        // mark. The history entry stays in the menu.
        QVERIFY(row.favourite < 0);
        QCOMPARE(labels(mm->favMenu), QStringList{QString::fromUtf8(MenuManager::kEmptyFavourites)});
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("keep me"));
    }

    void favouriteToggleSignedIn()
    {
        History item = addText("synced", 10);
        signIn(true);
        findAction(submenuOf("synced"), "收藏")->trigger();
        // Signed in, one favourite goes to the client, taken from the history category with a
        // positive mark.
        QCOMPARE(fake.favouritesSent.size(), 1);
        QVERIFY(fake.favouritesSent.first().favourite > 0);
        QCOMPARE(fake.favouritesSent.first().category, QString("history"));
        History fav = item;
        fav.category = "favourite";
        QVERIFY(fav.exist());
        fav.fetch();
        QVERIFY(fav.change_timestamp > 0); // marked for the favourites push
    }

    void deleteSignedOut()
    {
        History item = addText("gone", 10);
        addText("stays", 11);
        emit mm->sigUpdateMenu();
        findAction(submenuOf("gone"), "删除")->trigger();
        QVERIFY(!History::exist(item.file_hash));
        // Deleting while signed out removes the row and also the item's content file.
        QVERIFY(!QFile::exists(CFileManager::filesDir() + item.file_hash));
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("stays"));
        QCOMPARE(labels(mm->menu, mm->favMenu).at(1), QString("---"));
    }

    void deleteSignedInWaitsForTheService()
    {
        History item = addText("remote", 10);
        // A service id, so the delete goes to the client and is not done locally.
        item.history_id = 42;
        item.save();
        signIn(true);
        findAction(submenuOf("remote"), "删除")->trigger();
        QCOMPARE(fake.remoteDeletes.size(), 1);
        QVERIFY(History::exist(item.file_hash)); // stays until the service confirms
        // A refusal (first argument false) keeps the row. The second attempt, answered with
        // success, removes the row and its entry.
        fake.pendingDelete(false, true); // refused: the item stays
        QVERIFY(History::exist(item.file_hash));
        findAction(submenuOf("remote"), "删除")->trigger();
        fake.pendingDelete(true, true);
        QVERIFY(!History::exist(item.file_hash));
        QVERIFY(!labels(mm->menu, mm->favMenu).contains("remote"));
    }

    void unlockSecret()
    {
        History item = addText("secret words", 10, true);
        emit mm->sigUpdateMenu();
        // Unlocking clears the secret flag, requests exactly one history push, and shows the entry
        // without the prefix.
        QSignalSpy push(Singleton<UpdateHub>::shared(), &UpdateHub::historyPushRequested);
        findAction(submenuOf("[*机密*] secret words"), "解除机密并同步")->trigger();
        item.fetch();
        QVERIFY(!item.secert);
        QCOMPARE(push.size(), 1);
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("secret words"));
    }

    void pluginRun()
    {
        const QString package = qEnvironmentVariable("NUBO_PLUGIN_SAMPLES") + "/trimspace.cpk";
        if (!QFile::exists(package))
            QSKIP("sample plug-in not built");
        // install reports 0 for the sample package, and the plug-in command follows the
        // batch-paste separator with an icon.
        QCOMPARE(Singleton<CPluginManager>::shared()->install(package), 0);
        addText("  spaced \t  out   text ", 10);
        emit mm->sigUpdateMenu();
        QMenu* sub = submenuOf("spaced out text");
        QAction* plugin = findAction(sub, "整理空白");
        QVERIFY(plugin);
        QVERIFY(!plugin->icon().isNull());
        QCOMPARE(labels(sub).mid(0, 5), (QStringList{"复制并粘贴", "---", "由此批量粘贴", "---", "整理空白"}));
        plugin->trigger();
        // The plug-in's output replaces the clipboard, and four recorded key events show it was
        // pasted.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("spaced out text"));
        QTRY_COMPARE(dummy->dummyKeys().events().size(), 4);
        // The plug-in's output is captured like a copy of the user's.
        QTRY_VERIFY(History::exist(md5("spaced out text"), "history"));
    }

    void clearSignedOut()
    {
        addText("one", 10);
        addText("two", 11);
        History fav = addText("fav", 12, false, "favourite");
        History::setAllFavourite(5, fav.file_hash);
        clipUtils::setMenuCleanup(true);
        emit mm->sigUpdateMenu();
        findAction(mm->menu, "清空剪贴板")->trigger();
        // The clear keeps only the favourite, and the menu falls back to the empty-history line.
        QCOMPARE(History::getAllHistory().size(), 0);
        QCOMPARE(History::getAllFavourite().size(), 1);
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString::fromUtf8(MenuManager::kEmptyHistory));
    }

    void updateHubRebuilds()
    {
        addText("via hub", 10);
        // The hub's request rebuilds at once: the label is checked without waiting.
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        QCOMPARE(labels(mm->menu, mm->favMenu).first(), QString("via hub"));
    }

    void rebuildWhileSubmenuActionRuns()
    {
        // Deleting from a submenu rebuilds the menu from inside that submenu's signal.
        addText("x", 10);
        emit mm->sigUpdateMenu();
        QPointer<QMenu> sub = submenuOf("x");
        findAction(sub, "删除")->trigger();
        // The submenu survives its own trigger and is gone once the event loop runs deferred
        // deletes.
        QVERIFY(sub); // deleted later, not under its own feet
        QTRY_VERIFY(!sub);
    }

    void quit()
    {
        int called = 0;
        // The test handler replaces the quit action. Afterwards the menu is left empty, and the
        // handler is reset to empty.
        MenuManager::setQuitHandler([&called] { ++called; });
        findAction(mm->menu, "退出")->trigger();
        QCOMPARE(called, 1);
        QVERIFY(mm->menu->isEmpty());
        MenuManager::setQuitHandler({});
    }
};

QTEST_MAIN(TestMenuManager)
#include "tst_menumanager.moc"
