/*
 * Runs the end-to-end encryption window. The activate and reset buttons each start a flow: the
 * window goes busy, a PINWizard opened in a numbered mode collects the PINs, and its continuation
 * hands them to the current KeyExchange. When the reply arrives, busy is cleared, the fingerprint
 * is refreshed and the reply's message is shown. updateState is the only place the fingerprint
 * label, the active button's text and the sync warning change. It runs on ZeroManager's
 * keyStateChanged and at the end of each flow. A cancelled wizard clears busy through its rejected
 * signal.
 */
#include "ui/encryptwindow.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "ui/keyexchange.h"
#include "ui/menumanager.h"

#include <QCommandLinkButton>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QUrl>

using Result = KeyExchange::Result;

EncryptWindow::EncryptWindow()
{
    setWindowTitle(QStringLiteral("端对端加密"));
    setFixedSize(576, 248);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralwidget"));
    button_active = new QPushButton(central);
    button_active->setObjectName(QStringLiteral("button_active"));
    button_revert = new QPushButton(QStringLiteral("销毁并重置当前加密档案"), central);
    button_revert->setObjectName(QStringLiteral("button_revert"));
    label_hash = new QLabel(central);
    label_hash->setObjectName(QStringLiteral("label_hash"));
    label_hash->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_hash->setWordWrap(true);
    label_alert = new QLabel(QStringLiteral("激活端对端加密前， 将无法同步数据！"), central);
    label_alert->setObjectName(QStringLiteral("label_alert"));
    QFont bold = label_alert->font();
    bold.setWeight(QFont::Bold);
    label_alert->setFont(bold);
    button_help = new QCommandLinkButton(QStringLiteral("帮助"), central);
    button_help->setObjectName(QStringLiteral("button_help"));
    auto* grid = new QGridLayout(central);
    grid->addWidget(label_hash, 0, 0, 1, 2);
    grid->addWidget(label_alert, 1, 0, 1, 2);
    grid->addWidget(button_active, 2, 0);
    grid->addWidget(button_revert, 2, 1);
    grid->addWidget(button_help, 3, 0, 1, 2);
    setCentralWidget(central);
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("menubar"));
    setMenuBar(bar);
    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("statusbar"));
    setStatusBar(status);

    connect(button_active, &QPushButton::clicked, this, &EncryptWindow::activeClicked);
    connect(button_revert, &QPushButton::clicked, this, &EncryptWindow::revertClicked);
    connect(button_help, &QCommandLinkButton::clicked, this, &EncryptWindow::helpClicked);
    // Connected before the first updateState, so key changes made outside this window also reach
    // the labels.
    connect(Singleton<ZeroManager>::shared(), &ZeroManager::keyStateChanged, this, &EncryptWindow::updateState);
    updateState();
}

void EncryptWindow::updateState()
{
    const QString fingerprint = Singleton<ZeroManager>::shared()->keyHash();
    // An empty keyHash counts as not activated: the active button offers activation and the sync
    // warning shows. Otherwise the same button becomes PIN change and activeClicked follows that
    // branch.
    if (fingerprint.isEmpty()) {
        label_hash->setText(QStringLiteral("指纹（空）"));
        button_active->setText(QStringLiteral("激活端对端加密"));
        label_alert->show();
    } else {
        label_hash->setText(QStringLiteral("指纹: %1").arg(fingerprint));
        button_active->setText(QStringLiteral("修改PIN"));
        label_alert->hide();
    }
    // Asked on every refresh, changed or not, so the menu follows the same key check as this
    // window.
    emit Singleton<MenuManager>::shared()->sigUpdateMenu();
}

void EncryptWindow::showWindow()
{
    // Refreshed before showing because the window is hidden rather than closed and may be stale.
    // raise and activateWindow bring an already visible window to the front.
    updateState();
    show();
    raise();
    activateWindow();
}

// The wizard is a child window of this one, so the central widget (not the window) is what
// "busy" disables: the wizard stays usable.
void EncryptWindow::setBusy(bool b)
{
    busy = b;
    centralWidget()->setEnabled(!b);
}

