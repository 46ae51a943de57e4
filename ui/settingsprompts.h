// Small message boxes and link openers shared by the settings window's tabs. Modal boxes block
// in their own event loop; tellNotOpened never blocks (it is used where the desktop failed).
//
// Rule a maintainer must not break: openWebUrl opens http(s) addresses only — a service reply
// must never make the desktop open a local file or run another URL handler.
#pragma once

#include <QString>

class QWidget;

namespace settingsprompts {

// Asks the tray menu to rebuild (through the update hub; the window never calls the menu).
void requestMenuUpdate();

// Opens an http(s) address with the desktop's browser; anything else is logged and refused.
bool openWebUrl(const QString& text);

// When the desktop has no handler for a link: says where it leads, without blocking.
void tellNotOpened(QWidget* parent, const QString& text, const QString& where);

// A modal box with an OK button.
void showMessage(QWidget* parent, const QString& text, const QString& informative = {});

// An OK/Cancel question with OK as default; true unless Cancel was chosen.
bool confirm(QWidget* parent, const QString& text, const QString& informative);

} // namespace settingsprompts
