/*
 * Thin wrappers over History. removeWithFiles deletes the rows and then the three files
 * unconditionally. clearLocal removes only files no remaining row uses and reports the removed
 * count.
 */
#include "store/historyremoval.h"

#include "store/history.h"

namespace historyremoval {

void removeWithFiles(const QString& fileHash, const QString& keyHash)
{
    History::deleteHistoryWithFileHash(fileHash);
    History::removeFiles(fileHash, keyHash);
}

int clearLocal()
{
    const QList<History> removed = History::cleanAllHistory();
    History::removeUnusedFiles(removed);
    return static_cast<int>(removed.size());
}

} // namespace historyremoval
