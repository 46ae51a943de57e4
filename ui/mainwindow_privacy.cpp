// The secret-content tab of the settings window: which items count as secret (keyword check,
// files, images) and the user's own keyword list beside the built-in one.
#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "ui/settingsprompts.h"

#include <QStringListModel>

namespace {

// addButtonClicked refuses a new keyword once the user list holds this many.
constexpr int kMaxUserKeywords = 25;

} // namespace

void MainWindow::setUpPrivacyTab()
{
    // The user list is editable and saved through commitData; the built-in list's model is only
    // displayed.
    m_userKeywords = new QStringListModel(Singleton<ConfigureManager>::shared()->userKeywords(), this);
    ui->list_user_keywords->setModel(m_userKeywords);
    // The delegate emits commitData when an edit finishes, so every rename writes the whole list
    // to the settings.
    connect(ui->list_user_keywords->itemDelegate(), &QAbstractItemDelegate::commitData, this, &MainWindow::commitData);
    m_sysKeywords = new QStringListModel(ConfigureManager::defaultKeywords(), this);
    ui->list_sys_keywords->setModel(m_sysKeywords);

    ui->check_secert->setChecked(clipUtils::checkSecert());
    ui->check_file_secert->setChecked(clipUtils::fileAsSecert());
    ui->check_image_secert->setChecked(clipUtils::imageAsSecert());

    connect(ui->check_secert, &QCheckBox::clicked, this, &MainWindow::checkSecert);
    connect(ui->check_file_secert, &QCheckBox::clicked, this, &MainWindow::fileAsSecertClicked);
    connect(
        ui->check_image_secert, &QCheckBox::clicked, this, [](bool checked) { clipUtils::setImageAsSecert(checked); });
    connect(ui->button_add, &QPushButton::clicked, this, &MainWindow::addButtonClicked);
    connect(ui->button_remove, &QPushButton::clicked, this, &MainWindow::removeButtonClickec);
}

void MainWindow::checkSecert(bool checked) { clipUtils::setCheckSecert(checked); }

void MainWindow::fileAsSecertClicked(bool checked) { clipUtils::setFileAsSecert(checked); }

void MainWindow::addButtonClicked()
{
    // rowCount greater than 24 means 25 rows already exist: at 25 the message shows and nothing is
    // added, while at 24 a 25th row is added.
    if (m_userKeywords->rowCount() > kMaxUserKeywords - 1) {
        settingsprompts::showMessage(this, QStringLiteral("超出最大数"), QStringLiteral("自定义关键字最多支持25个"));
        return;
    }
    const int row = m_userKeywords->rowCount();
    // Appends a placeholder row and opens its editor at once. The row reaches the settings only
    // when an edit commits or a later remove saves the list.
    m_userKeywords->insertRows(row, 1);
    const QModelIndex index = m_userKeywords->index(row);
    m_userKeywords->setData(index, QStringLiteral("新关键字"));
    ui->list_user_keywords->setCurrentIndex(index);
    ui->list_user_keywords->edit(index);
}

void MainWindow::removeButtonClickec()
{
    const QModelIndex current = ui->list_user_keywords->currentIndex();
    if (current.isValid())
        m_userKeywords->removeRows(current.row(), 1);
    // Saves the list even when no row was selected; commitData ignores its widget argument, so
    // nullptr is fine.
    commitData(nullptr);
}

// Replaces the stored user keywords with the model's whole list and writes it out, both after
// edits and after removals.
void MainWindow::commitData(QWidget*)
{
    ConfigureManager* configure = Singleton<ConfigureManager>::shared();
    configure->setUserKeywords(m_userKeywords->stringList());
    configure->saveUserKeywords();
}
