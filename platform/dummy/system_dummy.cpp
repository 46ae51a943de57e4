// The operating-system services for builds on systems without a backend of their own: one
// instance is not enforced, no start-up entry exists, nothing counts as copied files and no
// termination request arrives.
#include "platform/autostart.h"
#include "platform/copiedfiles.h"
#include "platform/singleinstance.h"
#include "platform/terminationsignals.h"

#include <QDir>

namespace platform {

bool acquireSingleInstance(const QString&) { return true; }

QString runtimeDir() { return QDir::tempPath(); }

void setAutoStart(const QString&, const QString&) { }

void removeAutoStart(const QString&) { }

QString autoStartPath(const QString&) { return {}; }

bool holdsCopiedFiles(const QMimeData*) { return false; }

QList<QUrl> copiedFileUrls(const QMimeData*) { return {}; }

void onTerminationRequest(std::function<void()>) { }

} // namespace platform
