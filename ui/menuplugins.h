// The tray menu's narrow view of the plug-ins: the installed ones, listed and run. Keeping it here keeps the plug-in
// engine's types out of the menu's code.
//
// Rules: GUI thread only. A plug-in value is valid until the next install or removal; the
// plug-in manager refuses stale values, and every change rebuilds the menu.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>

namespace menuplugins {

struct PluginEntry {
    QString name;
    QVariant value; // the PluginObject, carried in the action's data
};

// The installed plug-ins in the plug-in manager's order.
QList<PluginEntry> installedPlugins();
// The plug-in's output for `text`; empty when it failed or `plugin` holds no plug-in.
QString runPlugin(const QVariant& plugin, const QString& text);

} // namespace menuplugins
