// A small X client the end-to-end test runs on each display, driven line by line on standard
// input, one JSON answer per line on standard output:
// - with --target it maps a window covering the screen that shows a known pattern of coloured
//   blocks and records the pointer, button and key events it receives (the remote side's input
//   arrives here);
// - it injects pointer and keyboard input through XTest (the user's hands on that display);
// - it owns and reads the clipboard;
// - it finds the pattern's blocks on the screen (in the other display's remote view) and lists
//   the window manager's windows.
// It shares nothing with the program under test.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Set once in main before anything else uses it. The helpers below share this one connection, and
// nothing here locks it, so the program has to stay single-threaded.
Display* dpy = nullptr;
// Created in both modes. Without --target it stays a 1x1 window that is not mapped, used only to
// own and request the clipboard and to get server timestamps.
Window window = 0;
bool target = false;
XIM im = nullptr;
XIC ic = nullptr;
// Finished JSON objects in arrival order, added by handle() and emptied by the "events" command.
std::vector<std::string> events;
std::string clipboardText;
// Set by "clipset" once the server confirms ownership and cleared by SelectionClear. While it is
// false, requests for the clipboard are refused even though clipboardText still holds the old
// text.
bool ownsClipboard = false;
// Tells main that the pattern has been drawn at least once, so it can announce readiness. It is
// not reset afterwards.
bool painted = false;

Atom atom(const char* name) {
    return XInternAtom(dpy, name, False);
}

// Returns the text as a quoted JSON string. Bytes from 0x80 up are copied as they are, so UTF-8
// input stays UTF-8. Quotes, backslashes and control characters are escaped, which also keeps each
// answer on one line.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: with a signed char, UTF-8 bytes would be negative, pass the test
    // for values below 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Turns pairs of hex digits into bytes, so "6869" becomes "hi". Commands carry text this way
// because run() splits its line at white space, which would cut raw text with spaces or newlines.
// A single digit left at the end is ignored; a pair that does not start with a hex digit makes
// std::stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The pattern: blocks of saturated colours on grey, kept out of the top-right corner where the
// program's floating panel sits during a session. Positions are fractions of the screen.
struct Block {
    const char* name;
    unsigned char r, g, b;
    double x, y, w, h;
};
// Each block has its own combination of full and zero channels, so a pixel can match at most one
// of them in matches(). A new block needs a combination not used here, and pure black or white
// would be easily confused with ordinary screen content.
const Block blocks[] = {
    {"red", 255, 0, 0, 0.05, 0.30, 0.16, 0.20},    {"green", 0, 255, 0, 0.27, 0.30, 0.16, 0.20},
    {"blue", 0, 0, 255, 0.49, 0.30, 0.16, 0.20},   {"yellow", 255, 255, 0, 0.05, 0.62, 0.27, 0.22},
    {"cyan", 0, 255, 255, 0.38, 0.62, 0.27, 0.22},
};

int screenWidth() {
    return DisplayWidth(dpy, DefaultScreen(dpy));
}
int screenHeight() {
    return DisplayHeight(dpy, DefaultScreen(dpy));
}

struct Rect {
    int x, y, w, h;
};
// Scales the fractions to this display and rounds down. On a 1920x1080 screen the red block is x =
// 96, y = 324, w = 307 (from 307.2) and h = 216. Both paint() and findPattern() use it, so drawn
// and expected positions agree.
Rect blockRect(const Block& b) {
    return {int(b.x * screenWidth()), int(b.y * screenHeight()), int(b.w * screenWidth()),
            int(b.h * screenHeight())};
}

// XColor channels have 16 bits. Multiplying by 257 spreads 0..255 over the whole range: 255
// becomes 65535 and 128 becomes 32896.
unsigned long pixel(unsigned char r, unsigned char g, unsigned char b) {
    XColor c{};
    c.red = r * 257;
    c.green = g * 257;
    c.blue = b * 257;
    c.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
    return c.pixel;
}

