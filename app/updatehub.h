// UpdateHub: the meeting point between components that change what the tray menu shows or what
// must be pushed, and the components that react (the tray menu, the history push).
//
// Emitters do not need to know whether a receiver exists yet; the tray menu connects
// `menuUpdateRequested` to its own update signal and the history service connects
// `historyPushRequested` to its push when they are created.
#pragma once

#include <QObject>

class UpdateHub : public QObject {
    Q_OBJECT
signals:
    // The history or the plug-ins changed: the tray menu rebuilds.
    void menuUpdateRequested();
    // A history item was stored or released: the push sends the next unsent item.
    void historyPushRequested();
};