void EncryptWindow::message(const QString& text)
{
    // Empty text means nothing to show. exec blocks in a local event loop until Ok is pressed.
    if (text.isEmpty())
        return;
    QMessageBox box(this);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// One wizard at a time. m_wizard is a QPointer, so it reads null once WA_DeleteOnClose has freed a
// closed wizard. Busy is set here, and each continuation must end by calling setBusy(false), since
// only rejected clears it otherwise.
void EncryptWindow::openWizard(int mode, std::function<void(const PINDict&)> continuation)
{
    // deleteLater, not delete, because askCurrentPin reopens a wizard from inside the old one's
    // resultHandler emission.
    if (m_wizard)
        m_wizard->deleteLater();
    m_wizard = new PINWizard(mode, this);
    m_wizard->setAttribute(Qt::WA_DeleteOnClose);
    m_wizard->setWindowModality(Qt::WindowModal);
    setBusy(true);
    connect(m_wizard, &QWizard::rejected, this, [this] { setBusy(false); });
    connect(m_wizard, &PINWizard::resultHandler, this, std::move(continuation));
    m_wizard->show();
}

// The choice of flow: a key present opens mode 2 (change PIN). Without a key, the server record is
// fetched first. HasKey leads to askCurrentPin (mode 0) with its cipher, NoKey to mode 1 (new
// PIN), and any other kind only shows the message.
void EncryptWindow::activeClicked()
{
    KeyExchange* exchange = KeyExchange::current();
    // The slots are public, so the busy check also stops direct calls while the disabled widgets
    // block clicks.
    if (busy || !exchange)
        return;
    if (!Singleton<ZeroManager>::shared()->keyHash().isEmpty()) {
        openWizard(2, [this, exchange](const PINDict& pins) {
            exchange->changePin(pins.value(QStringLiteral("last_pin")).toString(),
                pins.value(QStringLiteral("new_pin")).toString(), [this](const Result& r) {
                    setBusy(false);
                    updateState();
                    message(r.message);
                });
        });
        return;
    }
    setBusy(true);
    exchange->fetchServerKey([this, exchange](const Result& fetched) {
        // Cleared before openWizard, which sets busy again at once for HasKey and NoKey.
        setBusy(false);
        if (fetched.kind == Result::Kind::HasKey) {
            askCurrentPin(fetched.cipher);
        } else if (fetched.kind == Result::Kind::NoKey) {
            openWizard(1, [this, exchange](const PINDict& pins) {
                exchange->createKey(pins.value(QStringLiteral("new_pin")).toString(), [this](const Result& r) {
                    setBusy(false);
                    updateState();
                    message(r.message);
                });
            });
        } else {
            message(fetched.message);
        }
    });
}

// The exchange is looked up again when the PIN arrives. unlock is synchronous and returns its
// Result directly. On WrongPin the message is shown and a fresh mode-0 wizard opens with the same
// cipher, repeating until another kind comes back or the wizard is rejected.
void EncryptWindow::askCurrentPin(const QVariantMap& cipher)
{
    openWizard(0, [this, cipher](const PINDict& pins) {
        KeyExchange* exchange = KeyExchange::current();
        if (!exchange) {
            setBusy(false);
            return;
        }
        const Result r = exchange->unlock(pins.value(QStringLiteral("last_pin")).toString(), cipher);
        setBusy(false);
        updateState();
        message(r.message);
        if (r.kind == Result::Kind::WrongPin)
            askCurrentPin(cipher); // until the PIN is right or the wizard is cancelled
    });
}

void EncryptWindow::revertClicked()
{
    KeyExchange* exchange = KeyExchange::current();
    if (busy || !exchange)
        return;
    // The warning is modal and has only Ok. Backing out is done by cancelling the mode-3 wizard
    // that follows, which collects the account password under "pwd" and the new PIN.
    message(QStringLiteral("销毁并重建加密档案会清空线上所有加密内容，包括收藏！请谨慎操作！"));
    openWizard(3, [this, exchange](const PINDict& pins) {
        exchange->resetKey(pins.value(QStringLiteral("pwd")).toString(),
            pins.value(QStringLiteral("new_pin")).toString(), [this](const Result& r) {
                setBusy(false);
                updateState();
                message(r.message);
            });
    });
}

void EncryptWindow::helpClicked()
{
    // Only http or https addresses are opened. An invalid URL or another scheme, for example
    // file:, is logged and dropped.
    const QUrl url(clipUtils::e2eePageUrl());
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        qWarning("encryption help: not a web address, not opened");
        return;
    }
    QDesktopServices::openUrl(url);
}