// Redraws the whole pattern from scratch, so it can be called for any exposure, whatever part was
// uncovered. It does nothing without --target.
void paint() {
    if (!target)
        return;
    GC gc = XCreateGC(dpy, window, 0, nullptr);
    XSetForeground(dpy, gc, pixel(128, 128, 128));
    XFillRectangle(dpy, window, gc, 0, 0, screenWidth(), screenHeight());
    for (const Block& b : blocks) {
        const Rect r = blockRect(b);
        XSetForeground(dpy, gc, pixel(b.r, b.g, b.b));
        XFillRectangle(dpy, window, gc, r.x, r.y, r.w, r.h);
    }
    XFreeGC(dpy, gc);
    XFlush(dpy);
    painted = true;
}

void createWindow() {
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel(128, 128, 128);
    // serverTime() depends on PropertyChangeMask: without it the wait for a PropertyNotify would
    // never end. ExposureMask is what leads to the first paint().
    attributes.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                            KeyPressMask | KeyReleaseMask | FocusChangeMask | PropertyChangeMask |
                            StructureNotifyMask;
    // Two rows short of the screen: openbox treats an undecorated window that covers the whole
    // screen as full screen and, once it has the focus, stacks it above "always on top" windows
    // (the program's floating panel would vanish behind it).
    const int w = target ? screenWidth() : 1;
    const int h = target ? screenHeight() - 2 : 1;
    window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    const char* title = "Corvane test target";
    XStoreName(dpy, window, title);
    XChangeProperty(dpy, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
    if (!target)
        return;
    XSizeHints hints{};
    // The US flags mark position and size as the user's choice, which window managers normally
    // respect instead of placing the window themselves. The window has to sit at 0,0 for the
    // pattern to be where blockRect() says.
    hints.flags = USPosition | USSize;
    hints.x = 0;
    hints.y = 0;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(dpy, window, &hints);
    // No decorations, so window coordinates are screen coordinates.
    const long motif[5] = {2, 0, 0, 0, 0};
    // Format 32 property data is passed to Xlib as an array of long, even where long has 64 bits,
    // so the array must not become int or int32_t.
    XChangeProperty(dpy, window, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    XWMHints wmHints{};
    wmHints.flags = InputHint;
    wmHints.input = True;
    XSetWMHints(dpy, window, &wmHints);
    // The input method is optional. If either call fails, ic stays null and handle() falls back to
    // XLookupString.
    im = XOpenIM(dpy, nullptr, nullptr, nullptr);
    if (im)
        ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                       XNFocusWindow, window, nullptr);
    XMapWindow(dpy, window);
    XFlush(dpy);
}

// The server's current time, for selection ownership.
Time serverTime() {
    // Appending zero bytes leaves the property's content alone but still makes the server send a
    // PropertyNotify carrying its time. A client cannot ask for the time directly.
    XChangeProperty(dpy, window, atom("CORVANE_PROBE_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    // Blocks until a property event for this window is available and removes only that one,
    // leaving other events queued for pump().
    XWindowEvent(dpy, window, PropertyChangeMask, &e);
    return e.xproperty.time;
}

void record(const std::string& json) {
    events.push_back(json);
}

// Answers another client, or this one, that asks for the clipboard. The data goes into a property
// on the requestor's window first and the notification follows, because the requestor reads the
// property as soon as it is notified. A reply is sent even on refusal, so the requestor need not
// wait for a timeout.
void answerSelectionRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None means refusal. It is replaced only after data has been written, so an unknown target,
    // another selection or lost ownership is refused without a separate branch.
    reply.property = None;
    // Older clients may leave the property unset; the convention is then to use the target atom as
    // the property name.
    const Atom property = req.property == None ? req.target : req.property;
    if (ownsClipboard && req.selection == atom("CLIPBOARD")) {
        if (req.target == atom("TARGETS")) {
            // Lists the formats the next branch can serve. The two must be changed together, along
            // with the count of 4 passed below.
            const Atom targets[] = {atom("TARGETS"), atom("UTF8_STRING"), atom("text/plain;charset=utf-8"),
                                    XA_STRING};
            XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 4);
            reply.property = property;
        } else if (req.target == atom("UTF8_STRING") || req.target == atom("text/plain;charset=utf-8") ||
                   req.target == XA_STRING) {
            XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(clipboardText.data()),
                            int(clipboardText.size()));
            reply.property = property;
        }
    }
    XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
}

