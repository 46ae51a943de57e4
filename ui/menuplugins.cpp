#include "ui/menuplugins.h"

#include "app/singleton.h"
#include "plugins/pluginmanager.h"

#include <QDebug>

namespace menuplugins {

QList<PluginEntry> installedPlugins()
{
    QList<PluginEntry> entries;
    for (const PluginObject& plugin : Singleton<CPluginManager>::shared()->plugins())
        entries.append({plugin.name, QVariant::fromValue(plugin)});
    return entries;
}

QString runPlugin(const QVariant& plugin, const QString& text)
{
    if (!plugin.canConvert<PluginObject>()) {
        qWarning() << "menu: plug-in action without a plug-in";
        return {};
    }
    return Singleton<CPluginManager>::shared()->run(plugin.value<PluginObject>(), text);
}

} // namespace menuplugins
