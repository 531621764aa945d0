// Does to a top-level window of the X display what a desktop user would, for
// the real-window tests (which have no window manager and no mouse):
//
//   x_window close <title>        asks the window to close (WM_DELETE_WINDOW,
//                                 as a window manager's close button does)
//   x_window viewable <title>     exits 0 when the window is shown, 1 when not
//   x_window tray-icon <title>    exits 0 when a system tray (XEmbed) shows an
//                                 icon titled <title>, 1 when not
//   x_window drop <title> <uri>   drops <uri> on the middle of the window the
//                                 way a file manager or a browser does (XDND,
//                                 text/uri-list), and waits for the window to
//                                 say it finished with the drop
//
// Exits 2 when the window cannot be found, 3 when the drop is not finished
// within the bound.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!title.empty()) return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Whether the window is an XEmbed client (a tray icon, which may carry the
// title of its program's window) rather than a window of its own.
bool is_embeddable(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    const bool has = XGetWindowProperty(d, w, info, 0, 2, False, AnyPropertyType, &type, &format, &count, &after,
                                        &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return has;
}

// The first window whose title is `title`, searched from the root down: a
// window of its own, or (embedded) an XEmbed client.
std::optional<Window> find_window(Display* d, Window under, const std::string& title, bool embedded = false) {
    if (window_title(d, under) == title && is_embeddable(d, under) == embedded) return under;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title, embedded);
    if (children) XFree(children);
    return found;
}

// An icon shown by a system tray: an XEmbed client the tray manager took in
// (reparented away from the root) and mapped.
int tray_icon(Display* d, const std::string& title) {
    auto w = find_window(d, DefaultRootWindow(d), title, true);
    if (!w) return 1;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, *w, &root, &parent, &children, &n)) return 1;
    if (children) XFree(children);
    XWindowAttributes a{};
    if (parent == root || !XGetWindowAttributes(d, *w, &a)) return 1;
    return a.map_state == IsViewable ? 0 : 1;
}

void send_client_message(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = to;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, to, False, NoEventMask, &e);
    XFlush(d);
}

int close_window(Display* d, Window w) {
    send_client_message(d, w, XInternAtom(d, "WM_PROTOCOLS", False), XInternAtom(d, "WM_DELETE_WINDOW", False),
                        CurrentTime, 0, 0, 0);
    XSync(d, False);
    return 0;
}

int viewable(Display* d, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    return a.map_state == IsViewable ? 0 : 1;
}

// One drop, source side of the XDND protocol (version 5).
int drop(Display* d, Window target, const std::string& uri) {
    const Atom aware = XInternAtom(d, "XdndAware", False);
    const Atom enter = XInternAtom(d, "XdndEnter", False);
    const Atom position = XInternAtom(d, "XdndPosition", False);
    const Atom status = XInternAtom(d, "XdndStatus", False);
    const Atom drop_msg = XInternAtom(d, "XdndDrop", False);
    const Atom finished = XInternAtom(d, "XdndFinished", False);
    const Atom leave = XInternAtom(d, "XdndLeave", False);
    const Atom selection = XInternAtom(d, "XdndSelection", False);
    const Atom copy = XInternAtom(d, "XdndActionCopy", False);
    const Atom uri_list = XInternAtom(d, "text/uri-list", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);

    // The drop goes to the top-level window that says it takes drops.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long version = 5;
    if (XGetWindowProperty(d, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
        version = std::min<long>(version, static_cast<long>(*reinterpret_cast<Atom*>(data)));
    } else {
        std::fprintf(stderr, "the window takes no drops\n");
    }
    if (data) XFree(data);

    Window root = DefaultRootWindow(d);
    Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, source, PropertyChangeMask);
    XSetSelectionOwner(d, selection, source, CurrentTime);

    XWindowAttributes a{};
    XGetWindowAttributes(d, target, &a);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, target, root, a.width / 2, a.height / 2, &x, &y, &child);

    send_client_message(d, target, enter, static_cast<long>(source), version << 24, static_cast<long>(uri_list), 0, 0);
    // The pointer moves over the window until the window has read what is
    // dragged and answers a position with it in hand; then the button goes up.
    int moves = 0;
    bool data_read = false;
    bool asked_with_data = false;
    auto move = [&] {
        ++moves;
        asked_with_data = data_read;
        send_client_message(d, target, position, static_cast<long>(source), 0,
                            (static_cast<long>(x + moves % 2) << 16) | y, CurrentTime, static_cast<long>(copy));
    };
    move();

    const std::string payload = uri + "\r\n";
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!XPending(d)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
            const bool accepted = e.xclient.data.l[1] & 1;
            if (!asked_with_data && moves < 100) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                move();
                continue;
            }
            if (!accepted) {
                std::fprintf(stderr, "the window refused the drop at its middle\n");
                send_client_message(d, target, leave, static_cast<long>(source), 0, 0, 0, 0);
                return 4;
            }
            dropped = true;
            send_client_message(d, target, drop_msg, static_cast<long>(source), 0, CurrentTime, 0, 0);
        } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
            return 0;
        } else if (e.type == SelectionRequest) {
            const XSelectionRequestEvent& r = e.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.requestor = r.requestor;
            reply.xselection.selection = r.selection;
            reply.xselection.target = r.target;
            reply.xselection.time = r.time;
            reply.xselection.property = r.property == None ? r.target : r.property;
            if (r.target == uri_list) {
                data_read = true;
                XChangeProperty(d, r.requestor, reply.xselection.property, uri_list, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<int>(payload.size()));
            } else if (r.target == targets) {
                Atom offered[] = {targets, uri_list};
                XChangeProperty(d, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(offered), 2);
            } else {
                reply.xselection.property = None;
            }
            XSendEvent(d, r.requestor, False, NoEventMask, &reply);
            XFlush(d);
        }
    }
    std::fprintf(stderr, "the window did not finish the drop\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: x_window close|viewable|tray-icon|drop <title> [uri]\n");
        return 64;
    }
    const std::string action = argv[1];
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    if (action == "tray-icon") {
        int rc = tray_icon(d, argv[2]);
        XCloseDisplay(d);
        return rc;
    }
    auto w = find_window(d, DefaultRootWindow(d), argv[2]);
    if (!w) {
        std::fprintf(stderr, "no window titled %s\n", argv[2]);
        XCloseDisplay(d);
        return 2;
    }
    int rc = 64;
    if (action == "close") rc = close_window(d, *w);
    else if (action == "viewable") rc = viewable(d, *w);
    else if (action == "drop" && argc >= 4) rc = drop(d, *w, argv[3]);
    XCloseDisplay(d);
    return rc;
}
