// The CLIPBOARD selection of the X11 backend, and the input method's spot at the text caret.
#include <X11/Xatom.h>
#include <poll.h>

#include <chrono>

#include "platform/window/x11_impl.hpp"

namespace VekMP::Platform {

namespace {

// 1 << 20 is 1,048,576. The reader divides it by 4, since XGetWindowProperty counts its length in
// 32-bit units: 262,144 of them.
constexpr long kMaxClipboardBytes = 1 << 20;
constexpr int kAnswerTimeoutMs = 1000;

// Valid UTF-8 of text another client handed over (invalid sequences become U+FFFD), up to its
// first zero, as the text would read after a round trip through UTF-16.
std::string clean_utf8(std::string_view bytes) {
    // Without a zero, find gives npos and substr keeps the whole text; "ab", a zero and "cd" give
    // "ab".
    bytes = bytes.substr(0, bytes.find('\0'));
    return utf8_of_utf16(utf16_of(bytes));
}

// A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, two bytes in UTF-8. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended where char is signed.
std::string utf8_of_latin1(std::string_view bytes) {
    std::string out;
    for (char c : bytes.substr(0, bytes.find('\0'))) out += utf8_of_code_point(char32_t(static_cast<unsigned char>(c)));
    return out;
}

// The reverse is lossy: each character above U+00FF becomes one '?'.
std::string latin1_of_utf8(const std::string& utf8) {
    std::string out;
    const std::u16string units = utf16_of(utf8);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // Steps over the low half of the pair. `u` still holds the high half, which is above 0xFF,
        // so an emoji gives one '?' rather than two.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) ++i;  // one character outside the plane
        out += u <= 0xFF ? char(u) : '?';
    }
    return out;
}

// Waits for the answer to a conversion request of the window; false after the timeout.
bool wait_for_selection(Display* d, Window w, XEvent& answer) {
    // The deadline is fixed once, on a clock that wall-time changes don't move, so unrelated
    // events that wake the poll can't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        // Takes just this window's SelectionNotify out of the queue; other events stay there in
        // order for the normal event loop.
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &answer)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        // The result of the poll doesn't matter: after at most 20 ms the loop looks at the queue
        // and the deadline again.
        poll(&p, 1, int(std::min<long long>(left.count(), 20)));
    }
}

}  // namespace

bool X11WindowSystem::set_clipboard_text(WindowHandle window, const std::string& utf8) {
    Impl& im = *impl_;
    if (!im.own.contains(Window(window))) return false;
    const Atom clipboard = im.atom("CLIPBOARD");
    XSetSelectionOwner(im.display, clipboard, Window(window), CurrentTime);
    // XSetSelectionOwner reports no failure, so the owner is asked back. The record below changes
    // only once the window really holds the selection.
    if (XGetSelectionOwner(im.display, clipboard) != Window(window)) return false;
    im.clipboard_owner = Window(window);
    // No text goes to the X server here. It stays in this record, and answer_selection_request
    // hands it out on demand until selection_cleared drops it.
    im.clipboard_text = utf8.substr(0, utf8.find('\0'));
    XFlush(im.display);
    return true;
}

// Blocks the calling thread until the owner answers or the wait times out. `utf8` is written only
// when the result is true.
bool X11WindowSystem::get_clipboard_text(WindowHandle window, std::string& utf8) {
    Impl& im = *impl_;
    if (!im.own.contains(Window(window))) return false;
    const Atom clipboard = im.atom("CLIPBOARD");
    const Window owner = XGetSelectionOwner(im.display, clipboard);
    if (owner == 0) return false;
    if (owner == im.clipboard_owner) {
        // Our own text: the answer would have to come from this thread's pump.
        utf8 = im.clipboard_text;
        return true;
    }
    const Atom property = im.atom("_VEK_CLIPBOARD");
    const Atom utf8_string = im.atom("UTF8_STRING");
    // UTF-8 is asked for first because it loses nothing; Latin-1 is for owners that refuse it.
    for (const Atom target : {utf8_string, Atom(XA_STRING)}) {
        // Removes what an earlier transfer may have left, so old data can't pass for this answer.
        XDeleteProperty(im.display, Window(window), property);
        XConvertSelection(im.display, clipboard, target, property, Window(window), CurrentTime);
        XFlush(im.display);
        XEvent answer;
        // An owner that stays silent ends the whole read; asking it for the second form would only
        // cost another second.
        if (!wait_for_selection(im.display, Window(window), answer)) return false;
        if (answer.xselection.property == 0) continue;  // refused: try the next form
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        // True has the server delete the property once it has been read to the end. The type is
        // left open here and checked below.
        const int got = XGetWindowProperty(im.display, Window(window), property, 0, kMaxClipboardBytes / 4, True,
                                           AnyPropertyType, &type, &format, &count, &rest, &data);
        // `rest` is non-zero when the text exceeds the limit: it is then refused whole, not cut
        // short.
        bool ok = got == Success && data && format == 8 && rest == 0 && (type == utf8_string || type == XA_STRING);
        if (ok) {
            const std::string_view bytes(reinterpret_cast<const char*>(data), count);
            // The decoder follows the type the owner wrote, which may differ from the target asked
            // for.
            utf8 = type == XA_STRING ? utf8_of_latin1(bytes) : clean_utf8(bytes);
        }
        if (data) XFree(data);
        // The server ignores the delete flag while bytes remain, so a property read in part is
        // deleted here.
        if (rest != 0) XDeleteProperty(im.display, Window(window), property);
        return ok;
    }
    return false;
}

