// ui_showcase: fills a private home with sample items and plug-ins, opens the tray menu (with an
// item submenu), every tab of the settings window and the plug-in window on the X server, and
// saves a PNG of each into the directory given as the only argument. Run by
// scripts/screenshots.sh under a private Xvfb; never by CTest.
#include "uitestsupport.h"

#include "plugins/pluginmanager.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/pluginwindow.h"
#include "ui/windowlinks.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <cstdio>

using namespace uitest;

namespace {

void settle(int ms = 400)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(const QRect& area, const QString& path)
{
    const QPixmap shot
        = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const bool ok = shot.save(path, "PNG");
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

QRect withMargin(QRect r) { return r.adjusted(-8, -8, 8, 8); }

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
    QApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fprintf(stderr, "usage: ui_showcase <output directory>\n");
        return 2;
    }
    const QString out = app.arguments().at(1);
    QDir().mkpath(out);
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), font.family()});
    QApplication::setFont(font);

    openStore();
    const QString samples = qEnvironmentVariable("NUBO_PLUGIN_SAMPLES");
    for (const char* name : {"trimspace.cpk", "halfwidth.cpk"})
        if (QFile::exists(samples + "/" + name))
            Singleton<CPluginManager>::shared()->install(samples + "/" + name);

    clipUtils::setMenuCleanup(true);
    double t = 1000;
    addFile(QStringLiteral("季度报告.pdf"), "pdf bytes", t++);
    addImage(2048, t++);
    addText(QStringLiteral("会议纪要：下周三上午十点在三楼会议室讨论发布计划"), t++);
    addText(QStringLiteral("密码: correct horse battery staple"), t++, true);
    addText(QStringLiteral("https://example.org/docs/getting-started"), t++);
    addText(QStringLiteral("   全角　空格　和   多余的   空白   "), t++);
    History fav
        = addText(QStringLiteral("常用地址：上海市浦东新区世纪大道100号"), t++, false, QStringLiteral("favourite"));
    History::setAllFavourite(1, fav.file_hash);
    addText(QStringLiteral("你好，世界"), t++);

    MenuManager* mm = Singleton<MenuManager>::shared();
    MainWindow* window = Singleton<MainWindow>::shared();
    windowlinks::linkWindows(mm, window);
    emit mm->sigUpdateMenu();
    settle();

    // The tray menu with the submenu of the full-width text open.
    QMenu* menu = mm->menu;
    menu->popup(QPoint(80, 60));
    settle();
    QAction* entry = menu->actions().at(1);
    mm->hovered(entry);
    menu->setActiveAction(entry);
    QTest::keyClick(menu, Qt::Key_Right);
    settle(600);
    QRect area = menu->geometry();
    if (entry->menu() && entry->menu()->isVisible())
        area = area.united(entry->menu()->geometry());
    bool ok = save(withMargin(area), out + "/tray-menu.png");
    menu->hide();
    settle();

    // Every tab of the settings window, with its frame and title.
    QTabWidget* tabs = window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    const char* names[]
        = {"settings-general.png", "settings-account.png", "settings-privacy.png", "settings-about.png"};
    window->move(120, 120);
    for (int i = 0; i < tabs->count() && i < 4; ++i) {
        window->showTab(i);
        settle(600);
        ok = save(withMargin(window->frameGeometry()), out + "/" + names[i]) && ok;
    }
    window->hide();

    pluginWindow* plugins = Singleton<pluginWindow>::shared();
    plugins->move(120, 120);
    plugins->show();
    plugins->raise();
    plugins->activateWindow();
    settle(800);
    ok = save(withMargin(plugins->frameGeometry()), out + "/plugin-window.png") && ok;
    return ok ? 0 : 1;
}
