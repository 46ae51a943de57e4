// pluginWindow driven as a user would: the real file dialog answered or cancelled, rows
// selected and deleted, the help link followed.
#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "plugins/pluginmanager.h"
#include "tests/plugins/packagebuilder.h"
#include "ui/pluginwindow.h"

#include <QApplication>
#include <QCommandLinkButton>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

// Qt Test fixture for pluginWindow. Each test gets a fresh temporary plug-in folder holding two
// plug-ins and a CPluginManager over it. The file dialog and install questions are modal, so a
// polling timer answers them while the click on "+" has not yet returned.
class TestPluginWindow : public QObject {
    Q_OBJECT

public slots:
    // This must be a slot because initTestCase registers it by name with
    // QDesktopServices::setUrlHandler. Any http or https URL the window opens lands here instead
    // of in a browser, and helpOpensDeveloperPage compares the list.
    void handleUrl(const QUrl& url) { m_opened.append(url); }

private:
    // Cleared in init, so it holds only the URLs opened by the current test.
    QList<QUrl> m_opened;
    // Created in init and deleted in cleanup. Deleting it removes the whole tree, including
    // anything a test installed.
    QTemporaryDir* m_dir = nullptr;
    // Points into m_dir's folders, so cleanup deletes it before m_dir.
    CPluginManager* m_manager = nullptr;
    // Tests check this right after the click. If the dialog never opened, the test fails instead
    // of passing with nothing done.
    bool m_dialogSeen = false;
    QStringList m_otherBoxes;
    QStringList m_installBoxes; // text + "\n" + informative text of each install question
    // Reset to true in init, because installAsksFirst sets it per data row.
    bool m_installAnswer = true;
    // Parented to the fixture but deleted explicitly, so that only the current test's watcher is
    // ever running.
    QTimer* m_timer = nullptr;

    // Both the manager's plug-in root and the folder whose tree the tests compare before and after
    // a click.
    QString root() const { return m_dir->filePath(QStringLiteral("plugins")); }

    // Acts on the file dialog whenever it is open: the dialog may refuse an answer while its file
    // system model is still loading. An install question is recorded and answered with
    // m_installAnswer; any other box is recorded and dismissed, so a refused answer fails the
    // test instead of blocking it.
    void whenDialogOpens(std::function<void(QFileDialog*)> act)
    {
        // Results are reset per watcher, so the checks after a click describe only that click.
        m_dialogSeen = false;
        m_otherBoxes.clear();
        m_installBoxes.clear();
        delete m_timer; // one watcher at a time: an old one would answer the next test's dialog
        auto* timer = m_timer = new QTimer(this);
        // The poll runs every 50 ms, from inside the modal dialog's own event loop.
        timer->setInterval(50);
        connect(timer, &QTimer::timeout, this, [this, act] {
            QFileDialog* dialog = nullptr;
            // Message boxes are handled before the file dialog is acted on. A question raised
            // after the dialog closes is therefore answered on the same tick it appears.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible())
                    continue;
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    // These are the starts of the two install questions whose full text
                    // installAsksFirst checks: one for a new plug-in, one for replacing an
                    // installed one.
                    if (box->text().startsWith(QStringLiteral("安装插件"))
                        || box->text().startsWith(QStringLiteral("替换已安装的插件"))) {
                        m_installBoxes.append(box->text() + QLatin1Char('\n') + box->informativeText());
                        box->button(m_installAnswer ? QMessageBox::Ok : QMessageBox::Cancel)->click();
                        // Each tick handles one box and returns. Any further window is picked up
                        // on a later tick.
                        return;
                    }
                    m_otherBoxes.append(box->text());
                    // Rejecting unblocks the window's code. addInstallsEachChosenPackage then
                    // requires this list to be empty.
                    box->reject();
                    return;
                }
                if (auto* d = qobject_cast<QFileDialog*>(w))
                    dialog = d;
            }
            // Keeps watching after the dialog has closed: an install question follows it.
            if (dialog) {
                m_dialogSeen = true;
                // act runs on every tick while the dialog stays open. An answer the dialog refuses
                // is therefore simply tried again 50 ms later.
                act(dialog);
            }
        });
        timer->start();
    }

    // A missing cell becomes an empty string, so it shows up as a mismatch in QCOMPARE instead of
    // a null dereference.
    static QStringList column(QTableWidget* table, int col)
    {
        QStringList out;
        for (int r = 0; r < table->rowCount(); ++r)
            out.append(table->item(r, col) ? table->item(r, col)->text() : QString());
        return out;
    }

