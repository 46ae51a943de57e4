// The tray menu after a capture: the copied item goes in at the top without a rebuild, and the
// menu is then exactly what a rebuild from clipboard.db gives (entries, their order, the values
// they carry, the favourites submenu). Where that could differ the menu rebuilds instead.
#include "uitestsupport.h"

#include "app/updatehub.h"
#include "ui/menumanager.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QtTest>

using namespace uitest;

namespace {

// Each action of a menu with the values it carries: label, enabled, submenu arrow, and for an
// entry its item's hash, time and favourite mark.
QStringList snapshot(const QMenu* menu)
{
    QStringList out;
    for (QAction* action : menu->actions()) {
        QString line = action->isSeparator() ? QStringLiteral("---") : action->text();
        line += action->isEnabled() ? QStringLiteral(" on") : QStringLiteral(" off");
        if (action->menu())
            line += QStringLiteral(" >");
        if (action->data().metaType() == QMetaType::fromType<History>()) {
            const History item = action->data().value<History>();
            line += QStringLiteral(" %1 %2 %3").arg(item.file_hash).arg(item.timeStamp).arg(item.favourite);
        }
        out << line;
    }
    return out;
}

// The record a capture of `text` hands to the store.
History captured(const QString& text)
{
    History item;
    item.content = clipUtils::textPreview(text);
    item.deviceName = QStringLiteral("test");
    item.file_hash = md5(text.toUtf8());
    item.type = QStringLiteral("text_txt+enc");
    item.file_size = text.size();
    item.category = QStringLiteral("history");
    CFileManager::saveContent(text.toUtf8(), item.file_hash);
    return item;
}

QString nth(int i) { return QStringLiteral("item %1").arg(i); }

} // namespace

class TestMenuCapture : public QObject {
    Q_OBJECT

private:
    MenuManager* mm = nullptr;

private slots:
    void initTestCase()
    {
        startOnDummyPlatform();
        mm = Singleton<MenuManager>::shared();
    }

    void init()
    {
        emptyStore();
        emit mm->sigUpdateMenu();
    }

    void sameAsRebuild_data()
    {
        QTest::addColumn<int>("rows"); // "item 0" (oldest, time 100) .. "item N-1" (time 100+N-1)
        QTest::addColumn<QString>("copy"); // the text copied now
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("special"); // "", "favourite", "hidden row"
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("first copy into an empty history") << 0 << "new" << qint64(500) << "" << true;
        QTest::newRow("new item on a short history") << 3 << "new" << qint64(500) << "" << true;
        QTest::newRow("new item, 30 shown: the oldest drops") << 30 << "new" << qint64(500) << "" << true;
        QTest::newRow("new item at the 60-row cap") << 60 << "new" << qint64(500) << "" << true;
        QTest::newRow("repeated item moves to the top") << 5 << nth(2) << qint64(500) << "" << true;
        QTest::newRow("the newest copied again") << 5 << nth(4) << qint64(500) << "" << true;
        QTest::newRow("repeated item beyond the shown 30") << 40 << nth(3) << qint64(500) << "" << true;
        QTest::newRow("a favourite copied again: rebuilt") << 5 << nth(1) << qint64(500) << "favourite" << false;
        QTest::newRow("another device's later item: rebuilt") << 5 << "new" << qint64(102) << "" << false;
        QTest::newRow("a row the menu does not show: rebuilt") << 5 << "new" << qint64(500) << "hidden row" << false;
    }
    void sameAsRebuild()
    {
        QFETCH(int, rows);
        QFETCH(QString, copy);
        QFETCH(qint64, now);
        QFETCH(QString, special);
        QFETCH(bool, inPlace);
        for (int i = 0; i < rows; ++i)
            addText(nth(i), 100 + i);
        if (special == "favourite") {
            History fav = addText(nth(1), 101, false, "favourite");
            History::setAllFavourite(7, fav.file_hash);
            addText("older favourite", 50, false, "favourite");
        }
        if (special == "hidden row") {
            History video;
            video.content = "x";
            video.timeStamp = 99;
            video.file_hash = md5("video");
            video.type = "video_mp4";
            video.save();
        }
        emit mm->sigUpdateMenu();
        // An entry that stays in the menu either way.
        QPointer<QAction> staying = rows > 1 ? findAction(mm->menu, nth(rows - 2)) : nullptr;

        const CaptureStoreResult stored = History::storeCaptured(captured(copy), now);
        QVERIFY(stored.stored);
        mm->showCaptured(stored.item);
        const QStringList menuInPlace = snapshot(mm->menu);
        const QStringList favouritesInPlace = snapshot(mm->favMenu);
        if (staying)
            QCOMPARE(mm->menu->actions().contains(staying.data()), inPlace);
        // The capture's own request for a rebuild, right after, changes nothing.
        QSignalSpy rebuilt(mm, &MenuManager::sigUpdateMenu);
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        QCOMPARE(rebuilt.size(), 0);
        QCOMPARE(snapshot(mm->menu), menuInPlace);

        mm->updateMenu();
        QCOMPARE(menuInPlace, snapshot(mm->menu));
        QCOMPARE(favouritesInPlace, snapshot(mm->favMenu));
        if (inPlace)
            QCOMPARE(mm->menu->actions().first()->text(), copy);
    }

    void laterRequestsRebuild()
    {
        addText("a", 100);
        emit mm->sigUpdateMenu();
        const CaptureStoreResult stored = History::storeCaptured(captured("b"), 500);
        mm->showCaptured(stored.item);
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested(); // the capture's own
        // Anything after this turn of the event loop is another change and rebuilds.
        QCoreApplication::processEvents();
        QSignalSpy rebuilt(mm, &MenuManager::sigUpdateMenu);
        emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        QCOMPARE(rebuilt.size(), 1);
    }

    void realCopyIsShownInPlace()
    {
        // A copy through the clipboard: the watcher stores it and the menu shows it in place.
        for (int i = 0; i < 3; ++i)
            addText(nth(i), 100 + i);
        emit mm->sigUpdateMenu();
        QPointer<QAction> staying = findAction(mm->menu, nth(1));
        QSignalSpy rebuilt(mm, &MenuManager::sigUpdateMenu);
        QGuiApplication::clipboard()->setText(QStringLiteral("user copy"));
        QTRY_COMPARE(mm->menu->actions().first()->text(), QString("user copy"));
        QVERIFY(staying);
        QVERIFY(mm->menu->actions().contains(staying.data()));
        QCOMPARE(rebuilt.size(), 0);
        const QStringList inPlace = snapshot(mm->menu);
        mm->updateMenu();
        QCOMPARE(inPlace, snapshot(mm->menu));
    }
};

QTEST_MAIN(TestMenuCapture)
#include "tst_menucapture.moc"