void handle(XEvent& e) {
    // The input method sees each event first and may consume it, for example a dead key that
    // starts a composed character. Such an event must not be processed again or it would be
    // recorded as a separate key.
    if (ic && XFilterEvent(&e, None))
        return;
    std::ostringstream out;
    switch (e.type) {
    case Expose:
        // Exposures come in a series whose count falls to zero. Painting only on the last avoids
        // redrawing the full pattern for each uncovered rectangle.
        if (e.xexpose.count == 0)
            paint();
        break;
    case MotionNotify:
        // Root coordinates are recorded, so the values can be compared directly with those given
        // to "move" on a display.
        out << R"({"t":"motion","x":)" << e.xmotion.x_root << R"(,"y":)" << e.xmotion.y_root << "}";
        record(out.str());
        break;
    case ButtonPress:
    case ButtonRelease:
        out << R"({"t":")" << (e.type == ButtonPress ? "press" : "release") << R"(","b":)" << e.xbutton.button
            << R"(,"x":)" << e.xbutton.x_root << R"(,"y":)" << e.xbutton.y_root << "}";
        record(out.str());
        break;
    case KeyPress: {
        char buf[64] = {};
        KeySym sym = NoSymbol;
        Status status = 0;
        int n = 0;
        if (ic)
            n = Xutf8LookupString(ic, &e.xkey, buf, sizeof buf - 1, &sym, &status);
        else
            n = XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
        // XKeysymToString returns null for a symbol without a name, including NoSymbol; the record
        // then carries an empty "sym". Key releases are selected for the window but not recorded.
        const char* symName = XKeysymToString(sym);
        out << R"({"t":"key","code":)" << e.xkey.keycode << R"(,"sym":)" << jsonString(symName ? symName : "")
            << R"(,"text":)" << jsonString(std::string(buf, std::max(n, 0))) << "}";
        record(out.str());
        break;
    }
    case FocusIn:
        record(R"({"t":"focus"})");
        break;
    case SelectionClear:
        if (e.xselectionclear.selection == atom("CLIPBOARD"))
            ownsClipboard = false;
        break;
    case SelectionRequest:
        answerSelectionRequest(e.xselectionrequest);
        break;
    default:
        break;
    }
}

// Handles what has already arrived and returns without waiting. XPending also flushes the output
// buffer, so requests made earlier are sent.
void pump() {
    while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        handle(e);
    }
}

// XSync returns once the server has processed all earlier requests, and by then the events they
// caused for this client are in the queue. The False argument keeps those events; True would throw
// them away before pump() could record them.
void roundTrip() {
    XSync(dpy, False);
    pump();
}

// --- input through XTest ---------------------------------------------------------------

KeyCode keycodeFor(KeySym sym, KeyCode preferred = 0) {
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    if (preferred && XkbKeycodeToKeysym(dpy, preferred, 0, 0) == sym)
        return preferred;
    for (int kc = minCode; kc <= maxCode; ++kc)
        if (XkbKeycodeToKeysym(dpy, KeyCode(kc), 0, 0) == sym)
            return KeyCode(kc);
    return XKeysymToKeycode(dpy, sym);
}

void key(KeyCode code, bool down) {
    // The last argument is a delay in milliseconds, and CurrentTime is zero, so the event is sent
    // at once.
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    roundTrip();
}

// Maps a character to its X key symbol. Printable Latin-1 characters have symbols equal to their
// code points, and the euro sign has an older named symbol that layouts use. Others get the
// Unicode form: U+0416 becomes 0x01000416.
KeySym keysymForCodePoint(unsigned cp) {
    if (cp == '\n')
        return XK_Return;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff))
        return cp;
    if (cp == 0x20ac)
        return XK_EuroSign;
    return 0x01000000 | cp;
}

// Types one character the way a user of the current keyboard layout would: finds the key and
// the shift level that produce it and holds Shift and/or AltGr (the physical right Alt key).
bool typeCodePoint(unsigned cp) {
    const KeySym sym = keysymForCodePoint(cp);
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    // Bit 0 of the level stands for Shift and bit 1 for AltGr, so level 3 needs both. Going
    // upwards prefers the plain key: "a" is found at level 0 and "A" normally at level 1. Only the
    // first layout group is searched.
    for (int level = 0; level < 4; ++level) {
        for (int kc = minCode; kc <= maxCode; ++kc) {
            if (XkbKeycodeToKeysym(dpy, KeyCode(kc), 0, level) != sym)
                continue;
            const KeyCode shift = keycodeFor(XK_Shift_L, 50);
            const KeyCode altGr = keycodeFor(XK_ISO_Level3_Shift, 108);
            const bool useShift = level & 1;
            const bool useAltGr = level & 2;
            // Without an AltGr key this level cannot be reached, so the search goes on. If nothing
            // else fits, the function returns false having pressed nothing.
            if (useAltGr && !altGr)
                continue;
            if (useShift)
                key(shift, true);
            if (useAltGr)
                key(altGr, true);
            key(KeyCode(kc), true);
            key(KeyCode(kc), false);
            // Modifiers are released after the key and in reverse order, so none stays held for
            // the next character.
            if (useAltGr)
                key(altGr, false);
            if (useShift)
                key(shift, false);
            return true;
        }
    }
    return false;
}