private slots:
    void initTestCase()
    {
        // The slot name must match handleUrl exactly. Registering both schemes covers whichever
        // one the configured page uses.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "handleUrl");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "handleUrl");
    }

    void cleanupTestCase()
    {
        // Undoes the registrations from initTestCase.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void init()
    {
        m_opened.clear();
        // A new temporary folder per test keeps one test's installs and deletions out of the next.
        m_dir = new QTemporaryDir;
        QDir().mkpath(root());
        QDir().mkpath(m_dir->filePath(QStringLiteral("tmp")));
        // Two plug-ins with distinct names, descriptions, versions and authors. form expects
        // exactly these two rows, in this order.
        pkgtest::writePluginDir(
            root(), "a.cplugin", pkgtest::infoLua("甲", "a", "1.0", "第一个", "张三"), "function main(t) return t end");
        pkgtest::writePluginDir(
            root(), "b.cplugin", pkgtest::infoLua("乙", "b", "2.0", "第二个", "李四"), "function main(t) return t end");
        // Created only after both plug-in folders exist on disk.
        m_manager = new CPluginManager(root(), m_dir->filePath(QStringLiteral("tmp")));
        m_installAnswer = true;
    }

    // Chooses `path` in the window's file dialog and clicks "+".
    void addThroughDialog(pluginWindow& w, const QString& path)
    {
        // Accepts only once the dialog reports the typed path as its selection. Otherwise the next
        // tick types it again.
        whenDialogOpens([path](QFileDialog* d) {
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(path);
            if (d->selectedFiles() == QStringList{path})
                static_cast<QDialog*>(d)->accept();
        });
        // Returns only after the dialog, and any install question after it, has been answered by
        // the watcher.
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("button_add")), Qt::LeftButton);
        QVERIFY(m_dialogSeen);
    }
    void cleanup()
    {
        // Stops this test's watcher so none of its ticks can run during the next test.
        delete m_timer;
        m_timer = nullptr;
        delete m_manager;
        delete m_dir;
    }

    void form()
    {
        // Never shown: only properties and child widgets are checked.
        pluginWindow w(m_manager);
        QCOMPARE(w.windowTitle(), QStringLiteral("插件"));
        // Size, minimum and maximum are all equal, so the window is fixed and cannot be resized.
        QCOMPARE(w.size(), QSize(838, 528));
        QCOMPARE(w.minimumSize(), QSize(838, 528));
        QCOMPARE(w.maximumSize(), QSize(838, 528));
        QVERIFY(w.findChild<QWidget*>(QStringLiteral("centralwidget")));
        QVERIFY(w.findChild<QMenuBar*>(QStringLiteral("menubar")));
        QCOMPARE(w.findChild<QPushButton*>(QStringLiteral("button_add"))->text(), QStringLiteral("+"));
        QCOMPARE(w.findChild<QPushButton*>(QStringLiteral("button_delete"))->text(), QStringLiteral("-"));
        QCOMPARE(w.findChild<QCommandLinkButton*>(QStringLiteral("button_help"))->text(), QStringLiteral("帮助/下载"));
        QCOMPARE(w.findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("插件引擎:v1.2"));

        auto* table = w.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        QVERIFY(table);
        QCOMPARE(table->columnCount(), 4);
        QStringList headers;
        for (int c = 0; c < 4; ++c)
            headers.append(table->horizontalHeaderItem(c)->text());
        // The brace list is wrapped in parentheses because its commas would otherwise split the
        // QCOMPARE macro's arguments.
        QCOMPARE(headers, (QStringList{"名称", "描述", "版本", "作者"}));
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(column(table, 0), (QStringList{"甲", "乙"}));
        QCOMPARE(column(table, 1), (QStringList{"第一个", "第二个"}));
        QCOMPARE(column(table, 2), (QStringList{"1.0", "2.0"}));
        QCOMPARE(column(table, 3), (QStringList{"张三", "李四"}));
    }

    void addCancelledChangesNothing()
    {
        pluginWindow w(m_manager);
        w.show();
        auto* table = w.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        // Spies on the shared UpdateHub. A cancelled add must request no menu update.
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
        // A snapshot of the plug-in tree, compared after the cancel to prove nothing was written
        // or removed.
        const QStringList before = pkgtest::tree(root());
        whenDialogOpens([](QFileDialog* d) {
            QCOMPARE(d->nameFilters(), QStringList{"*.cpk"});
            // Rejecting is the same as pressing Cancel.
            d->reject();
        });
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("button_add")), Qt::LeftButton);
        QVERIFY(m_dialogSeen);
        QCOMPARE(menu.count(), 0);
        QCOMPARE(column(table, 0), (QStringList{"甲", "乙"}));
        QCOMPARE(pkgtest::tree(root()), before);
    }

    void addInstallsEachChosenPackage_data()
    {
        QTest::addColumn<bool>("good");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("good package") << true << QStringList{"丙", "甲", "乙"};
        QTest::newRow("failing package") << false << QStringList{"甲", "乙"};
    }
    void addInstallsEachChosenPackage()
    {
        QFETCH(bool, good);
        QFETCH(QStringList, rows);
        const QString path = m_dir->filePath(QStringLiteral("new.cpk"));
        // The installed folder is named by the MD5 of the bundle id, which decides the order.
        const QByteArray info = good ? pkgtest::infoLua("丙", "c") : QByteArray("plugin_name = 'no id'");
        QVERIFY(pkgtest::writeZip(path, pkgtest::plugin("c.cplugin", info, "function main(t) return t end")));
        pluginWindow w(m_manager);
        w.show();
        auto* table = w.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
        whenDialogOpens([path](QFileDialog* d) {
            // Typed into the file name field, as a user would; selectFile() is ignored while
            // the dialog's model is still loading the folder.
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit);
            edit->setText(path);
            if (d->selectedFiles() == QStringList{path})
                static_cast<QDialog*>(d)->accept(); // QFileDialog hides the public accept()
        });
        // The warning must be printed for the failing row. QTest both hides it and fails the test
        // if it never arrives.
        if (!good)
            QTest::ignoreMessage(
                QtWarningMsg, qPrintable(QStringLiteral("plugin %1 install error with return code : 5").arg(path)));
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("button_add")), Qt::LeftButton);
        QVERIFY(m_dialogSeen);
        // No error or other box may come up for either row.
        QCOMPARE(m_otherBoxes, QStringList{});
        QCOMPARE(menu.count(), 1);
        // Both lists are sorted because the row order follows the installed folder names, not the
        // names shown.
        QStringList shown = column(table, 0);
        shown.sort();
        QStringList expected = rows;
        expected.sort();
        QCOMPARE(shown, expected);
    }

    // The question names the plug-in, its author and version and warns about the user's rights;
    // replacing an installed bundle id is asked as such. Cancel installs nothing.
    void installAsksFirst_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QStringList>("rows");
        // Replacing rows first install a plug-in named 旧丙 with the same bundle id "c". Cancelling
        // the replacement leaves that old row in place.
        QTest::newRow("new, accepted") << false << true << QString("安装插件“丙”？") << QStringList{"丙", "甲", "乙"};
        QTest::newRow("new, cancelled") << false << false << QString("安装插件“丙”？") << QStringList{"甲", "乙"};
        QTest::newRow("replacing, accepted")
            << true << true << QString("替换已安装的插件“旧丙”？") << QStringList{"丙", "甲", "乙"};
        QTest::newRow("replacing, cancelled")
            << true << false << QString("替换已安装的插件“旧丙”？") << QStringList{"旧丙", "甲", "乙"};
    }
    void installAsksFirst()
    {
        QFETCH(bool, replacing);
        QFETCH(bool, answer);
        QFETCH(QString, question);
        QFETCH(QStringList, rows);
        const QString path = m_dir->filePath(QStringLiteral("ask.cpk"));
        if (replacing) {
            const QString old = m_dir->filePath(QStringLiteral("old.cpk"));
            QVERIFY(pkgtest::writeZip(old,
                pkgtest::plugin("c.cplugin", pkgtest::infoLua("旧丙", "c", "1.0"), "function main(t) return t end")));
            // The direct install must return 0 before the window opens, so the window starts with
            // three rows.
            QCOMPARE(m_manager->install(old), 0);
        }
        QVERIFY(pkgtest::writeZip(path,
            pkgtest::plugin(
                "c.cplugin", pkgtest::infoLua("丙", "c", "3.1", "d", "王五"), "function main(t) return t end")));
        pluginWindow w(m_manager);
        w.show();
        // Set before the click so the watcher answers the install question with this row's choice.
        m_installAnswer = answer;
        addThroughDialog(w, path);
        // Exactly one question per add, whether it is accepted or cancelled.
        QCOMPARE(m_installBoxes.size(), 1);
        const QString box = m_installBoxes.first();
        QVERIFY2(box.startsWith(question), qPrintable(box));
        // The author and version come from the new package's info, not from the installed one.
        QVERIFY2(box.contains(QStringLiteral("王五")) && box.contains(QStringLiteral("3.1")), qPrintable(box));
        QVERIFY2(box.contains(QStringLiteral("用户权限")), qPrintable(box));
        QStringList shown = column(w.findChild<QTableWidget*>(QStringLiteral("tableWidget")), 0);
        shown.sort();
        rows.sort();
        QCOMPARE(shown, rows);
    }

    void deleteWithoutSelectionDoesNothing()
    {
        pluginWindow w(m_manager);
        w.show();
        auto* table = w.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        // Leaves the table with no selected row for the delete button to act on.
        table->clearSelection();
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
        const QStringList before = pkgtest::tree(root());
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("button_delete")), Qt::LeftButton);
        QCOMPARE(menu.count(), 0);
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(pkgtest::tree(root()), before);
    }

    void deleteRemovesSelectedRow()
    {
        pluginWindow w(m_manager);
        w.show();
        auto* table = w.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        // Row 1 is 乙, the b.cplugin folder, so a.cplugin is the only folder expected to remain on
        // disk.
        table->selectRow(1);
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("button_delete")), Qt::LeftButton);
        QCOMPARE(menu.count(), 1);
        QCOMPARE(column(table, 0), QStringList{"甲"});
        QCOMPARE(QDir(root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"a.cplugin"});
    }

    // The page follows the deployment settings; each expected address is written out here, not
    // computed by the code under test.
    void helpOpensDeveloperPage_data()
    {
        QTest::addColumn<QString>("webUrl");
        QTest::addColumn<QString>("developer");
        QTest::addColumn<QUrl>("opened");
        // Each data row sets or removes both settings, so no value carries over from an earlier
        // row.
        QTest::newRow("defaults") << QString() << QString()
                                  << QUrl("https://localhost:8888/nubohub/developer.html?source=windows_client");
        QTest::newRow("own web address") << "https://clips.example.org:9443/" << QString()
                                         << QUrl("https://clips.example.org:8888/nubohub/developer.html"
                                                 "?source=windows_client");
        QTest::newRow("developer page set") << "https://clips.example.org"
                                            << "https://dev.example.org/plugins.html"
                                            << QUrl("https://dev.example.org/plugins.html?source=windows_client");
    }
    void helpOpensDeveloperPage()
    {
        QFETCH(QString, webUrl);
        QFETCH(QString, developer);
        QFETCH(QUrl, opened);
        // An empty column removes the key, so the window falls back to its default for that
        // setting.
        webUrl.isEmpty() ? clipUtils::remove(QStringLiteral("web_url"))
                         : clipUtils::setValue(QStringLiteral("web_url"), webUrl);
        developer.isEmpty() ? clipUtils::remove(QStringLiteral("developer"))
                            : clipUtils::setValue(QStringLiteral("developer"), developer);
        pluginWindow w(m_manager);
        w.show();
        QTest::mouseClick(w.findChild<QCommandLinkButton*>(QStringLiteral("button_help")), Qt::LeftButton);
        // The keys are removed before the compare, because a failing QCOMPARE returns early and
        // would otherwise leave the settings for later tests.
        clipUtils::remove(QStringLiteral("web_url"));
        clipUtils::remove(QStringLiteral("developer"));
        // Exactly one URL may be opened per click.
        QCOMPARE(m_opened, QList<QUrl>{opened});
    }
};

// QTEST_MAIN creates the QApplication that the widgets and topLevelWidgets need.
QTEST_MAIN(TestPluginWindow)
#include "tst_pluginwindow.moc"
