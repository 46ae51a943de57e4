// syncentries: the history-sync half of the service adapter — what the tray menu's pull,
// favourites and remote delete entries do on top of net/, and the wiring of the
// sync services to the hub and the windows. The SyncEntryPoints implementation forwards those
// entries here.
//
// Rule: every callback runs exactly once, on the GUI thread, after the request finished (or
// could not be sent); nothing here blocks.
#pragma once

#include <QString>
#include <functional>

class History;

namespace syncentries {

// Connects the hub's push request to the history push, the file service's clipboard notices to
// the tray, and makes the services exist. Called once at start-up, after the windows.
void wire();

void pullHistory(std::function<void(bool ok)> finished);
void fetchFavourites(std::function<void(bool ok)> finished);
void sendFavourite(const History& item, std::function<void()> finished);
void deleteRemote(const History& item, std::function<void(bool deleted, bool parsed)> finished);

} // namespace syncentries
