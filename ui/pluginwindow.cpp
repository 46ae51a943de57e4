/*
 * Builds the plug-in window's widgets in code, then lists the manager's plug-ins one per table row
 * in the order plugins() returns them. Adding runs a file dialog that allows several files, asks
 * about each one through confirmInstall and installs the ones accepted. Deleting maps the selected
 * row back to the same index of a freshly read plugins() list. Both refill the table afterwards,
 * while the tray menu is refreshed by the manager, not here.
 */
#include "ui/pluginwindow.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "plugins/pluginmanager.h"

#include <QCommandLinkButton>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

// A null `manager` argument means the process-wide CPluginManager is used.
pluginWindow::pluginWindow(CPluginManager* manager, QWidget* parent)
    : QMainWindow(parent), m_manager(manager ? manager : Singleton<CPluginManager>::shared())
{
    setObjectName(QStringLiteral("pluginWindow"));
    setWindowTitle(QStringLiteral("插件"));
    setFixedSize(838, 528);

    centralwidget = new QWidget(this);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    tableWidget = new QTableWidget(centralwidget);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    tableWidget->setColumnCount(4);
    button_add = new QPushButton(QStringLiteral("+"), centralwidget);
    button_add->setObjectName(QStringLiteral("button_add"));
    button_delete = new QPushButton(QStringLiteral("-"), centralwidget);
    button_delete->setObjectName(QStringLiteral("button_delete"));
    button_help = new QCommandLinkButton(QStringLiteral("帮助/下载"), centralwidget);
    button_help->setObjectName(QStringLiteral("button_help"));
    label = new QLabel(QStringLiteral("插件引擎:v%1").arg(CPluginManager::engineVersion()), centralwidget);
    label->setObjectName(QStringLiteral("label"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(button_add);
    buttons->addWidget(button_delete);
    buttons->addStretch(1);
    buttons->addWidget(label);
    buttons->addWidget(button_help);
    auto* layout = new QVBoxLayout(centralwidget);
    layout->addWidget(tableWidget);
    layout->addLayout(buttons);
    setCentralWidget(centralwidget);

    menubar = new QMenuBar(this);
    menubar->setObjectName(QStringLiteral("menubar"));
    setMenuBar(menubar);

    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    tableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The table is read-only with single whole-row selection; the delete handler takes the row of
    // the first selected item.
    tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);

    connect(button_add, &QPushButton::clicked, this, &pluginWindow::on_button_add_clicked);
    connect(button_delete, &QPushButton::clicked, this, &pluginWindow::on_button_delete_clicked);
    connect(button_help, &QCommandLinkButton::clicked, this, &pluginWindow::on_button_help_clicked);

    fill();
}

void pluginWindow::fill()
{
    // clear() also removes the header items, so the labels are set again after it; setRowCount(0)
    // then removes the emptied rows.
    tableWidget->clear();
    tableWidget->setRowCount(0);
    tableWidget->setHorizontalHeaderLabels(
        {QStringLiteral("名称"), QStringLiteral("描述"), QStringLiteral("版本"), QStringLiteral("作者")});
    for (const PluginObject& plugin : m_manager->plugins()) {
        // Appending at rowCount keeps the rows in plugins() order, which the delete handler
        // depends on when it maps a row to a plug-in.
        const int row = tableWidget->rowCount();
        tableWidget->insertRow(row);
        tableWidget->setItem(row, 0, new QTableWidgetItem(plugin.name));
        tableWidget->setItem(row, 1, new QTableWidgetItem(plugin.desc));
        tableWidget->setItem(row, 2, new QTableWidgetItem(plugin.version));
        tableWidget->setItem(row, 3, new QTableWidgetItem(plugin.author));
    }
}

void pluginWindow::on_button_add_clicked()
{
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setNameFilter(QStringLiteral("*.cpk"));
    // ExistingFiles lets the user pick several packages at once, and each one gets its own
    // confirmation.
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return;
    // Each install emits the menu update itself, failed ones included.
    for (const QString& file : files) {
        if (confirmInstall(file))
            m_manager->install(file);
    }
    // The table is refilled once after the whole batch, including when the user declined every
    // file.
    fill();
}

bool pluginWindow::confirmInstall(const QString& path)
{
    PluginObject info;
    // A package whose info cannot be read is not questioned here; returning true lets install()
    // try it and report the failure.
    if (!m_manager->packageInfo(path, info))
        return true; // not a package that installs: the install reports it
    const QString warning
        = QStringLiteral("插件以您的用户权限运行，可以读写您的文件、运行程序。请只安装您信任的插件。");
    const QString details = QStringLiteral("作者：%1\n版本：%2").arg(info.author, info.version);
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("插件"));
    PluginObject current;
    // When the same bundle id is already installed, the box names the installed plug-in and its
    // version before the new one, as a replacement.
    if (m_manager->installed(info.bundle_id, current)) {
        box.setText(QStringLiteral("替换已安装的插件“%1”？").arg(current.name));
        box.setInformativeText(QStringLiteral("已安装的版本：%1\n新的插件：“%2”\n%3\n\n%4")
                                   .arg(current.version, info.name, details, warning));
    } else {
        box.setText(QStringLiteral("安装插件“%1”？").arg(info.name));
        box.setInformativeText(details + QStringLiteral("\n\n") + warning);
    }
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    // Cancel is the default button, so pressing Enter does not install.
    box.setDefaultButton(QMessageBox::Cancel);
    // Closing the box without pressing Ok also gives a result other than Ok, so it counts as a
    // refusal.
    return box.exec() == QMessageBox::Ok;
}

void pluginWindow::on_button_delete_clicked()
{
    const QList<QTableWidgetItem*> selected = tableWidget->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    // The list is read again here, and the bounds check drops a row that no longer has a plug-in
    // at that index.
    const QList<PluginObject> plugins = m_manager->plugins();
    if (row < 0 || row >= plugins.size())
        return;
    m_manager->remove(plugins.at(row));
    fill();
}

// The URL is opened with the system's default handler; whether openUrl succeeded is ignored.
void pluginWindow::on_button_help_clicked() { QDesktopServices::openUrl(QUrl(clipUtils::developerPageUrl())); }
