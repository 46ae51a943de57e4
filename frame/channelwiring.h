// The notification channel's place in the running client: its services over the service client,
// the tray's notice of a remote item, the recovery after suspend and network changes, the
// account changes it follows and the sync state on the tray icon.
// Rule: called once at start-up on the GUI thread, after the settings window (tray icon) and
// QMainQueue exist.
#pragma once

class ChannelServices;
class SyncStatus;

namespace app {

void wireNotificationChannel();

// The sync state shown on the tray icon (and asked for by the command line's status);
// nullptr before wireNotificationChannel().
SyncStatus* syncStatus();

// The channel's follow-up requests over the service client (installed by
// wireNotificationChannel(); tests install it themselves).
ChannelServices* channelServices();

} // namespace app
