// Prints medians of: MenuManager::updateMenu with 30 history + 30 favourite text items (and its
// history reads, one trip to the database queue; and with 30 screenshots in the history), the
// menu update for one capture (in place, and the full rebuild a capture used to cost), the
// hot-key press -> menu shown path through MainWindow, and a plain QMenu of 60 text actions.
// Runs in a private HOME of its own (a temporary directory) so it never touches real data.
#include "app/singleton.h"
#include "bench/support/benchsupport.h"
#include "capture/boardwatcher.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "platform/dummy/dummyplatform.h"
#include "platform/nativeplatform.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/windowlinks.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEvent>
#include <QMenu>
#include <QSqlQuery>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void addItems(const QString& category, int count, double base)
{
    for (int i = 0; i < count; ++i) {
        const QString text
            = QStringLiteral("%1 item %2: some copied text that is longer than a label").arg(category).arg(i);
        History item;
        item.content = text;
        item.timeStamp = base + i;
        item.file_hash = QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
        item.type = QStringLiteral("text_txt+enc");
        item.category = category;
        item.favourite = category == QStringLiteral("favourite") ? 1 : 0;
        CFileManager::saveContent(text.toUtf8(), item.file_hash);
        item.save();
    }
}

// Screenshots copied earlier: each row carries the 40-pixel-wide JPEG thumbnail a capture stores.
void addImages(int count, double base)
{
    for (int i = 0; i < count; ++i) {
        const QImage shot = benchsupport::screenshot(i);
        History item;
        item.content = clipUtils::imageThumbnail(shot.scaledToWidth(40));
        item.timeStamp = base + i;
        item.file_hash = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::number(i) + "image", QCryptographicHash::Md5).toHex());
        item.type = QStringLiteral("image_tiff+zip+enc");
        item.file_size = 100000;
        item.save();
    }
}

// Runs what an event loop would between two rebuilds, deferred deletions included: without
// them the submenus a rebuild discards pile up and every later rebuild looks slower.
void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

int main(int argc, char** argv)
{
    const benchsupport::ThrowAwayHome home;
    QApplication app(argc, argv);
    const bool realX = QGuiApplication::platformName() == QStringLiteral("xcb");
    platform::DummyPlatform* dummy = nullptr;
    if (!realX) {
        auto p = std::make_unique<platform::DummyPlatform>();
        dummy = p.get();
        platform::setNativePlatform(std::move(p));
    }
    const int runs = qEnvironmentVariableIntValue("BENCH_RUNS") > 0 ? qEnvironmentVariableIntValue("BENCH_RUNS") : 200;

    Singleton<DBFetcher>::shared();
    Singleton<boardWatcher>::shared();
    History::deleteAllHistory();
    addItems(QStringLiteral("history"), 30, 1000);
    addItems(QStringLiteral("favourite"), 30, 2000);
    MenuManager* mm = Singleton<MenuManager>::shared();
    MainWindow* window = Singleton<MainWindow>::shared();
    windowlinks::linkWindows(mm, window);

    std::vector<double> rebuild, reads, plain, hotkey, captureInPlace, captureRebuild;
    QElapsedTimer t;
    // A capture stored as the watcher stores it (not timed); the menu update for it is.
    int copies = 0;
    auto storeCopy = [&copies] {
        const QString text = QStringLiteral("copied text number %1, longer than a label").arg(copies++);
        History item;
        item.content = text;
        item.file_hash = QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
        item.type = QStringLiteral("text_txt+enc");
        item.category = QStringLiteral("history");
        CFileManager::saveContent(text.toUtf8(), item.file_hash);
        return History::storeCaptured(item, 3000 + copies).item;
    };
    for (int i = 0; i < runs; ++i) {
        const History inPlace = storeCopy();
        t.start();
        mm->showCaptured(inPlace);
        captureInPlace.push_back(t.nsecsElapsed() / 1e3);
        pump();
        storeCopy();
        t.start();
        mm->updateMenu();
        captureRebuild.push_back(t.nsecsElapsed() / 1e3);
        pump();
    }
    for (int i = 0; i < runs; ++i) {
        t.start();
        mm->updateMenu();
        rebuild.push_back(t.nsecsElapsed() / 1e3);
        pump();

        t.start();
        QList<History> history, favourites;
        History::menuLists(&history, &favourites); // what a rebuild reads, in one trip
        const int rows = int(history.size() + favourites.size());
        reads.push_back(t.nsecsElapsed() / 1e3);
        if (rows != 60)
            std::fprintf(stderr, "expected 60 rows, read %d\n", rows);

        t.start();
        QMenu menu;
        for (int a = 0; a < 60; ++a)
            menu.addAction(QStringLiteral("plain action %1 ...").arg(a));
        plain.push_back(t.nsecsElapsed() / 1e3);
    }

    // Hot key -> menu shown. Real X: Shift+Alt+V typed through XTest and grabbed by the window's
    // global shortcut; otherwise the recorded backend delivers the press.
    const int keyRuns = std::min(runs, 50);
    for (int i = 0; i < keyRuns; ++i) {
        mm->menu->hide();
        for (int k = 0; k < 20; ++k)
            pump();
        t.start();
        if (realX) {
            auto& keys = platform::nativePlatform().keyInjector();
            keys.sendKey(Qt::Key_Shift, true);
            keys.sendKey(Qt::Key_Alt, true);
            keys.sendKey(Qt::Key_V, true);
            keys.sendKey(Qt::Key_V, false);
            keys.sendKey(Qt::Key_Alt, false);
            keys.sendKey(Qt::Key_Shift, false);
        } else {
            platform::DummyHotKeys::press(0x57);
        }
        QElapsedTimer limit;
        limit.start();
        while (!(mm->menu->isVisible() && mm->menu->windowHandle() && mm->menu->windowHandle()->isExposed())
            && limit.elapsed() < 3000)
            pump();
        if (limit.elapsed() >= 3000) {
            std::fprintf(stderr, "hot key: the menu did not show within 3 s\n");
            break;
        }
        hotkey.push_back(t.nsecsElapsed() / 1e3);
    }
    mm->menu->hide();
    (void)window;
    (void)dummy;

    // The same rebuild with screenshots in the history.
    History::deleteAllHistory();
    addImages(30, 5000);
    addItems(QStringLiteral("favourite"), 30, 2000);
    std::vector<double> rebuildImages;
    for (int i = 0; i < runs; ++i) {
        t.start();
        mm->updateMenu();
        rebuildImages.push_back(t.nsecsElapsed() / 1e3);
        pump();
    }

    std::printf(
        "platform: %s, runs: %d (hot key: %zu)\n", qPrintable(QGuiApplication::platformName()), runs, hotkey.size());
    std::printf("updateMenu, 30 history + 30 favourites : median %8.1f us\n", median(rebuild));
    std::printf("  of which the history reads (one trip)  : median %8.1f us\n", median(reads));
    std::printf("updateMenu, 30 images + 30 favourites  : median %8.1f us\n", median(rebuildImages));
    std::printf("plain QMenu, 60 text actions            : median %8.1f us\n", median(plain));
    std::printf("one capture, menu updated in place      : median %8.1f us\n", median(captureInPlace));
    std::printf("one capture, full rebuild (as before)   : median %8.1f us\n", median(captureRebuild));
    std::printf("hot-key press -> menu shown             : median %8.1f us\n", median(hotkey));
    return 0;
}
