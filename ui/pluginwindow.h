// pluginWindow: the "插件" window — lists the installed plug-ins (name, description, version,
// author) and installs ("+", a file dialog for "*.cpk") and deletes ("-", the selected row, no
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
    CPluginManager* m_manager;
    QWidget* centralwidget;
    QTableWidget* tableWidget;
    QPushButton* button_add;
    QPushButton* button_delete;
    QCommandLinkButton* button_help;
    QLabel* label;
    QMenuBar* menubar;
};