// Decodes UTF-8 without validating it. The first byte gives the length and the top bits, and each
// following byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac, the euro sign. A
// sequence cut off at the end is returned with the bits read so far.
std::vector<unsigned> codePoints(const std::string& utf8) {
    std::vector<unsigned> out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        unsigned cp = 0;
        int extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            cp = c & 0x1f;
            extra = 1;
        } else if ((c & 0xf0) == 0xe0) {
            cp = c & 0x0f;
            extra = 2;
        } else {
            cp = c & 0x07;
            extra = 3;
        }
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// "ctrl+a", "Return", "shift+Tab"
bool combo(const std::string& keys) {
    // All names are resolved before any key is pressed, so an unknown name returns false without
    // leaving a modifier held down.
    std::vector<KeyCode> codes;
    std::stringstream ss(keys);
    std::string part;
    while (std::getline(ss, part, '+')) {
        KeySym sym = NoSymbol;
        if (part == "ctrl")
            sym = XK_Control_L;
        else if (part == "shift")
            sym = XK_Shift_L;
        else if (part == "alt")
            sym = XK_Alt_L;
        else
            sym = XStringToKeysym(part.c_str());
        // Only the key is looked up, not the modifiers a symbol may need. A shifted symbol
        // therefore has to be written with an explicit "shift+".
        const KeyCode code = sym == NoSymbol ? 0 : keycodeFor(sym);
        if (!code)
            return false;
        codes.push_back(code);
    }
    for (KeyCode c : codes)
        key(c, true);
    // Released in reverse, so for "ctrl+a" the a goes up while Ctrl is still held, as it would
    // with real hands.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        key(*it, false);
    return true;
}

// --- clipboard ---------------------------------------------------------------------------

std::optional<std::string> readClipboard() {
    const Atom property = atom("CORVANE_PROBE_CLIP");
    // Removes anything left from an earlier request, so old text cannot be taken for the new
    // answer.
    XDeleteProperty(dpy, window, property);
    XConvertSelection(dpy, atom("CLIPBOARD"), atom("UTF8_STRING"), property, window, serverTime());
    XFlush(dpy);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Events may already sit in Xlib's queue, where poll() on the socket cannot see them, so
        // the queue is emptied before each wait.
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == SelectionNotify && e.xselection.requestor == window) {
                if (e.xselection.property == None)
                    return std::nullopt;
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                // The length is counted in 32-bit units, so up to 4 MiB is read. True deletes the
                // property once it has been read to the end.
                XGetWindowProperty(dpy, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                std::string text;
                // Other formats hold no plain bytes; the result is then an empty string.
                if (data && format == 8)
                    text.assign(reinterpret_cast<char*>(data), count);
                if (data)
                    XFree(data);
                return text;
            }
            // Other events must still be handled here. If this process owns the clipboard itself,
            // its own SelectionRequest arrives in this loop, and the answer being waited for is
            // sent from handle().
            handle(e);
        }
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    return std::nullopt;
}

// --- finding the pattern on the screen -----------------------------------------------------

bool matches(const Block& b, int r, int g, int bl) {
    auto hi = [](int v) { return v > 170; };
    auto lo = [](int v) { return v < 90; };
    return (b.r ? hi(r) : lo(r)) && (b.g ? hi(g) : lo(g)) && (b.b ? hi(bl) : lo(bl));
}

