// One logging category per client subsystem, so that one part can be made talkative without
// the others: QT_LOGGING_RULES="nubo.net.debug=true" (or a qtlogging.ini) turns on the
// service client's debug lines. The log file's line format does not depend on the category.
//
// Rule: a subsystem logs through its own category (qCDebug(lcUi) ..., qCWarning(lcStore, ...)),
// never through the bare qDebug()/qWarning() of the default category.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp) // nubo.app: queues and singletons
Q_DECLARE_LOGGING_CATEGORY(lcFrame) // nubo.frame: start-up, log file, the end of the process
Q_DECLARE_LOGGING_CATEGORY(lcPlatform) // nubo.platform: hot keys, key strokes, power events, lock
Q_DECLARE_LOGGING_CATEGORY(lcConfig) // nubo.config: settings and data directories
Q_DECLARE_LOGGING_CATEGORY(lcStore) // nubo.store: clipboard.db and its queries
Q_DECLARE_LOGGING_CATEGORY(lcCapture) // nubo.capture: clipboard in and out
Q_DECLARE_LOGGING_CATEGORY(lcCrypto) // nubo.crypto: content key and encrypted forms
Q_DECLARE_LOGGING_CATEGORY(lcNet) // nubo.net: service requests, push, pull, files, favourites
Q_DECLARE_LOGGING_CATEGORY(lcNotify) // nubo.notify: the MQTT channel and its messages
Q_DECLARE_LOGGING_CATEGORY(lcPlugins) // nubo.plugins: plug-in engine and manager
Q_DECLARE_LOGGING_CATEGORY(lcUi) // nubo.ui: tray menu, shortcut, windows
