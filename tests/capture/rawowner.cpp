// capture_rawowner: a clipboard owner speaking X11 directly, for the hostile capture cases a Qt
// program cannot play: exact target names and bytes, an owner that never answers, one that
// answers late, one that takes the clipboard again and again, and INCR transfers of large data.
//
//   capture_rawowner [--mute] [--delay MS] [--retake MS] [--chunk BYTES] TARGET=FILE...
//   (the last "=" divides: target names may hold one, as in text/plain;charset=utf-8)
//
// Takes the CLIPBOARD selection, prints "ready" once it holds it (and, when mute, "asked" for each
// request it leaves unanswered), and serves TARGETS plus each
// TARGET with the bytes of its FILE until it is killed (or loses the clipboard, unless it
// re-takes it). Data larger than the chunk size goes by INCR, one chunk per deletion.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

xcb_connection_t* c;
xcb_window_t window;

xcb_atom_t atom(const std::string& name)
{
    xcb_intern_atom_reply_t* r
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

struct Incr {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE, type = XCB_ATOM_NONE;
    const std::string* data = nullptr;
    size_t sent = 0;
    bool done = true;
};

} // namespace

int main(int argc, char** argv)
{
    bool mute = false;
    int delayMs = 0, retakeMs = 0;
    size_t chunk = 256 * 1024;
    std::map<std::string, std::string> offers; // target -> bytes
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mute")
            mute = true;
        else if (a == "--delay" && i + 1 < argc)
            delayMs = std::atoi(argv[++i]);
        else if (a == "--retake" && i + 1 < argc)
            retakeMs = std::atoi(argv[++i]);
        else if (a == "--chunk" && i + 1 < argc)
            chunk = size_t(std::atol(argv[++i]));
        else if (const size_t eq = a.rfind('='); eq != std::string::npos) {
            std::ifstream in(a.substr(eq + 1), std::ios::binary);
            offers[a.substr(0, eq)] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }

    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 2;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), incrAtom = atom("INCR");
    std::map<xcb_atom_t, std::string> byAtom;
    std::vector<xcb_atom_t> offered{targets};
    for (const auto& [name, bytes] : offers) {
        const xcb_atom_t a = atom(name);
        byAtom[a] = bytes;
        offered.push_back(a);
    }
    const auto take = [&] {
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        xcb_flush(c);
    };
    take();
    xcb_get_selection_owner_reply_t* owner
        = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    if (!owner || owner->owner != window)
        return 3;
    std::free(owner);
    std::printf("ready\n");
    std::fflush(stdout);

    Incr incr;
    auto nextRetake = Clock::now() + std::chrono::milliseconds(retakeMs);
    for (bool first = true;; first = false) {
        // Events first, then sleep: waiting for a reply (as above) moves events that came before
        // it from the socket into xcb's queue, where poll() cannot see them. A selection request
        // that arrived while this owner checked its ownership would otherwise go unanswered.
        if (!first) {
            int timeout = -1;
            if (retakeMs > 0)
                timeout = int(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(nextRetake - Clock::now()).count()));
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, timeout);
        }
        if (retakeMs > 0 && Clock::now() >= nextRetake) {
            take();
            nextRetake = Clock::now() + std::chrono::milliseconds(retakeMs);
        }
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR && retakeMs == 0) {
                std::free(e);
                return 0;
            }
            if (type == XCB_PROPERTY_NOTIFY && !incr.done) {
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                if (p->window == incr.requestor && p->atom == incr.property && p->state == XCB_PROPERTY_DELETE) {
                    const size_t n = std::min(chunk, incr.data->size() - incr.sent);
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, incr.requestor, incr.property, incr.type, 8,
                        uint32_t(n), incr.data->data() + incr.sent);
                    incr.sent += n;
                    if (n == 0)
                        incr.done = true;
                    xcb_flush(c);
                }
            }
            if (type == XCB_SELECTION_REQUEST && mute) {
                // Tells the test that a reader now waits on this owner.
                std::printf("asked\n");
                std::fflush(stdout);
            }
            if (type == XCB_SELECTION_REQUEST && !mute) {
                auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
                if (delayMs > 0) {
                    // Answers late, but answers: the slow owner of the tests.
                    pollfd none{-1, 0, 0};
                    ::poll(&none, 0, delayMs);
                }
                xcb_selection_notify_event_t n{};
                n.response_type = XCB_SELECTION_NOTIFY;
                n.time = r->time;
                n.requestor = r->requestor;
                n.selection = r->selection;
                n.target = r->target;
                n.property = r->property == XCB_ATOM_NONE ? r->target : r->property;
                const auto it = byAtom.find(r->target);
                if (r->target == targets) {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, XCB_ATOM_ATOM, 32,
                        uint32_t(offered.size()), offered.data());
                } else if (it == byAtom.end()) {
                    n.property = XCB_ATOM_NONE;
                } else if (it->second.size() > chunk) {
                    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &events);
                    const uint32_t size = uint32_t(it->second.size());
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, incrAtom, 32, 1, &size);
                    incr = Incr{r->requestor, n.property, r->target, &it->second, 0, false};
                } else {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, n.property, r->target, 8,
                        uint32_t(it->second.size()), it->second.data());
                }
                xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
                xcb_flush(c);
            }
            std::free(e);
        }
        if (xcb_connection_has_error(c))
            return 4;
    }
}
