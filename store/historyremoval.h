// Removing history items together with their content files: the local halves of "删除" and of
// clearing the history, shared by the tray menu and the settings window.
//
// Rule: a content file goes only when no remaining row uses its hash; favourites survive a
// clear.
#pragma once

#include <QString>

namespace historyremoval {

// Deletes every row with this hash (any category) and its files in files/, zip/ and, with a
// key hash, encrypt/.
void removeWithFiles(const QString& fileHash, const QString& keyHash);

// Deletes every non-favourite row and the files no remaining row uses; the number of rows.
int clearLocal();

} // namespace historyremoval
