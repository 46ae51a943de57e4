// Fixtures of the ui tests: a real clipboard.db in the test's private home filled through
// History, the recording platform, labels of a menu as plain text, and an answerer for modal
// message boxes.
#pragma once

#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "platform/dummy/dummyplatform.h"
#include "platform/nativeplatform.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include "tests/support/testhome.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

namespace uitest {

// The database and the clipboard watcher, as start-up creates them.
inline void openStore()
{
    Singleton<DBFetcher>::shared();
    Singleton<boardWatcher>::shared();
}

// A wiped home, the recording platform in place of the desktop and the store opened: the start
// of the tests that run without an X server. The platform stays installed for the whole run.
inline platform::DummyPlatform* startOnDummyPlatform()
{
    testsupport::wipeHome();
    auto owned = std::make_unique<platform::DummyPlatform>();
    platform::DummyPlatform* dummy = owned.get();
    platform::setNativePlatform(std::move(owned));
    openStore();
    return dummy;
}

inline void emptyStore() { History::removeUnusedFiles(History::deleteAllHistory()); }

inline QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A stored text item with its content file, as a capture stores it.
inline History addText(
    const QString& text, double timeStamp, bool secret = false, const QString& category = QStringLiteral("history"))
{
    History item;
    item.content = clipUtils::textPreview(text);
    item.timeStamp = timeStamp;
    item.deviceName = QStringLiteral("test");
    item.file_hash = md5(text.toUtf8());
    item.type = QStringLiteral("text_txt+enc");
    item.file_size = text.size();
    item.secert = secret;
    item.local_file_ok = true;
    item.category = category;
    CFileManager::saveContent(text.toUtf8(), item.file_hash);
    item.save();
    return item;
}

// A stored 40x20 red picture (PNG bytes under an image type). Its file hash is made unique by
// the size unless `contentHash` is set: then it is the content's, as a captured item's is, and
// the content file reads back (paste-back checks what it holds).
inline History addImage(double fileSize, double timeStamp, bool contentHash = false)
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    History item;
    item.content = clipUtils::imageThumbnail(image);
    item.timeStamp = timeStamp;
    item.file_hash = contentHash ? md5(png) : md5(png + QByteArray::number(fileSize));
    item.type = QStringLiteral("image_tiff+zip+enc");
    item.file_size = fileSize;
    item.local_file_ok = true;
    CFileManager::saveContent(png, item.file_hash);
    item.save();
    return item;
}

inline History addFile(const QString& name, const QByteArray& bytes, double timeStamp)
{
    History item;
    item.content = name;
    item.file_name = name;
    item.timeStamp = timeStamp;
    item.file_hash = md5(bytes);
    item.type = QStringLiteral("file_") + name.section(QLatin1Char('.'), -1) + QStringLiteral("+zip+enc");
    item.file_size = bytes.size();
    item.secert = true;
    item.local_file_ok = true;
    CFileManager::saveContent(bytes, item.file_hash);
    item.save();
    return item;
}

// "---" for a separator, "<title> >" for the action that opens `marked` (the favourites).
inline QStringList labels(const QMenu* menu, const QMenu* marked = nullptr)
{
    QStringList out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            out << QStringLiteral("---");
        else if (marked && action->menu() == marked)
            out << action->menu()->title() + QStringLiteral(" >");
        else
            out << action->text();
    }
    return out;
}

inline QAction* findAction(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Answers every modal message box that opens while it lives with `button`, and records
// "text|informative" of each.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton button) : m_button(button)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box == m_last)
                return;
            m_last = box;
            seen << box->text() + QLatin1Char('|') + box->informativeText();
            titles << box->windowTitle();
            if (QAbstractButton* b = box->button(m_button))
                b->click();
            else
                box->reject();
        });
        m_timer.start(20);
    }
    QStringList seen;
    QStringList titles;

private:
    QTimer m_timer;
    QMessageBox::StandardButton m_button;
    QPointer<QMessageBox> m_last;
};

} // namespace uitest
