// ui_settings_probe: a fresh process that opens the settings window on the home it is given
// (the calling test's) and prints what the window shows, one "<kind> <name> <value>" line per
// control. tst_mainwindow runs it to see that what one window wrote is what the next start reads.
#include "uitestsupport.h"

#include "ui/mainwindow.h"
#include "ui/qglobalshortcut.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QStringListModel>

#include <cstdio>

namespace {

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    platform::setNativePlatform(std::make_unique<platform::DummyPlatform>());
    uitest::openStore();
    MainWindow* w = Singleton<MainWindow>::shared();
    Ui::MainWindow* ui = w->form();
    // Not the auto-start box: its entry names the program that wrote it, which this one is not.
    for (const char* name : {"cleanupMenu", "check_secert", "check_file_secert", "check_image_secert", "checkAutoSet"})
        say(QStringLiteral("check %1 %2").arg(QLatin1String(name)).arg(w->findChild<QCheckBox*>(name)->isChecked()));
    for (QComboBox* box : {ui->comboBox, ui->comboBox_2, ui->comboBox_3, ui->comboBox_4})
        say(QStringLiteral("combo %1 %2").arg(box->objectName(), box->currentText()));
    say(QStringLiteral("hotkey %1").arg(w->globalShortcut()->key().toString(QKeySequence::PortableText)));
    const auto* keywords = qobject_cast<QStringListModel*>(ui->list_user_keywords->model());
    say(QStringLiteral("keywords %1").arg(keywords ? keywords->stringList().join(QLatin1Char('|')) : QString()));
    return 0;
}
