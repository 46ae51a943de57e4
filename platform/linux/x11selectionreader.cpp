// The X11 clipboard reader: a connection of its own, a hidden window to receive the data, and
// the ICCCM conversion protocol with INCR transfers, every wait bounded by a deadline through
// poll() on the connection's socket. Qt's clipboard is never used here: its queries ask the owner
// again for every question and wait up to 5 s each on the GUI thread.
#include "platform/selectionreader.h"

#include "app/logcategories.h"

#include <QGuiApplication>
#include <QHash>

#include <xcb/xcb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace platform {

namespace {

using Status = SelectionReader::Status;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XPtr = std::unique_ptr<T, FreeDeleter>;

// How many target names an owner may offer; a longer list is cut there.
constexpr int kMaxTargets = 1024;
// How often a wait asks whether the owner it waits on still holds the clipboard: an owner that
// quit (or lost the clipboard) never answers, and the next owner must not wait for it.
constexpr qint64 kOwnerCheckMs = 200;

class X11SelectionReader final : public SelectionReader {
public:
    explicit X11SelectionReader(xcb_connection_t* connection) : c(connection)
    {
        clipboard = atom("CLIPBOARD");
        targetsAtom = atom("TARGETS");
        incr = atom("INCR");
        property = atom("NUBO_DESK_SELECTION");
        makeWindow();
    }
    ~X11SelectionReader() override { xcb_disconnect(c); }

    Status targets(QStringList* out, QDeadlineTimer deadline) override
    {
        QByteArray raw;
        const Status status = convert(targetsAtom, qint64(kMaxTargets) * 4, deadline, &raw, true);
        if (status != Status::Ok)
            return status;
        const int n = int(raw.size() / 4);
        std::vector<xcb_get_atom_name_cookie_t> cookies;
        cookies.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            xcb_atom_t a = 0;
            std::memcpy(&a, raw.constData() + i * 4, 4);
            cookies.push_back(xcb_get_atom_name(c, a));
        }
        out->clear();
        for (const auto& cookie : cookies) {
            XPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
            if (!reply)
                continue; // an atom the server does not know: an owner's mistake
            const QString name
                = QString::fromLatin1(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
            if (!out->contains(name))
                out->append(name);
        }
        return Status::Ok;
    }

    Status read(const QString& target, qint64 maxBytes, QDeadlineTimer deadline, QByteArray* out) override
    {
        return convert(atom(target.toLatin1()), maxBytes, deadline, out, false);
    }