// Reports, for each block, the largest connected area of its colour on the screen and the place
// where this display's own pattern would have it. Taking only the largest area keeps small icons
// or text of the same colour from stretching the box.
std::string findPattern() {
    const int w = screenWidth(), h = screenHeight();
    XImage* image = XGetImage(dpy, RootWindow(dpy, DefaultScreen(dpy)), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image)
        return R"({"error":"no image"})";
    // The image's own masks may be unset for the root window; the visual's are not.
    const Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            unsigned char* o = &rgb[(size_t(y) * w + x) * 3];
            // Each mask selects a channel and its trailing zeros give the shift: 0xff0000 is moved
            // down by 16. The limits in matches() assume 8-bit channels. A zero mask is tested
            // first because __builtin_ctzl is undefined for zero.
            for (int c = 0; c < 3; ++c)
                o[c] = masks[c] ? (p & masks[c]) >> __builtin_ctzl(masks[c]) : 0;
        }
    XDestroyImage(image);

    std::ostringstream out;
    out << R"({"blocks":[)";
    bool first = true;
    std::vector<int> label(size_t(w) * h);
    std::vector<int> stack;
    for (const Block& b : blocks) {
        // Labels are cleared for each colour. A non-zero label means the pixel already belongs to
        // an area and must not be counted again.
        std::fill(label.begin(), label.end(), 0);
        int best = 0, bx0 = 0, by0 = 0, bx1 = 0, by1 = 0, next = 0;
        for (int start = 0; start < w * h; ++start) {
            const unsigned char* p = &rgb[size_t(start) * 3];
            if (label[start] || !matches(b, p[0], p[1], p[2]))
                continue;
            // Largest 4-connected component of this colour.
            ++next;
            int count = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
            // An explicit stack replaces recursion, which would go far too deep: the red block
            // alone has 307 x 216 = 66312 pixels on a 1920x1080 screen.
            stack.assign(1, start);
            label[start] = next;
            while (!stack.empty()) {
                const int i = stack.back();
                stack.pop_back();
                const int x = i % w, y = i / w;
                ++count;
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
                // Neighbours outside the screen become -1. Without the x tests, i - 1 in the first
                // column would be the last pixel of the row above, joining areas at opposite
                // edges.
                const int nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1,
                                   y + 1 < h ? i + w : -1};
                for (int n : nb) {
                    if (n < 0 || label[n])
                        continue;
                    const unsigned char* q = &rgb[size_t(n) * 3];
                    if (matches(b, q[0], q[1], q[2])) {
                        // Marked when pushed, not when popped, so a pixel reached from several
                        // sides enters the stack once.
                        label[n] = next;
                        stack.push_back(n);
                    }
                }
            }
            if (count > best) {
                best = count;
                bx0 = x0;
                by0 = y0;
                bx1 = x1;
                by1 = y1;
            }
        }
        const Rect r = blockRect(b);
        // The right and bottom edges are made exclusive by adding 1, to match the expected box:
        // red pixels 96 to 402 give x1 = 403, which is also hx1 = 96 + 307. If the colour was not
        // found, count is 0 and the box is meaningless, so count has to be checked first.
        out << (first ? "" : ",") << R"({"name":")" << b.name << R"(","count":)" << best << R"(,"x0":)" << bx0
            << R"(,"y0":)" << by0 << R"(,"x1":)" << bx1 + 1 << R"(,"y1":)" << by1 + 1 << R"(,"hx0":)" << r.x
            << R"(,"hy0":)" << r.y << R"(,"hx1":)" << r.x + r.w << R"(,"hy1":)" << r.y + r.h << "}";
        first = false;
    }
    out << "]}";
    return out.str();
}

// --- the window manager's windows ----------------------------------------------------------

