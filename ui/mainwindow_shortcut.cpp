// The global shortcut and paste-key boxes of the settings window's general tab: restoring them
// from the settings, storing the user's choice and (re)binding the hot key. A letter needs at
// least one modifier; clearing all three boxes disables the default hot key for good.
#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "config/cliputils.h"
#include "ui/qglobalshortcut.h"

#include <QKeySequence>
#include <QStringList>

namespace {

// The choices of the three shortcut boxes (index 0, "无", is no key) and the paste-key box.
const QStringList& firstKeys()
{
    static const QStringList keys{QStringLiteral("无"), QStringLiteral("Shift"), QStringLiteral("Ctrl")};
    return keys;
}

const QStringList& middleKeys()
{
    static const QStringList keys{QStringLiteral("无"), QStringLiteral("Alt")};
    return keys;
}

const QStringList& lastKeys()
{
    static const QStringList keys = [] {
        QStringList out{QStringLiteral("无")};
        for (char c = 'a'; c <= 'z'; ++c)
            out << QString(QLatin1Char(c));
        return out;
    }();
    return keys;
}

struct StoredShortcut {
    QString first, middle, last; // each one of its box's choices
    QString pasteKey;
};

// What the boxes show for the stored settings: a fresh installation gets Shift+Alt+V; a stored
// value that is not one of the box's choices leaves the box at "无".
StoredShortcut storedShortcut()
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
    const auto choice
        = [](const QStringList& keys, const QString& text) { return keys.contains(text) ? text : keys[0]; };
    const QString pastKey = clipUtils::text(QStringLiteral("pastKey"));
    return {choice(firstKeys(), first), choice(middleKeys(), middle), choice(lastKeys(), last),
        pastKey.isEmpty() ? QStringLiteral("shift+insert") : pastKey};
}

// "Shift+Alt+v" from the boxes' texts; a box at "无" adds nothing.
QKeySequence shortcutOf(const QString& first, const QString& middle, const QString& last)
{
    const QString none = firstKeys()[0];
    QString text;
    if (first != none)
        text += first + QLatin1Char('+');
    if (middle != none)
        text += middle + QLatin1Char('+');
    if (last != none)
        text += last;
    return QKeySequence::fromString(text, QKeySequence::PortableText);
}

} // namespace

void MainWindow::setUpShortcut()
{
    shortcut = new QGlobalShortcut();
    connect(shortcut, &QGlobalShortcut::activated, this, &MainWindow::keyPressed);
    const StoredShortcut stored = storedShortcut();
    shortcut->setKey(shortcutOf(stored.first, stored.middle, stored.last));
}

void MainWindow::setUpShortcutBoxes()
{
    ui->comboBox_3->addItems(lastKeys().mid(1));
    ui->comboBox_3->insertItem(0, lastKeys()[0]);
    ui->comboBox_3->setCurrentIndex(0);

    connect(ui->comboBox, &QComboBox::activated, this, &MainWindow::comBoxChanged);
    connect(ui->comboBox_2, &QComboBox::activated, this, &MainWindow::comBoxMChanged);
    connect(ui->comboBox_3, &QComboBox::activated, this, &MainWindow::comBoxLChanged);
    connect(ui->comboBox_4, &QComboBox::activated, this, &MainWindow::comBoxPChanged);
    restoreShortcutBoxes();
}

void MainWindow::restoreShortcutBoxes()
{
    const StoredShortcut stored = storedShortcut();
    ui->comboBox->setCurrentText(stored.first);
    ui->comboBox_2->setCurrentText(stored.middle);
    ui->comboBox_3->setCurrentText(stored.last);
    ui->comboBox_4->setCurrentText(stored.pasteKey);
}

void MainWindow::applyShortcut()
{
    shortcut->setKey(
        shortcutOf(ui->comboBox->currentText(), ui->comboBox_2->currentText(), ui->comboBox_3->currentText()));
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
