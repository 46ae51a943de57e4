// EncryptWindow ("端对端加密"): turns end-to-end encryption on for this device, changes the
// encryption PIN, or destroys and rebuilds the encryption archive. Shows the key's fingerprint;
// the PINs come from PINWizard, the service steps go through KeyExchange.
//
// Rules a maintainer must not break:
//  - one flow at a time: while busy the window's controls are disabled and the buttons do
//    nothing; every end of a flow (cancelled wizard, last reply) makes it not busy again;
//  - the key state is never changed here: KeyExchange does it, and the fingerprint follows
//    ZeroManager's keyStateChanged.
// A singleton on the GUI thread, hidden rather than closed.
#pragma once

#include "ui/pinwizard.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>

class QCommandLinkButton;
class QLabel;
class QPushButton;

class EncryptWindow : public QMainWindow {
    Q_OBJECT
public:
    EncryptWindow();

    void updateState();
    void showWindow();
    void setBusy(bool busy);
    bool isBusy() const { return busy; }
    PINWizard* currentWizard() const { return m_wizard; }

public slots:
    void activeClicked();
    void revertClicked();
    void helpClicked();

private:
    void openWizard(int mode, std::function<void(const PINDict&)> continuation);
    void askCurrentPin(const QVariantMap& cipher);
    void message(const QString& text);

    QPushButton* button_active = nullptr;
    QPushButton* button_revert = nullptr;
    QLabel* label_hash = nullptr;
    QLabel* label_alert = nullptr;
    QCommandLinkButton* button_help = nullptr;
    QPointer<PINWizard> m_wizard;
    bool busy = false;
};