std::string windowName(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The call also succeeds when the property is absent or has another type, so success alone
    // does not mean there is a name.
    if (XGetWindowProperty(dpy, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    // Falls back to the older WM_NAME property for windows without a usable _NET_WM_NAME. If both
    // are missing the name is empty.
    if (name.empty()) {
        char* n = nullptr;
        if (XFetchName(dpy, w, &n) && n) {
            name = n;
            XFree(n);
        }
    }
    return name;
}

std::string listWindows() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::ostringstream out;
    out << R"({"windows":[)";
    if (XGetWindowProperty(dpy, RootWindow(dpy, DefaultScreen(dpy)), atom("_NET_CLIENT_LIST_STACKING"), 0,
                           4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const Window* list = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            const Window w = list[i];
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy, w, &a))
                continue;
            int x = 0, y = 0;
            Window child = 0;
            // The attributes give a position relative to the parent, which is often the window
            // manager's frame. Translating the window's own origin to the root gives its real
            // place on the screen.
            XTranslateCoordinates(dpy, w, a.root, 0, 0, &x, &y, &child);
            out << (i ? "," : "") << R"({"id":)" << w << R"(,"name":)" << jsonString(windowName(w))
                << R"(,"x":)" << x << R"(,"y":)" << y << R"(,"w":)" << a.width << R"(,"h":)" << a.height
                << R"(,"viewable":)" << (a.map_state == IsViewable ? "true" : "false") << R"(,"state":[)";
            Atom stype = None;
            int sformat = 0;
            unsigned long scount = 0, safter = 0;
            unsigned char* sdata = nullptr;
            if (XGetWindowProperty(dpy, w, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &stype, &sformat,
                                   &scount, &safter, &sdata) == Success &&
                sdata) {
                const Atom* states = reinterpret_cast<Atom*>(sdata);
                for (unsigned long s = 0; s < scount; ++s) {
                    char* n = XGetAtomName(dpy, states[s]);
                    out << (s ? "," : "") << jsonString(n ? n : "");
                    if (n)
                        XFree(n);
                }
                XFree(sdata);
            }
            out << "]}";
        }
        XFree(data);
    }
    out << "]}";
    return out.str();
}

// Asks the window manager to maximise the managed window whose title contains `part`, as a
// user double-clicking its title bar would.
bool maximize(const std::string& part) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Window root = RootWindow(dpy, DefaultScreen(dpy));
    bool done = false;
    if (XGetWindowProperty(dpy, root, atom("_NET_CLIENT_LIST"), 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        const Window* list = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count && !done; ++i) {
            // The first match in the client list is used, and an empty `part` matches the first
            // window.
            if (windowName(list[i]).find(part) == std::string::npos)
                continue;
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = list[i];
            e.xclient.message_type = atom("_NET_WM_STATE");
            e.xclient.format = 32;
            e.xclient.data.l[0] = 1; // add
            e.xclient.data.l[1] = long(atom("_NET_WM_STATE_MAXIMIZED_VERT"));
            e.xclient.data.l[2] = long(atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
            e.xclient.data.l[3] = 1;
            // The request goes to the root window with these masks so that the window manager
            // receives it, not the window itself. True from this function means the request was
            // sent; the window manager may act later or not at all, so the result has to be
            // checked with "windows".
            XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            done = true;
        }
        XFree(data);
    }
    roundTrip();
    return done;
}

