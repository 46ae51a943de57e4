// CPluginManager: listing, running, installing and removing through the engine, the host
// library "app" seen by scripts, the menu update after each change, and our sample plug-ins.
#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/filemanager.h"
#include "plugins/engine/plugin_engine.h"
#include "plugins/pluginmanager.h"
#include "tests/plugins/packagebuilder.h"
#include "tests/support/testhome.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using pkgtest::Entries;

class TestPluginManager : public QObject {
    Q_OBJECT

public slots:
    // Receives every URL that QDesktopServices would open for the four schemes registered in
    // initTestCase, so app.openURL is recorded instead of starting a browser.
    void handleUrl(const QUrl& url) { m_opened.append(url); }

private:
    QList<QUrl> m_opened;
    QTemporaryDir* m_dir = nullptr;

    // Valid only between init and cleanup, while m_dir exists.
    QString root() const { return m_dir->filePath(QStringLiteral("plugins")); }
    QString tmp() const { return m_dir->filePath(QStringLiteral("tmp")); }
    // Writes the zip into the test's temporary folder; qFatal ends the whole run if that fails,
    // because no later check would mean anything.
    QString package(const QString& name, const Entries& entries)
    {
        const QString path = m_dir->filePath(name);
        if (!pkgtest::writeZip(path, entries))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }
    // NUBO_SAMPLES_DIR is a string-literal macro joined at compile time; the name is given without
    // the .cpk suffix.
    static QString samplePackage(const QString& name)
    {
        return QStringLiteral(NUBO_SAMPLES_DIR "/") + name + QStringLiteral(".cpk");
    }

private slots:
    void initTestCase()
    {
        // The slot is named by string, so handleUrl must stay a slot for the registration to work.
        for (const char* scheme : {"nubotest", "http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "handleUrl");
    }

    void cleanupTestCase()
    {
        // Unregistered so QDesktopServices does not keep calling into this object after the tests
        // end.
        for (const char* scheme : {"nubotest", "http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    void init()
    {
        m_opened.clear();
        m_dir = new QTemporaryDir;
        QVERIFY(QDir().mkpath(root()));
        QVERIFY(QDir().mkpath(tmp()));
    }
    void cleanup()
    {
        delete m_dir;
        m_dir = nullptr;
    }

    // What no in-process hook can stop: a blocking command, a pathological pattern in C, a
    // finalizer-free endless loop. The run ends within the deadline, the plug-in is disabled
    // with a signal for the message, and a new manager (the next start) does not list it.
    void blockingScriptsAreStoppedAndDisabled_data()
    {
        QTest::addColumn<QByteArray>("main");
        QTest::newRow("sleeping command") << QByteArray("function main(t) os.execute('sleep 30') return t end");
        QTest::newRow("pathological pattern") << QByteArray(
            "function main(t) return tostring(string.find(string.rep('a', 40), string.rep('a*', 30) .. 'b')) end");
        QTest::newRow("endless loop") << QByteArray("function main(t) while true do end end");
    }
    void blockingScriptsAreStoppedAndDisabled()
    {
        QFETCH(QByteArray, main);
        // A shorter engine-wide limit keeps each row fast; it is put back at the end of the test.
        plugin_engine_set_time_limit_ms(300);
        pkgtest::writePluginDir(root(), QStringLiteral("slow.cplugin"), pkgtest::infoLua("慢", "com.slow"), main);
        {
            // Scoped so this manager is destroyed before the restarted one is built over the same
            // folders.
            CPluginManager manager(root(), tmp());
            QCOMPARE(manager.plugins().size(), 1);
            QSignalSpy disabled(&manager, &CPluginManager::pluginDisabled);
            QElapsedTimer timer;
            timer.start();
            // A stopped run gives an empty QString; 5000 ms is far above the 300 ms limit but far
            // below the 30 s sleep.
            QCOMPARE(manager.run(manager.plugins().first(), QStringLiteral("x")), QString());
            QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
            QCOMPARE(disabled.count(), 1);
            // The signal's first argument is the plug-in's name as given in info.lua.
            QCOMPARE(disabled.first().first().toString(), QString("慢"));
            // The stopped plug-in leaves the list at once, without a rescan.
            QCOMPARE(manager.plugins().size(), 0);
        }
        // Only what was left on disk is seen here, so the disabled state must have been written to
        // the plug-in folder.
        CPluginManager restarted(root(), tmp());
        QCOMPARE(restarted.plugins().size(), 0);
        plugin_engine_set_time_limit_ms(PLUGIN_DEFAULT_TIME_LIMIT_MS);
    }

    void blockingMainLuaIsNotLoadedAndDisabled()
    {
        plugin_engine_set_time_limit_ms(300);
        // The sleep runs at the top level of main.lua, so it blocks while the manager's
        // constructor loads the plug-in.
        pkgtest::writePluginDir(root(), QStringLiteral("slow.cplugin"), pkgtest::infoLua("慢", "com.slow"),
            "os.execute('sleep 30') function main(t) return t end");
        QElapsedTimer timer;
        timer.start();
        CPluginManager manager(root(), tmp());
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(manager.plugins().size(), 0);
        // The disabled state is a marker file inside the plug-in's own folder.
        QVERIFY(QFile::exists(root() + QStringLiteral("/slow.cplugin/" PLUGIN_DISABLED_MARK)));
        plugin_engine_set_time_limit_ms(PLUGIN_DEFAULT_TIME_LIMIT_MS);
    }

    void installListRunRemove()
    {
        CPluginManager manager(root(), tmp());
        QCOMPARE(manager.plugins().size(), 0);
        // menuUpdateRequested is emitted on the shared UpdateHub; the count goes up by one for
        // each install and each remove.
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);

        // Arguments in the order checked below: name, bundle id, version, description, author.
        const QByteArray info = pkgtest::infoLua("大写", "com.test.upper", "2.1", "把字母变成大写", "作者甲");
        // install returns 0 on success.
        QCOMPARE(manager.install(package(QStringLiteral("upper.cpk"),
                     pkgtest::plugin("upper.cplugin", info, "function main(text) return text:upper() end"))),
            0);
        QCOMPARE(menu.count(), 1);
        const QList<PluginObject> list = manager.plugins();
        QCOMPARE(list.size(), 1);
        const PluginObject p = list.first();
        QCOMPARE(p.name, QStringLiteral("大写"));
        QCOMPARE(p.desc, QStringLiteral("把字母变成大写"));
        QCOMPARE(p.version, QStringLiteral("2.1"));
        QCOMPARE(p.author, QStringLiteral("作者甲"));
        QCOMPARE(p.bundle_id, QStringLiteral("com.test.upper"));
        QVERIFY(p.handle);
        // text:upper() changes only the ASCII letters; the Chinese bytes pass through, giving "ABC
        // 中文".
        QCOMPARE(manager.run(p, QStringLiteral("abc 中文")), QStringLiteral("ABC 中文"));

        // The value travels in a QVariant, as in the tray menu's action data.
        const QVariant v = QVariant::fromValue(p);
        // PluginObject must be registered with the meta-type system under this exact name for the
        // lookup by name to match.
        QCOMPARE(QMetaType::fromName("PluginObject"), QMetaType::fromType<PluginObject>());
        QCOMPARE(manager.run(v.value<PluginObject>(), QStringLiteral("x")), QStringLiteral("X"));

        manager.remove(p);
        QCOMPARE(menu.count(), 2);
        QCOMPARE(manager.plugins().size(), 0);
        // remove also deletes the plug-in's folder from disk, leaving the root empty.
        QCOMPARE(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
    }

    void failedInstallLogsAndKeepsPlugins_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<int>("code");
        // Each kind of broken package has its own return code, which install returns and writes
        // into the warning checked below.
        QTest::newRow("no Payload") << Entries{{"x/y.txt", "y"}} << 3;
        QTest::newRow("no .cplugin") << pkgtest::plugin("plain", pkgtest::infoLua("X", "x"), "") << 4;
        QTest::newRow("bad info.lua") << pkgtest::plugin("x.cplugin", "plugin_name = 'X'", "") << 5;
    }
    void failedInstallLogsAndKeepsPlugins()
    {
        QFETCH(Entries, entries);
        QFETCH(int, code);
        pkgtest::writePluginDir(root(), "a.cplugin", pkgtest::infoLua("A", "a"), "function main(t) return 'a' end");
        CPluginManager manager(root(), tmp());
        // value(0) gives a default PluginObject if the list were empty; the later run checks that
        // this object still works.
        const PluginObject before = manager.plugins().value(0);
        QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);

        const QString path = package(QStringLiteral("bad.cpk"), entries);
        // The warning must be announced before install emits it, and its text must match exactly,
        // with the package path and the code.
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("plugin %1 install error with return code : %2").arg(path).arg(code)));
        QCOMPARE(manager.install(path), code);
        QCOMPARE(menu.count(), 1); // the menu is rebuilt whatever the outcome
        QCOMPARE(manager.plugins().size(), 1);
        // An object taken before the failed install still runs, so a failed install does not
        // replace the loaded plug-ins.
        QCOMPARE(manager.run(before, QStringLiteral("x")), QStringLiteral("a")); // still the same objects
    }

    void staleObjectsAreRefused()
    {
        pkgtest::writePluginDir(root(), "a.cplugin", pkgtest::infoLua("A", "a"), "function main(t) return 'a' end");
        pkgtest::writePluginDir(root(), "b.cplugin", pkgtest::infoLua("B", "b"), "function main(t) return 'b' end");
        CPluginManager manager(root(), tmp());
        const QList<PluginObject> old = manager.plugins();
        QCOMPARE(old.size(), 2);
        manager.remove(old.at(0));
        QCOMPARE(manager.plugins().size(), 1);

        // "b" was reloaded: the object listed before the removal is stale, even if the
        // allocator hands out the same address again.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no longer loaded")));
        // Removing "a" reloaded "b", so the old "b" object must be refused with a warning rather
        // than run.
        QCOMPARE(manager.run(old.at(1), QStringLiteral("x")), QString());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no longer loaded")));
        // Removing through a stale object is refused too, and the current "b" stays listed.
        manager.remove(old.at(1));
        QCOMPARE(manager.plugins().size(), 1);
        QCOMPARE(manager.run(manager.plugins().at(0), QStringLiteral("x")), QStringLiteral("b"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no longer loaded")));
        // A default-constructed object is refused with the same warning.
        QCOMPARE(manager.run(PluginObject(), QStringLiteral("x")), QString());
    }

    void failingMainGivesEmptyText()
    {
        pkgtest::writePluginDir(root(), "e.cplugin", pkgtest::infoLua("E", "e"), "function main(t) error('no') end");
        CPluginManager manager(root(), tmp());
        // A Lua error inside main gives empty text rather than an error message.
        const QString out = manager.run(manager.plugins().value(0), QStringLiteral("x"));
        QVERIFY(out.isEmpty());
    }

    void openURL_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QList<QUrl>>("opened");
        // Only string arguments reach the handler; the table, nil, no-argument and function rows
        // must open nothing.
        QTest::newRow("string") << QByteArray("'nubotest://host/path?q=1'")
                                << QList<QUrl>{QUrl(QStringLiteral("nubotest://host/path?q=1"))};
        QTest::newRow("UTF-8 string") << QByteArray("'https://example.org/中文'")
                                      << QList<QUrl>{QUrl(QStringLiteral("https://example.org/中文"))};
        QTest::newRow("table") << QByteArray("{}") << QList<QUrl>{};
        QTest::newRow("table with a url") << QByteArray("{'nubotest://x'}") << QList<QUrl>{};
        QTest::newRow("nil") << QByteArray("nil") << QList<QUrl>{};
        QTest::newRow("no argument") << QByteArray("") << QList<QUrl>{};
        QTest::newRow("function") << QByteArray("print") << QList<QUrl>{};
    }
    void openURL()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QList<QUrl>, opened);
        // The script returns type(r), r and the count of results from a call with no argument;
        // "string::1" therefore means openURL always returns exactly one empty string, whatever it
        // was given.
        pkgtest::writePluginDir(root(), "u.cplugin", pkgtest::infoLua("U", "u"),
            "function main(t)\n"
            "  local r = app.openURL("
                + argument
                + ")\n"
                  "  return type(r) .. ':' .. r .. ':' .. select('#', app.openURL()) \n"
                  "end\n");
        CPluginManager manager(root(), tmp());
        QCOMPARE(manager.plugins().size(), 1);
        QCOMPARE(manager.run(manager.plugins().at(0), QStringLiteral("x")), QStringLiteral("string::1"));
        QCOMPARE(m_opened, opened);
    }

