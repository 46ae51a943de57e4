/*
 * Bridges the C plug-in engine to the Qt side. init installs the engine's log hook and an open
 * hook that adds an `app` library to every main.lua interpreter, then creates the context, sets a
 * trial-load limit and loads the installed plug-ins. plugins() turns the context's records into
 * PluginObject values stamped with m_generation. install, remove and disable bump that counter,
 * and isCurrent turns away objects from an older generation before run or remove touch their
 * handle. run executes main in a child process, opens the URLs that child sends back, and disables
 * a plug-in that timed out.
 */
#include "plugins/pluginmanager.h"

#include "app/logcategories.h"
#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/filemanager.h"
#include "plugins/engine/plugin_engine.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <QtDebug>

#include <cstdlib>

#include <lauxlib.h>
#include <lua.h>

namespace {

// Kept apart from the Lua function: nothing in here may raise a Lua error, which would jump
// over these C++ destructors.
void openUrlText(const char* text, size_t size)
{
    // Shared by app.openURL in this process and by URLs relayed from an isolated child.
    const QUrl url(QString::fromUtf8(text, static_cast<qsizetype>(size)));
    QDesktopServices::openUrl(url);
}

// Only string or number arguments are opened, a number converted in place; any other argument is
// ignored, and the call always returns an empty string. Inside an isolated child plugin_emit_url
// writes the URL to the pipe and returns 1; otherwise it returns 0 and the URL opens here.
int app_openURL(lua_State* L)
{
    const int type = lua_type(L, 1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t size = 0;
        const char* text = lua_tolstring(L, 1, &size);
        // In an isolated run the script lives in a child process: the URL goes to this one.
        if (!plugin_emit_url(text, size))
            openUrlText(text, size);
    }
    lua_pushstring(L, "");
    return 1;
}

const luaL_Reg appLibrary[] = {
    {"openURL", app_openURL},
    {nullptr, nullptr},
};

int luaopen_app(lua_State* L)
{
    luaL_newlib(L, appLibrary);
    return 1;
}

void registerHostLibrary(lua_State* L)
{
    // Sets the global `app` and pops the module table that luaL_requiref leaves on the stack.
    luaL_requiref(L, "app", luaopen_app, 1);
    lua_pop(L, 1);
}

// Adapts openUrlText to the on_url callback of plugin_run_isolated; the user pointer is unused.
void openUrlFromRun(const char* url, size_t size, void*) { openUrlText(url, size); }

// The child of an isolated run gets the engine's own limit; this one adds room for starting it.
constexpr unsigned kRunGraceMs = 1000;

// Engine errors become warnings; every other level is logged as debug.
void engineLog(int level, const char* message)
{
    if (level == PLUGIN_LOG_ERROR)
        qCWarning(lcPlugins, "plugin engine: %s", message);
    else
        qCDebug(lcPlugins, "plugin engine: %s", message);
}

} // namespace

CPluginManager::CPluginManager()
{
    const QString root = CFileManager::pluginsDir();
    qCInfo(lcPlugins).noquote() << "plugins dir:" << root;
    init(root, CFileManager::tmpDir());
}

CPluginManager::CPluginManager(const QString& root, const QString& tmp) { init(root, tmp); }

CPluginManager::~CPluginManager() { plugin_context_free(m_context); }

// If the context cannot be made, m_context stays null and the other methods return empty results
// or do nothing. A directory failure is only logged; loading still proceeds.
void CPluginManager::init(const QString& root, const QString& tmp)
{
    qRegisterMetaType<PluginObject>("PluginObject");
    plugin_log_hook = engineLog;
    plugin_open_hook = registerHostLibrary;
    m_context = plugin_context_new();
    if (!m_context) {
        qCWarning(lcPlugins, "plugin engine: cannot create a context");
        return;
    }
    // A main.lua that blocks while loading must not hold the GUI thread either.
    plugin_context_set_trial_load(m_context, plugin_engine_time_limit_ms() + kRunGraceMs);
    if (!plugin_context_set_dirs(QFile::encodeName(root).constData(), QFile::encodeName(tmp).constData(), m_context))
        qCWarning(lcPlugins).noquote() << "plugin engine: directories not usable:" << root << tmp;
    plugin_context_load_all(m_context);
}