// Mapped override-redirect windows: pop-up menus, tooltips.
int countPopups() {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int popups = 0;
    // Only direct children of the root are examined. Override-redirect windows are left alone by
    // the window manager, so they are not inside frames.
    if (!XQueryTree(dpy, RootWindow(dpy, DefaultScreen(dpy)), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        // The size test leaves out 1x1 windows, which are not something a user could see as a
        // menu.
        if (XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
            a.width > 1 && a.height > 1)
            ++popups;
    }
    if (children)
        XFree(children);
    return popups;
}

// --- commands --------------------------------------------------------------------------------

std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "info") {
        std::ostringstream out;
        out << R"({"w":)" << screenWidth() << R"(,"h":)" << screenHeight() << R"(,"window":)" << window
            << "}";
        return out.str();
    }
    if (cmd == "move") {
        int x = 0, y = 0;
        in >> x >> y;
        // Screen -1 means the screen the pointer is on now.
        XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        roundTrip();
        return R"({"ok":true})";
    }
    if (cmd == "down" || cmd == "up" || cmd == "click") {
        // Stays 1, the first button, when no number follows the command.
        unsigned b = 1;
        in >> b;
        // A "click" passes both tests and so sends a press followed by a release.
        if (cmd != "up")
            XTestFakeButtonEvent(dpy, b, True, CurrentTime), roundTrip();
        if (cmd != "down")
            XTestFakeButtonEvent(dpy, b, False, CurrentTime), roundTrip();
        return R"({"ok":true})";
    }
    if (cmd == "keydown" || cmd == "keyup") {
        int code = 0;
        in >> code;
        key(KeyCode(code), cmd == "keydown");
        return R"({"ok":true})";
    }
    if (cmd == "type") {
        std::string hex;
        in >> hex;
        // Stops at the first character the layout cannot produce; those before it have already
        // been typed.
        for (unsigned cp : codePoints(fromHex(hex)))
            if (!typeCodePoint(cp))
                return R"({"ok":false,"error":"no key for a character"})";
        return R"({"ok":true})";
    }
    if (cmd == "combo") {
        std::string keys;
        in >> keys;
        return combo(keys) ? R"({"ok":true})" : R"({"ok":false,"error":"unknown key"})";
    }
    if (cmd == "pointer") {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy, RootWindow(dpy, DefaultScreen(dpy)), &root, &child, &rx, &ry, &wx, &wy, &mask);
        std::ostringstream out;
        out << R"({"x":)" << rx << R"(,"y":)" << ry << R"(,"mask":)" << mask << "}";
        return out.str();
    }
    if (cmd == "events") {
        // Collects events still on their way before the list is copied and cleared, so input that
        // has already reached this window is not left for the next call.
        roundTrip();
        std::string out = R"({"events":[)";
        for (size_t i = 0; i < events.size(); ++i)
            out += (i ? "," : "") + events[i];
        events.clear();
        return out + "]}";
    }
    if (cmd == "clipset") {
        std::string hex;
        in >> hex;
        clipboardText = fromHex(hex);
        XSetSelectionOwner(dpy, atom("CLIPBOARD"), window, serverTime());
        // XSetSelectionOwner reports no failure, for instance when its timestamp is older than the
        // present owner's, so the server is asked who owns the clipboard now.
        ownsClipboard = XGetSelectionOwner(dpy, atom("CLIPBOARD")) == window;
        return ownsClipboard ? R"({"ok":true})" : R"({"ok":false})";
    }
    if (cmd == "clipget") {
        const auto text = readClipboard();
        return text ? R"({"text":)" + jsonString(*text) + "}" : R"({"text":null})";
    }
    if (cmd == "find")
        return findPattern();
    if (cmd == "windows")
        return listWindows();
    if (cmd == "maximize") {
        std::string hex;
        in >> hex;
        return maximize(fromHex(hex)) ? R"({"ok":true})" : R"({"ok":false,"error":"no such window"})";
    }
    if (cmd == "popups")
        return R"({"count":)" + std::to_string(countPopups()) + "}";
    if (cmd == "raise") {
        XRaiseWindow(dpy, window);
        roundTrip();
        return R"({"ok":true})";
    }
    return R"({"error":"unknown command"})";
}

} // namespace

int main(int argc, char** argv) {
    // The locale has to be set before the modifiers and before XOpenIM, which both depend on it.
    // "@im=none" selects Xlib's built-in input method, so an input method server running on the
    // desktop does not take part.
    std::setlocale(LC_ALL, "");
    XSetLocaleModifiers("@im=none");
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--target") == 0)
            target = true;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xprobe: cannot open the display\n");
        return 1;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor)) {
        std::fprintf(stderr, "xprobe: no XTest\n");
        return 1;
    }
    createWindow();
    roundTrip();
    // The pattern is on the screen before anyone is told the helper is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first Expose arrives only after the window manager has mapped the window, so events are
    // processed until paint() has run. After 60 seconds the ready line is printed anyway. Without
    // --target there is nothing to wait for.
    while (target && !painted && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, 100);
        pump();
    }
    std::cout << R"({"ready":true})" << std::endl;

    std::string pending;
    for (;;) {
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Events can be waiting in Xlib's queue after a command has run, and poll() would not wake
        // for them. Pumping on each pass also keeps clipboard requests from other clients answered
        // between commands.
        pump();
        if (poll(fds, 2, 200) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            pump();
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            // Read directly instead of through std::cin, whose buffer could hold complete lines
            // that poll() on the descriptor does not know about.
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, size_t(n));
            size_t nl = 0;
            // One read can bring several commands or only part of one. Complete lines run in order
            // and the rest stays in `pending`; a last line without a newline is not run when input
            // ends.
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "quit") {
                    XCloseDisplay(dpy);
                    return 0;
                }
                // std::endl flushes each answer; otherwise it could stay in the buffer of a pipe
                // while the test waits for it.
                std::cout << run(line) << std::endl;
            }
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
