// The global shortcut and paste-key boxes of the settings window's general tab: restoring them
// from the settings, storing the user's choice and (re)binding the hot key. A letter needs at
// least one modifier; clearing all three boxes disables the default hot key for good.
#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "config/cliputils.h"
#include "ui/qglobalshortcut.h"

#include <QKeySequence>

void MainWindow::setUpShortcut()
{
    for (char c = 'a'; c <= 'z'; ++c)
        ui->comboBox_3->addItem(QString(QLatin1Char(c)));
    ui->comboBox_3->insertItem(0, QStringLiteral("无"));
    ui->comboBox_3->setCurrentIndex(0);

    connect(ui->comboBox, &QComboBox::activated, this, &MainWindow::comBoxChanged);
    connect(ui->comboBox_2, &QComboBox::activated, this, &MainWindow::comBoxMChanged);
    connect(ui->comboBox_3, &QComboBox::activated, this, &MainWindow::comBoxLChanged);
    connect(ui->comboBox_4, &QComboBox::activated, this, &MainWindow::comBoxPChanged);
    restoreShortcutBoxes();

    shortcut = new QGlobalShortcut();
    connect(shortcut, &QGlobalShortcut::activated, this, &MainWindow::keyPressed);
    applyShortcut();
}

void MainWindow::restoreShortcutBoxes()
{
    const bool enabled = clipUtils::value(QStringLiteral("shortkey_enabled"), true).toBool();
    QString first = clipUtils::text(QStringLiteral("shortkey_first"));
    QString middle = clipUtils::text(QStringLiteral("shortkey_middle"));
    QString last = clipUtils::text(QStringLiteral("shortkey_last"));
    if (enabled && first.isEmpty() && middle.isEmpty() && last.isEmpty()) {
        first = QStringLiteral("Shift");
        middle = QStringLiteral("Alt");
        last = QStringLiteral("v");
    }
    auto restore = [](QComboBox* box, const QString& text) {
        if (!text.isEmpty() && box->findText(text) >= 0)
            box->setCurrentText(text);
    };
    restore(ui->comboBox, first);
    restore(ui->comboBox_2, middle);
    restore(ui->comboBox_3, last);
    const QString pastKey = clipUtils::text(QStringLiteral("pastKey"));
    ui->comboBox_4->setCurrentText(pastKey.isEmpty() ? QStringLiteral("shift+insert") : pastKey);
}

void MainWindow::applyShortcut()
{
    QString text;
    if (ui->comboBox->currentIndex() != 0)
        text += ui->comboBox->currentText() + QLatin1Char('+');
    if (ui->comboBox_2->currentIndex() != 0)
        text += ui->comboBox_2->currentText() + QLatin1Char('+');
    if (ui->comboBox_3->currentIndex() != 0)
        text += ui->comboBox_3->currentText();
    shortcut->setKey(QKeySequence::fromString(text, QKeySequence::PortableText));
}

void MainWindow::comBoxChanged(int)
{
    const int first = ui->comboBox->currentIndex();
    const int middle = ui->comboBox_2->currentIndex();
    const int last = ui->comboBox_3->currentIndex();
    if (first == 0 && middle == 0 && last == 0) {
        clipUtils::remove(QStringLiteral("shortkey_first"));
        clipUtils::remove(QStringLiteral("shortkey_middle"));
        clipUtils::remove(QStringLiteral("shortkey_last"));
        shortcut->setKey(QKeySequence());
        clipUtils::setValue(QStringLiteral("shortkey_enabled"), false);
        return;
    }
    if (last == 0 || (first == 0 && middle == 0))
        return; // a modifier without a letter, or a letter alone: the previous hot key stays
    if (first != 0)
        clipUtils::setValue(QStringLiteral("shortkey_first"), ui->comboBox->currentText());
    else
        clipUtils::remove(QStringLiteral("shortkey_first"));
    if (middle != 0)
        clipUtils::setValue(QStringLiteral("shortkey_middle"), ui->comboBox_2->currentText());
    else
        clipUtils::remove(QStringLiteral("shortkey_middle"));
    clipUtils::setValue(QStringLiteral("shortkey_last"), ui->comboBox_3->currentText());
    applyShortcut();
}

void MainWindow::comBoxMChanged(int index) { comBoxChanged(index); }

void MainWindow::comBoxLChanged(int index)
{
    if (ui->comboBox->currentIndex() == 0 && ui->comboBox_2->currentIndex() == 0)
        ui->comboBox_3->setCurrentIndex(0);
    comBoxChanged(index);
}

void MainWindow::comBoxPChanged(int index)
{
    if (index == 0)
        clipUtils::remove(QStringLiteral("pastKey"));
    else
        clipUtils::setValue(QStringLiteral("pastKey"), ui->comboBox_4->currentText());
}
