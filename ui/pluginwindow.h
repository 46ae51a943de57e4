// pluginWindow: the "插件" window — lists the installed plug-ins (name, description, version,
// author) and installs ("+", a file dialog for "*.cpk", then a confirmation that names the
// plug-in and warns that it runs with the user's rights) and deletes ("-", the selected row, no
// confirmation) them through CPluginManager.
//
// Rules: the table is refilled after every change; the tray menu is rebuilt through the
// manager, which emits UpdateHub::menuUpdateRequested after every install and removal, so a
// cancelled dialog or an empty selection rebuilds nothing.
#pragma once

#include <QMainWindow>

class CPluginManager;
class QCommandLinkButton;
class QLabel;
class QMenuBar;
class QPushButton;
class QTableWidget;

class pluginWindow : public QMainWindow {
    Q_OBJECT
public:
    // `manager` defaults to the process-wide CPluginManager.
    explicit pluginWindow(CPluginManager* manager = nullptr, QWidget* parent = nullptr);

    void fill();

private slots:
    void on_button_add_clicked();
    void on_button_delete_clicked();
    void on_button_help_clicked();

private:
    // Shows the package's name, author and version and that it runs with the user's rights;
    // asks before replacing an installed plug-in of the same bundle id. True: install.
    bool confirmInstall(const QString& path);

    CPluginManager* m_manager;
    QWidget* centralwidget;
    QTableWidget* tableWidget;
    QPushButton* button_add;
    QPushButton* button_delete;
    QCommandLinkButton* button_help;
    QLabel* label;
    QMenuBar* menubar;
};