QList<PluginObject> CPluginManager::plugins() const
{
    QList<PluginObject> list;
    if (!m_context)
        return list;
    // handle is the raw record pointer; it is only usable while the context still holds it, which
    // isCurrent checks.
    for (int i = 0; i < m_context->count; ++i) {
        plugin_record* r = m_context->plugins[i];
        PluginObject o;
        o.handle = r;
        o.name = QString::fromUtf8(r->name);
        o.desc = QString::fromUtf8(r->desc);
        o.version = QString::fromUtf8(r->version);
        o.author = QString::fromUtf8(r->author);
        o.bundle_id = QString::fromUtf8(r->bundle_id);
        o.generation = m_generation;
        list.append(o);
    }
    return list;
}

// Both tests are needed: the generation rejects objects made before the last install, remove or
// disable, and the pointer scan rejects a handle the context no longer holds.
bool CPluginManager::isCurrent(const PluginObject& plugin) const
{
    if (!m_context || !plugin.handle || plugin.generation != m_generation)
        return false;
    for (int i = 0; i < m_context->count; ++i)
        if (m_context->plugins[i] == plugin.handle)
            return true;
    return false;
}

QString CPluginManager::run(const PluginObject& plugin, const QString& text)
{
    if (!isCurrent(plugin)) {
        qCWarning(lcPlugins).noquote() << "plugin" << plugin.name << "is no longer loaded; nothing run";
        return QString();
    }
    // input outlives the call, so the text pointer stays valid for it.
    const QByteArray input = text.toUtf8();
    char* result = nullptr;
    const unsigned limit = plugin_engine_time_limit_ms() + kRunGraceMs;
    // URLs the script opens arrive through openUrlFromRun during this call, on this thread; result
    // is heap memory owned here, and free accepts the null left on failure.
    const int status = plugin_run_isolated(plugin.handle, input.constData(), limit, &result, openUrlFromRun, nullptr);
    QString output;
    if (status == PLUGIN_RUN_OK)
        output = QString::fromUtf8(result);
    free(result);
    // A time-out disables the plug-in and returns an empty string, as any failure does.
    if (status == PLUGIN_RUN_TIMEOUT)
        disable(plugin);
    return output;
}

// The path is read from the handle before plugin_context_reload, after which the handle may no
// longer be valid; bumping the generation makes every earlier PluginObject fail isCurrent.
void CPluginManager::disable(const PluginObject& plugin)
{
    const QString reason = QStringLiteral("main ran past its time limit");
    plugin_disable(plugin.handle->path, reason.toUtf8().constData());
    qCWarning(lcPlugins).noquote() << "plugin" << plugin.name << "disabled:" << reason;
    plugin_context_reload(m_context);
    ++m_generation;
    emit pluginDisabled(plugin.name);
    emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
}

// Without a context the result is PLUGIN_INSTALL_UNZIP_FAILED; the menu update is requested on
// success and failure alike.
int CPluginManager::install(const QString& path)
{
    int code = PLUGIN_INSTALL_UNZIP_FAILED;
    if (m_context)
        code = plugin_install(path.toUtf8().constData(), m_context);
    if (code == PLUGIN_INSTALL_OK)
        ++m_generation;
    else
        qCWarning(lcPlugins).noquote()
            << QStringLiteral("plugin %1 install error with return code : %2").arg(path).arg(code);
    emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    return code;
}

void CPluginManager::remove(const PluginObject& plugin)
{
    if (!isCurrent(plugin)) {
        qCWarning(lcPlugins).noquote() << "plugin" << plugin.name << "is no longer loaded; nothing removed";
        return;
    }
    plugin_remove(plugin.handle->path, m_context);
    ++m_generation;
    emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
}

// Reads a package's info into a temporary record and frees it; info is reset first, so only the
// five text fields come from the package.
bool CPluginManager::packageInfo(const QString& path, PluginObject& info) const
{
    if (!m_context)
        return false;
    plugin_record* r = plugin_package_info(path.toUtf8().constData(), m_context->tmp);
    if (!r)
        return false;
    info = PluginObject{};
    info.name = QString::fromUtf8(r->name);
    info.desc = QString::fromUtf8(r->desc);
    info.version = QString::fromUtf8(r->version);
    info.author = QString::fromUtf8(r->author);
    info.bundle_id = QString::fromUtf8(r->bundle_id);
    plugin_record_free(r);
    return true;
}

// Linear scan of a fresh plugins() list; the first match wins and carries the current generation.
bool CPluginManager::installed(const QString& bundleId, PluginObject& found) const
{
    for (const PluginObject& plugin : plugins()) {
        if (plugin.bundle_id == bundleId) {
            found = plugin;
            return true;
        }
    }
    return false;
}

QString CPluginManager::engineVersion() { return QString::fromLatin1(plugin_engine_version()); }
