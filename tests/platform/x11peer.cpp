// Another X client for the end-to-end tests of hot keys and simulated paste.
//
//   nubo_x11_peer                 a focused line edit; prints "ready" once it has the focus, then
//                                 "key press|release <hex Qt key>" for every key event and
//                                 "text <percent-encoded text>" for every change. Ctrl+Shift+V
//                                 pastes, as in terminals; Shift+Insert pastes as in every line edit.
//                                 "keyboard grabbed" / "keyboard released" when another client
//                                 takes or gives back an active keyboard grab while the line edit
//                                 has the focus (X sends it FocusOut/FocusIn in grab mode): the
//                                 sign that a popup menu elsewhere now receives the keys.
//   nubo_x11_peer --grab <keys>   holds the global hot key <keys> (portable text) through the
//                                 platform layer; prints "grabbed 1|0", then "hotkey" per press.
#include "platform/nativeplatform.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <xcb/xcb.h>

namespace {

void say(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class TargetEdit : public QLineEdit {
protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        report("press", event);
        if (event->key() == Qt::Key_V && event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier)) {
            paste();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override
    {
        report("release", event);
        QLineEdit::keyReleaseEvent(event);
    }

private:
    static void report(const char* what, QKeyEvent* event)
    {
        if (!event->isAutoRepeat())
            say(QByteArray("key ") + what + ' ' + QByteArray::number(event->key(), 16));
    }
};

class HotKeyReporter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (!platform::nativePlatform().hotKeys().hotKeyFromNativeEvent(eventType, message))
            return false;
        say("hotkey");
        return true;
    }
};

// Reports the focus changes X makes when another client grabs or releases the keyboard.
class GrabReporter : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const int type = event->response_type & ~0x80;
        if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT)
            return false;
        // FocusIn and FocusOut share one layout.
        const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
        if (focus->detail == XCB_NOTIFY_DETAIL_POINTER)
            return false;
        if (type == XCB_FOCUS_OUT && focus->mode == XCB_NOTIFY_MODE_GRAB)
            say("keyboard grabbed");
        else if (type == XCB_FOCUS_IN && focus->mode == XCB_NOTIFY_MODE_UNGRAB)
            say("keyboard released");
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();

    if (args.size() == 3 && args.at(1) == QLatin1String("--grab")) {
        const QKeyCombination keys = QKeySequence::fromString(args.at(2), QKeySequence::PortableText)[0];
        app.installNativeEventFilter(new HotKeyReporter);
        const bool grabbed
            = platform::nativePlatform().hotKeys().registerHotKey(1, keys.key(), keys.keyboardModifiers());
        say(grabbed ? "grabbed 1" : "grabbed 0");
        return app.exec();
    }

    app.installNativeEventFilter(new GrabReporter);
    TargetEdit edit;
    edit.setWindowTitle(QStringLiteral("nubo x11 peer"));
    edit.resize(400, 40);
    QObject::connect(
        &edit, &QLineEdit::textChanged, [](const QString& text) { say("text " + QUrl::toPercentEncoding(text)); });
    edit.show();
    edit.raise();
    edit.activateWindow();

    QTimer focusWatch;
    QObject::connect(&focusWatch, &QTimer::timeout, [&] {
        if (edit.isActiveWindow() && edit.hasFocus()) {
            say("ready");
            focusWatch.stop();
        } else {
            edit.activateWindow();
        }
    });
    focusWatch.start(100);
    return app.exec();
}