void X11WindowSystem::Impl::answer_selection_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Zero means refusal. It stays unless a branch below has stored the data, and the reply goes
    // out either way, so the requestor isn't left waiting.
    reply.property = 0;
    // Clients older than the conventions name no property: the target is then the property.
    const Atom property = request.property ? request.property : request.target;
    const Atom utf8_string = atom("UTF8_STRING");
    // Request sizes count four-byte units, and 1024 bytes are kept back for the request's own
    // fields: 65,535 units leave 65,535 * 4 - 1024 = 261,116 bytes for text.
    const long max_bytes = std::min<long>(XExtendedMaxRequestSize(display) ? XExtendedMaxRequestSize(display)
                                                                           : XMaxRequestSize(display),
                                          kMaxClipboardBytes) * 4 - 1024;
    if (request.selection == atom("CLIPBOARD") && request.owner == clipboard_owner && clipboard_owner) {
        if (request.target == atom("TARGETS")) {
            const Atom targets[] = {atom("TARGETS"), utf8_string, XA_STRING, atom("TEXT")};
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets), 4);
            reply.property = property;
        } else if (request.target == utf8_string || request.target == atom("TEXT") || request.target == XA_STRING) {
            const bool latin1 = request.target == XA_STRING;
            // TEXT leaves the encoding to the owner: it gets the UTF-8 bytes, and the property's
            // type says so.
            const std::string bytes = latin1 ? latin1_of_utf8(clipboard_text) : clipboard_text;
            if (long(bytes.size()) <= max_bytes) {
                XChangeProperty(display, request.requestor, property, latin1 ? XA_STRING : utf8_string, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
                reply.property = property;
            }
        }
    }
    // Sent after the property is written, because the requestor may read it as soon as this event
    // arrives.
    XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
}

void X11WindowSystem::Impl::selection_cleared(const XSelectionClearEvent& clear) {
    // When the selection moves between two of the process's windows, the old one's clear can
    // arrive after the new owner is recorded; the window test keeps it from wiping the new text.
    if (clear.selection != atom("CLIPBOARD") || clear.window != clipboard_owner) return;
    clipboard_owner = 0;
    clipboard_text.clear();
}

void X11WindowSystem::place_input_method(WindowHandle window, int x, int y, int line_height) {
    auto it = impl_->own.find(Window(window));
    if (it == impl_->own.end()) return;
    Impl::Own& own = it->second;
    // The spot is where the input method puts the composition's baseline and hangs its candidates
    // from: the bottom of the caret's line, with two pixels of margin.
    own.spot_set = true;
    own.spot_x = x;
    // A line of height 20 at y = 100 puts the spot at 122; a negative height counts as 0.
    own.spot_y = y + std::max(line_height, 0) + 2;
    // Must come before the test of `ic`: it can find the input method gone and reset the context
    // to null. The spot is already stored by then, so input_method_spot reports it regardless.
    impl_->check_input_method();
    if (!own.ic) return;
    // XPoint holds 16-bit values; without the clamp a large coordinate would wrap to the other
    // side.
    XPoint spot{short(std::clamp(own.spot_x, -32768, 32767)), short(std::clamp(own.spot_y, -32768, 32767))};
    XVaNestedList attrs = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
    XSetICValues(own.ic, XNPreeditAttributes, attrs, nullptr);
    XFree(attrs);
}

bool X11WindowSystem::input_method_spot(WindowHandle window, int& x, int& y) {
    auto it = impl_->own.find(Window(window));
    if (it == impl_->own.end() || !it->second.spot_set) return false;
    x = it->second.spot_x;
    y = it->second.spot_y;
    return true;
}

}  // namespace VekMP::Platform
