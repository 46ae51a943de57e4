/*
 * Builds the PIN wizard out of PINPage (current PIN, new PIN or its repeat) and
 * AccountPwdWizardPage (login password), each registering its line edit as a named wizard field.
 * The mode picks the sequence of pages, and each validatePage compares its entry with fields of
 * earlier pages, so a page must come after the one it checks. On accept, the entries that are not
 * empty are collected by object name into a map and emitted.
 */
#include "ui/pinwizard.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The box is modal: exec() blocks until OK is pressed, so validatePage returns only after the user
// has seen the reason.
void showMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(parent);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

struct PageText {
    const char16_t* title;
    const char16_t* subtitle;
    const char16_t* label;
    const char* field;
};

// The table is indexed by page type 0..2. `field` serves as both the registered field name and the
// edit's object name, which accept() searches for.
constexpr PageText kPages[] = {
    {u"当前加密PIN", u"请输入当前加密PIN", u"当前加密PIN", "pin0"},
    {u"新的PIN", u"请输入新的加密PIN", u"加密PIN", "pin1"},
    {u"再次输入新的加密PIN", u"再次输入新的加密PIN", u"加密PIN", "pin2"},
};

} // namespace

PINPage::PINPage(int type, bool afterCurrent, QWidget* parent)
    : QWizardPage(parent), m_type(qBound(0, type, 2)), m_afterCurrent(afterCurrent), m_edit(new QLineEdit(this))
{
    // The type was clamped in the initializer, so an out-of-range type such as 5 picks the repeat
    // page instead of reading past kPages.
    const PageText& text = kPages[m_type];
    setTitle(QString::fromUtf16(text.title));
    setSubTitle(QString::fromUtf16(text.subtitle));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setObjectName(QLatin1String(text.field));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QString::fromUtf16(text.label), this), 0, 0);
    grid->addWidget(m_edit, 0, 1);
    registerField(QLatin1String(text.field), m_edit);
    if (m_type == 1) {
        // The service holds the PIN-protected key and can try PINs offline: say so plainly.
        m_strength = new QLabel(this);
        m_strength->setObjectName(QStringLiteral("pinStrength"));
        m_strength->setWordWrap(true);
        grid->addWidget(m_strength, 1, 0, 1, 2);
        connect(m_edit, &QLineEdit::textChanged, m_strength,
            [this](const QString& pin) { m_strength->setText(strengthHint(pin)); });
    }
}

QString PINPage::strengthHint(const QString& pin)
{
    if (pin.isEmpty())
        return {};
    bool lower = false, upper = false, digit = false, other = false, wide = false;
    for (const QChar c : pin) {
        if (c.unicode() > 0x7f)
            wide = true;
        else if (c.isLower())
            lower = true;
        else if (c.isUpper())
            upper = true;
        else if (c.isDigit())
            digit = true;
        else
            other = true;
    }
    // Worked example: "1234" uses only digits, so the alphabet is 10 and the estimate is 4 ×
    // log2(10) ≈ 13.3 bits, under 40, which is weak. "Abcdefgh12" mixes lower case, upper case and
    // digits, giving 62 symbols and 10 × 5.95 ≈ 59.5 bits, which is medium.
    const int alphabet = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0) + (wide ? 3000 : 0);
    const double bits = double(pin.size()) * std::log2(double(std::max(alphabet, 2)));
    if (bits < 40)
        return QStringLiteral("强度：弱。保存加密档案的服务端可以离线逐个试出短PIN（纯数字尤甚），"
                              "建议使用较长的口令，例如由几个词组成的一句话。");
    if (bits < 64)
        return QStringLiteral("强度：中。口令越长越安全，建议再加长一些。");
    return QStringLiteral("强度：强。");
}

bool PINPage::validatePage()
{
    const QString entry = m_edit->text();
    if (entry.isEmpty())
        return false;
    // Only the new-PIN page of mode 2 makes this check; the pin0 field exists only when the wizard
    // added a current-PIN page.
    if (m_type == 1 && m_afterCurrent && entry == field(QStringLiteral("pin0")).toString()) {
        showMessage(this, QStringLiteral("不能和上一个PIN相同"));
        return false;
    }
    // The repeat page compares its entry with pin1, which every mode that uses it places just
    // before it.
    if (m_type == 2 && entry != field(QStringLiteral("pin1")).toString()) {
        showMessage(this, QStringLiteral("和上一次的PIN不相同"));
        return false;
    }
    return true;
}

AccountPwdWizardPage::AccountPwdWizardPage(QWidget* parent) : QWizardPage(parent), m_edit(new QLineEdit(this))
{
    setTitle(QStringLiteral("登录密码验证"));
    setSubTitle(QStringLiteral("请输入当前帐号登录密码"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setObjectName(QStringLiteral("pwd"));
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("登录密码"), this), 0, 0);
    grid->addWidget(m_edit, 0, 1);
    registerField(QStringLiteral("pwd"), m_edit);
}

PINWizard::PINWizard(int mode, QWidget* parent) : QWizard(parent), m_mode(qBound(0, mode, 3))
{
    setWindowTitle(QStringLiteral("端对端加密"));
    setFixedSize(486, 283);
    // The mode is clamped to 0..3 in the initializer, so this switch covers every possible value.
    switch (m_mode) {
    case 0: addPage(new PINPage(0, false, this)); break;
    case 1:
        addPage(new PINPage(1, false, this));
        addPage(new PINPage(2, false, this));
        break;
    case 2:
        addPage(new PINPage(0, false, this));
        addPage(new PINPage(1, true, this));
        addPage(new PINPage(2, false, this));
        break;
    case 3:
        addPage(new AccountPwdWizardPage(this));
        addPage(new PINPage(1, false, this));
        addPage(new PINPage(2, false, this));
        break;
    }
}

void PINWizard::accept()
{
    PINDict result;
    // Every page is searched, not only the current one. An empty edit adds nothing, so its key is
    // absent from the map rather than set to an empty value.
    const auto take = [this, &result](const char* fieldName, const char* key) {
        // Only the fields this mode registered: asking for another would warn.
        for (QWizardPage* p : findChildren<QWizardPage*>())
            if (QLineEdit* e = p->findChild<QLineEdit*>(QLatin1String(fieldName)); e && !e->text().isEmpty())
                result.insert(QLatin1String(key), e->text());
    };
    take("pwd", "pwd");
    take("pin0", "last_pin");
    // pin2 is read rather than pin1: the repeat page already refused a mismatch, so both hold the
    // same text.
    take("pin2", "new_pin");
    // The result is emitted before the base accept() sets the dialog's result and hides it.
    emit resultHandler(result);
    QWizard::accept();
}
