// CPluginManager: the process-wide owner of the plug-in engine context — loads the installed
// plug-ins at construction, lists them as PluginObject values, installs and removes packages,
// runs a plug-in's `main` on a text, and gives every script the host library "app"
// (app.openURL).
//
// Rules: GUI thread only (the engine has no locking). Scripts run in a child process (see run),
// so a script's global changes during a run are not kept. A PluginObject points into the engine and
// dies with the next install or removal; `run` refuses objects of an earlier generation, and
// every install/remove emits UpdateHub::menuUpdateRequested so menus are rebuilt with fresh
// objects.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

struct plugin_context;
struct plugin_record;

struct PluginObject {
    plugin_record* handle = nullptr; // not owned
    QString name;
    QString desc;
    QString version;
    QString author;
    QString bundle_id;
    // The manager's load generation this object was listed in; guards against stale handles.
    quint64 generation = 0;
};
Q_DECLARE_METATYPE(PluginObject)

class CPluginManager : public QObject {
    Q_OBJECT
public:
    // Uses CFileManager's plug-ins and tmp directories.
    CPluginManager();
    // Explicit directories (tests, tools).
    CPluginManager(const QString& root, const QString& tmp);
    ~CPluginManager() override;

    QList<PluginObject> plugins() const;
    // The plug-in's result, or an empty string when `main` failed or the object is stale. The
    // script runs in a child process with a deadline; one that overruns it is disabled (it
    // stays so across restarts until reinstalled) and pluginDisabled is emitted.
    QString run(const PluginObject& plugin, const QString& text);
    // Returns the engine's code (0 = installed); failures are logged as warnings.
    int install(const QString& path);
    // The description in a package, read without installing it (no handle); false when the
    // package would not install.
    bool packageInfo(const QString& path, PluginObject& info) const;
    // The installed plug-in with this bundle id, if any.
    bool installed(const QString& bundleId, PluginObject& found) const;
    void remove(const PluginObject& plugin);

    static QString engineVersion();

signals:
    // A plug-in ran past its deadline and has been disabled; the window and menu say so.
    void pluginDisabled(const QString& name);

private:
    void disable(const PluginObject& plugin);
    void init(const QString& root, const QString& tmp);
    bool isCurrent(const PluginObject& plugin) const;

    plugin_context* m_context = nullptr;
    quint64 m_generation = 1;
};
