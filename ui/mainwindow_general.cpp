// The general tab of the settings window: start with the session, menu clean-up, putting synced
// items on the clipboard, clearing the history (here and, when synced, on the service) and the
// text export. The shortcut boxes on the same tab are in mainwindow_shortcut.cpp.
#include "ui/mainwindow.h"

#include "app/logcategories.h"
#include "ui_mainwindow.h"

#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/history.h"
#include "store/historyremoval.h"
#include "ui/settingsprompts.h"
#include "ui/syncentrypoints.h"

#include <QFile>
#include <QFileDialog>
#include <QStandardPaths>

using settingsprompts::confirm;
using settingsprompts::requestMenuUpdate;
using settingsprompts::showMessage;

// Uses clicked rather than toggled, so the setChecked calls that restore the stored values do not
// write them back.
void MainWindow::setUpGeneralTab()
{
    ui->check_auto_start->setChecked(clipUtils::isAutoStart());
    ui->cleanupMenu->setChecked(clipUtils::menuCleanup());
    ui->checkAutoSet->setChecked(clipUtils::autoSetClipboard());

    connect(ui->check_auto_start, &QCheckBox::clicked, this, &MainWindow::autoStartCheck);
    connect(ui->cleanupMenu, &QCheckBox::clicked, this, &MainWindow::menuCleanupCheck);
    connect(ui->checkAutoSet, &QCheckBox::clicked, this, &MainWindow::autoSetClipboard);
    connect(ui->clear_button, &QPushButton::clicked, this, &MainWindow::clearButtonClicked);
    connect(ui->export_txt, &QPushButton::clicked, this, &MainWindow::exportButtonClicked);
}

void MainWindow::autoStartCheck(bool checked) { clipUtils::setAutoStart(checked); }

void MainWindow::menuCleanupCheck(bool checked)
{
    clipUtils::setMenuCleanup(checked);
    // Asks for a menu rebuild, because the menu adds its clean-up entry only when it is built.
    requestMenuUpdate();
}

void MainWindow::autoSetClipboard(bool checked) { clipUtils::setAutoSetClipboard(checked); }

// Asks for confirmation first, then disables the button until the clear has finished. Without
// sync, it removes local rows and shows the count that clearLocal returns. With sync, the service
// is cleared first, local rows go only on success, and the count shown is the service's.
void MainWindow::clearButtonClicked()
{
    if (!confirm(this, QStringLiteral("清空历史记录?"), QStringLiteral("清空操作会清空您所有的历史记录(除收藏外)"))) {
        qCDebug(lcUi) << "cancel";
        return;
    }
    // Blocks a second clear while the remote request is pending.
    ui->clear_button->setEnabled(false);
    if (!SyncEntryPoints::syncAvailable()) {
        const int removed = historyremoval::clearLocal();
        requestMenuUpdate();
        showMessage(this, QStringLiteral("删除了") + QString::number(removed) + QStringLiteral("条"));
        ui->clear_button->setEnabled(true);
        return;
    }
    SyncEntryPoints::current()->clearRemote([this](bool ok, qint64 count) {
        // Re-enabled on failure as well; a failed remote clear leaves the local history untouched
        // and shows no message.
        ui->clear_button->setEnabled(true);
        if (!ok)
            return;
        historyremoval::clearLocal();
        requestMenuUpdate();
        showMessage(this, QStringLiteral("删除了") + QString::number(count) + QStringLiteral("条"));
    });
}

// Opens a save dialog in the documents folder; cancelling, or selecting no file, exports nothing.
void MainWindow::exportButtonClicked()
{
    QFileDialog dialog(this);
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog.setNameFilter(QStringLiteral("*.txt"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    exportTo(dialog.selectedFiles().first());
}

// Writes the full stored content of each history item whose type matches "text%". Each item is
// followed by two CRLF pairs.
void MainWindow::exportTo(QString path)
{
    if (path.isEmpty())
        return;
    // The check is case-sensitive: "notes" becomes "notes.txt", and "notes.TXT" becomes
    // "notes.TXT.txt".
    if (!path.endsWith(QStringLiteral(".txt")))
        path += QStringLiteral(".txt");
    const QList<History> items
        = History::getAllHistoryWithCategoryAndType(QStringLiteral("history"), QStringLiteral("text%"));
    QFile file(path);
    // Truncate replaces an existing file; a file that cannot be opened is only logged, and the
    // user sees nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcUi) << "settings: export file not writable:" << path;
        return;
    }
    for (const History& item : items) {
        // Content is loaded by hash from the stored file, not taken from the shortened content
        // field.
        file.write(CFileManager::loadContent(item.file_hash));
        file.write("\r\n\r\n");
    }
}
