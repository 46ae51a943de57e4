// PINWizard: collects the PINs (and, to rebuild the archive, the account password) for the
// encryption window. Mode 0: current PIN; 1: new PIN twice; 2: current PIN, new PIN twice;
// 3: account password, new PIN twice. On acceptance it emits resultHandler with "pwd",
// "last_pin" and "new_pin" (each only when entered).
//
// Rules: the pages refuse an empty entry, a new PIN equal to the current one (mode 2) and a
// repeat that differs; the strength hint advises but never refuses. The entries are secrets:
// never log them.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QVariantMap>
#include <QWizard>
#include <QWizardPage>

using PINDict = QVariantMap;

class PINPage : public QWizardPage {
    Q_OBJECT
public:
    // 0: current PIN ("pin0"), 1: new PIN ("pin1"), 2: repeat of the new PIN ("pin2").
    // `afterCurrent`: the wizard also asks for the current PIN (a new PIN must differ from it).
    PINPage(int type, bool afterCurrent, QWidget* parent = nullptr);
    bool validatePage() override;
    QLineEdit* edit() const { return m_edit; }
    QLabel* strengthLabel() const { return m_strength; }

    // The plain strength advice shown under a new PIN (empty for an empty entry).
    static QString strengthHint(const QString& pin);

private:
    int m_type;
    bool m_afterCurrent;
    QLineEdit* m_edit;
    QLabel* m_strength = nullptr;
};

class AccountPwdWizardPage : public QWizardPage {
    Q_OBJECT
public:
    explicit AccountPwdWizardPage(QWidget* parent = nullptr);
    QLineEdit* edit() const { return m_edit; }

private:
    QLineEdit* m_edit;
};

class PINWizard : public QWizard {
    Q_OBJECT
public:
    explicit PINWizard(int mode, QWidget* parent = nullptr);
    int mode() const { return m_mode; }
    void accept() override;

signals:
    void resultHandler(PINDict result);

private:
    int m_mode;
};