    void samples_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        // Expected trimspace behaviour: ends trimmed and each run of blanks, including U+3000 and
        // U+00A0, becomes one ASCII space; e.g. "  a \t b\n\n c  " gives "a b c".
        const QString trim = QStringLiteral("整理空白");
        QTest::newRow("trim: ends and runs") << "trimspace" << trim << "  a \t b\n\n c  "
                                             << "a b c";
        QTest::newRow("trim: ideographic and no-break spaces")
            << "trimspace" << trim << QStringLiteral("\u3000前\u3000\u3000后\u00a0") << QStringLiteral("前 后");
        QTest::newRow("trim: nothing to do") << "trimspace" << trim << "a b"
                                             << "a b";
        QTest::newRow("trim: only blanks") << "trimspace" << trim << " \n\t "
                                           << "";
        QTest::newRow("trim: empty") << "trimspace" << trim << ""
                                     << "";
        const QString half = QStringLiteral("全角转半角");
        // Expected halfwidth behaviour: full-width ASCII forms and U+3000 become their ASCII
        // counterparts, while "。", CJK text and half-width katakana stay unchanged.
        QTest::newRow("half: letters, digits, punctuation")
            << "halfwidth" << half << QStringLiteral("ＡＢＣｘｙｚ０１２！？～") << "ABCxyz012!?~";
        QTest::newRow("half: ideographic space")
            << "halfwidth" << half << QStringLiteral("全角　空格") << QStringLiteral("全角 空格");
        QTest::newRow("half: mixed") << "halfwidth" << half << QStringLiteral("ｈｅｌｌｏ，ｗｏｒｌｄ。")
                                     << QStringLiteral("hello,world。");
        QTest::newRow("half: other text unchanged")
            << "halfwidth" << half << QStringLiteral("中文 abc ｶﾅ") << QStringLiteral("中文 abc ｶﾅ");
    }
    void samples()
    {
        QFETCH(QString, sample);
        QFETCH(QString, name);
        QFETCH(QString, input);
        QFETCH(QString, output);
        CPluginManager manager(root(), tmp());
        // Each row installs the sample package from source into a fresh root, then checks its name
        // and output.
        QCOMPARE(manager.install(samplePackage(sample)), 0);
        QCOMPARE(manager.plugins().size(), 1);
        QCOMPARE(manager.plugins().at(0).name, name);
        QCOMPARE(manager.run(manager.plugins().at(0), input), output);
    }

    void sharedManagerUsesDataDirectories()
    {
        testsupport::wipeHome();
        // The shared manager works on the folders given by CFileManager rather than the test
        // folders.
        CPluginManager* shared = Singleton<CPluginManager>::shared();
        QCOMPARE(shared->install(samplePackage(QStringLiteral("halfwidth"))), 0);
        QCOMPARE(shared->install(samplePackage(QStringLiteral("trimspace"))), 0);
        // An installed plug-in's folder is named by the MD5 hex of its bundle id plus ".cplugin";
        // this rebuilds that name for the halfwidth sample.
        const QString id = QString::fromLatin1(
            QCryptographicHash::hash("com.orvelan.nubo-desk.halfwidth", QCryptographicHash::Md5).toHex());
        QVERIFY(QDir(CFileManager::pluginsDir()).exists(id + QStringLiteral(".cplugin")));
        // Exactly the two installed folders are present, and tmp is empty after both installs.
        QCOMPARE(QDir(CFileManager::pluginsDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
        QCOMPARE(QDir(CFileManager::tmpDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
        QCOMPARE(shared->plugins().size(), 2);
        // A second manager on the same folders sees them: they survive a restart.
        CPluginManager again(CFileManager::pluginsDir(), CFileManager::tmpDir());
        QCOMPARE(again.plugins().size(), 2);
        // The engine version is a fixed string.
        QCOMPARE(CPluginManager::engineVersion(), QStringLiteral("1.2"));
    }
};

QTEST_MAIN(TestPluginManager)
#include "tst_pluginmanager.moc"