    bool broken() const { return xcb_connection_has_error(c) != 0; }

private:
    xcb_atom_t atom(const QByteArray& name)
    {
        const auto it = atoms.constFind(name);
        if (it != atoms.constEnd())
            return *it;
        XPtr<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr));
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        atoms.insert(name, a);
        return a;
    }

    void makeWindow()
    {
        if (window != XCB_WINDOW_NONE)
            xcb_destroy_window(c, window);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
        dirty = false;
    }

    // The next event, or null at the deadline or when the connection broke.
    XPtr<xcb_generic_event_t> nextEvent(QDeadlineTimer deadline)
    {
        for (;;) {
            if (xcb_generic_event_t* e = xcb_poll_for_event(c))
                return XPtr<xcb_generic_event_t>(e);
            if (broken())
                return nullptr;
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                return nullptr;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX)));
        }
    }

    xcb_window_t currentOwner()
    {
        XPtr<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    }

    // Waits for an event of `type` that `match` accepts; other events are dropped. Null at the
    // deadline, when the connection broke, or (with *ownerGone set) when `owner` no longer holds
    // the clipboard.
    template <typename Event, typename Match>
    XPtr<Event> waitFor(uint8_t type, QDeadlineTimer deadline, xcb_window_t owner, bool* ownerGone, Match match)
    {
        *ownerGone = false;
        for (;;) {
            QDeadlineTimer slice(kOwnerCheckMs);
            if (deadline.remainingTime() >= 0 && deadline < slice)
                slice = deadline;
            while (XPtr<xcb_generic_event_t> e = nextEvent(slice)) {
                if ((e->response_type & 0x7f) == type && match(reinterpret_cast<const Event*>(e.get())))
                    return XPtr<Event>(reinterpret_cast<Event*>(e.release()));
            }
            if (broken() || deadline.hasExpired())
                return nullptr;
            if (currentOwner() != owner) {
                *ownerGone = true;
                return nullptr;
            }
        }
    }

    // Reads our property, at most maxBytes; deletes it. False when it held more.
    bool takeProperty(qint64 maxBytes, QByteArray* out, xcb_atom_t* type)
    {
        const uint32_t words = uint32_t(std::min<qint64>(maxBytes / 4 + 1, UINT32_MAX / 4));
        XPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
        if (!reply)
            return false;
        *type = reply->type;
        const int length = xcb_get_property_value_length(reply.get());
        if (reply->bytes_after > 0 || length > maxBytes) {
            xcb_delete_property(c, window, property);
            return false;
        }
        out->append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        return true;
    }

    Status convert(xcb_atom_t target, qint64 maxBytes, QDeadlineTimer deadline, QByteArray* out, bool wantAtoms)
    {
        out->clear();
        if (broken())
            return Status::Failed;
        if (dirty)
            makeWindow(); // an abandoned transfer must not feed this one
        const xcb_window_t asked = currentOwner();
        if (asked == XCB_WINDOW_NONE)
            return Status::NoOwner;
        bool ownerGone = false;
        const auto failedWait = [&] {
            dirty = true;
            out->clear();
            return broken() ? Status::Failed : ownerGone ? Status::OwnerChanged : Status::TimedOut;
        };

        xcb_delete_property(c, window, property);
        xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(c);
        XPtr<xcb_selection_notify_event_t> notify = waitFor<xcb_selection_notify_event_t>(XCB_SELECTION_NOTIFY,
            deadline, asked, &ownerGone,
            [&](const xcb_selection_notify_event_t* n) { return n->requestor == window && n->selection == clipboard; });
        if (!notify)
            return failedWait();
        if (notify->property == XCB_ATOM_NONE)
            return Status::Refused;

        xcb_atom_t type = XCB_ATOM_NONE;
        // The first answer of an INCR transfer is its size (4 bytes); ask for a little more.
        if (!takeProperty(std::max<qint64>(maxBytes, 8), out, &type)) {
            dirty = true;
            return Status::TooLarge;
        }
        if (type != incr) {
            if (out->size() > maxBytes) {
                out->clear();
                return Status::TooLarge;
            }
            if (wantAtoms && type != XCB_ATOM_ATOM && type != targetsAtom)
                out->clear();
            return Status::Ok;
        }

        // INCR: the owner sends chunks, each after we delete the previous one; an empty chunk ends.
        quint32 announced = 0;
        if (out->size() >= 4)
            std::memcpy(&announced, out->constData(), 4);
        out->clear();
        if (qint64(announced) > maxBytes) {
            dirty = true;
            return Status::TooLarge;
        }
        xcb_flush(c); // the deletion in takeProperty starts the transfer
        for (;;) {
            XPtr<xcb_property_notify_event_t> changed = waitFor<xcb_property_notify_event_t>(
                XCB_PROPERTY_NOTIFY, deadline, asked, &ownerGone, [&](const xcb_property_notify_event_t* p) {
                    return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
                });
            if (!changed)
                return failedWait();
            const qsizetype before = out->size();
            xcb_atom_t chunkType = XCB_ATOM_NONE;
            if (!takeProperty(maxBytes - before, out, &chunkType)) {
                dirty = true;
                out->clear();
                return Status::TooLarge;
            }
            xcb_flush(c);
            if (out->size() == before)
                return Status::Ok;
        }
    }

    xcb_connection_t* c;
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t clipboard = XCB_ATOM_NONE, targetsAtom = XCB_ATOM_NONE, incr = XCB_ATOM_NONE, property = XCB_ATOM_NONE;
    QHash<QByteArray, xcb_atom_t> atoms;
    bool dirty = false;
};

} // namespace

std::unique_ptr<SelectionReader> createSelectionReader()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        qCWarning(lcPlatform, "capture: cannot open a display connection for reading the clipboard");
        return nullptr;
    }
    return std::make_unique<X11SelectionReader>(c);
}

} // namespace platform
