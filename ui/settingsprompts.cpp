/*
 * Routes a menu refresh through the shared update hub, lets only http(s) links reach the desktop,
 * and builds message boxes: one that is shown without blocking and deletes itself on close, and
 * two modal ones run with exec().
 */
#include "ui/settingsprompts.h"

#include "app/logcategories.h"
#include "app/singleton.h"
#include "app/updatehub.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

namespace settingsprompts {

void requestMenuUpdate() { emit Singleton<UpdateHub>::shared()->menuUpdateRequested(); }

bool openWebUrl(const QString& text)
{
    const QUrl url(text);
    // An invalid URL or any other scheme, such as file:, is logged and refused before
    // QDesktopServices is reached.
    if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))) {
        qCWarning(lcUi) << "settings: not a web address, not opened:" << text;
        return false;
    }
    return QDesktopServices::openUrl(url);
}

void tellNotOpened(QWidget* parent, const QString& text, const QString& where)
{
    qCWarning(lcUi).noquote() << "settings:" << text << where;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("设置"), text, QMessageBox::Ok, parent);
    box->setInformativeText(where);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Shown with show() rather than exec(), so the caller keeps running; WA_DeleteOnClose frees
    // the box when it is dismissed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void showMessage(QWidget* parent, const QString& text, const QString& informative)
{
    QMessageBox box(parent);
    box.setText(text);
    if (!informative.isEmpty())
        box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool confirm(QWidget* parent, const QString& text, const QString& informative)
{
    QMessageBox box(parent);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    // Any result other than Cancel counts as confirmed.
    return box.exec() != QMessageBox::Cancel;
}

} // namespace settingsprompts
