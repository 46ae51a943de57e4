/*
 * Lists and runs the installed plug-ins through the process-wide CPluginManager. The first call to
 * manager() also connects that manager's pluginDisabled signal to a warning box that does not
 * block, so a plug-in stopped for running too long is reported whichever caller ran it.
 */
#include "ui/menuplugins.h"

#include "app/logcategories.h"
#include "app/singleton.h"
#include "plugins/pluginmanager.h"

#include <QDebug>
#include <QMessageBox>

namespace menuplugins {

namespace {

// Says (without blocking the menu) that a plug-in was stopped and disabled.
void showDisabled(const QString& name)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("插件"),
        QStringLiteral("插件“%1”运行超时，已被停用。").arg(name), QMessageBox::Ok);
    box->setInformativeText(QStringLiteral("它运行超过了时间限制。重新安装该插件后可再次使用。"));
    // The box is freed when it closes, and show() is used rather than exec(), so no nested event
    // loop holds up the tray menu.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

CPluginManager* manager()
{
    CPluginManager* shared = Singleton<CPluginManager>::shared();
    static bool s_connected = false;
    // The connection is made once per process; connecting again would show each warning twice.
    if (!s_connected) {
        QObject::connect(shared, &CPluginManager::pluginDisabled, shared, &showDisabled);
        s_connected = true;
    }
    return shared;
}

} // namespace

QList<PluginEntry> installedPlugins()
{
    QList<PluginEntry> entries;
    for (const PluginObject& plugin : manager()->plugins())
        entries.append({plugin.name, QVariant::fromValue(plugin)});
    return entries;
}

QString runPlugin(const QVariant& plugin, const QString& text)
{
    if (!plugin.canConvert<PluginObject>()) {
        qCWarning(lcUi) << "menu: plug-in action without a plug-in";
        return {};
    }
    return manager()->run(plugin.value<PluginObject>(), text);
}

} // namespace menuplugins
