// The X11 backend's input: compositions of the input method (XIM pre-edit callbacks) as Win32-shaped
// composition messages, raw mouse motion (XInput2), and the lock keys' state (XKB).

#include "platform/window/x11_impl.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

namespace VekMP::Platform {

namespace {

// Pre-edit text is kept as code points because the input method counts in characters, while window
// messages carry UTF-16. U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
std::u16string utf16_of_code_points(const std::u32string& text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            // Lone surrogates and values past U+10FFFF have no UTF-16 form; the replacement
            // character keeps the output well formed.
            out.push_back(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? u'\uFFFD' : char16_t(c));
        }
    }
    return out;
}

// Pre-edit text of a draw callback: wide characters, or multibyte text in the encoding of the locale
// the input method was opened in (UTF-8, or else the current locale's).
std::u32string text_of(const XIMText* t, bool utf8) {
    std::u32string out;
    // A draw callback without text is a plain deletion, so an empty string is the right
    // replacement.
    if (!t) return out;
    if (t->encoding_is_wchar) {
        if (t->string.wide_char)
            for (unsigned short i = 0; i < t->length && t->string.wide_char[i]; ++i)
                out.push_back(char32_t(t->string.wide_char[i]));
        return out;
    }
    const char* s = t->string.multi_byte;
    if (!s) return out;
    if (utf8) {
        const std::u16string units = utf16_of(s);
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            // Joins a surrogate pair back into one code point, so that it counts as one character:
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[++i] - 0xDC00));
            else
                out.push_back(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : char32_t(u));
        }
        return out;
    }
    std::mbstate_t state{};
    std::size_t left = std::strlen(s);
    while (left > 0) {
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, s, left, &state);
        if (n == 0) break;
        // -1 is an invalid sequence, -2 one cut off by the end of the text. One byte is given up
        // for one U+FFFD, and the state is reset because a failed conversion leaves it unusable.
        // Moving on by a byte also makes sure the loop ends.
        if (n == std::size_t(-1) || n == std::size_t(-2)) {
            out.push_back(U'\uFFFD');
            ++s;
            --left;
            state = {};
            continue;
        }
        out.push_back(char32_t(wc));
        s += n;
        left -= n;
    }
    return out;
}

// Sends the whole composition each time, not just the change, so a handler can replace what it
// shows.
void send_composition(X11Preedit& p) {
    WindowMessage m;
    m.window = WindowHandle(p.window);
    m.message = kWmImeComposition;
    m.lparam = kGcsCompStr | kGcsCursorPos;
    m.text = utf16_of_code_points(p.text);
    const int caret = std::clamp(p.caret, 0, int(p.text.size()));
    // The message's caret counts UTF-16 units, not characters. With the text U+1F600 followed by
    // 'a', caret 1 becomes 2, the length of the converted text before it.
    m.caret = int(utf16_of_code_points(p.text.substr(0, std::size_t(caret))).size());
    p.impl->send(p.window, m);
}

// Also called by preedit_draw, with null for the arguments it doesn't use; only `client` is read.
int preedit_start(XIC, XPointer client, XPointer) {
    auto& p = *reinterpret_cast<X11Preedit*>(client);
    p.active = true;
    p.text.clear();
    p.caret = 0;
    WindowMessage m;
    m.window = WindowHandle(p.window);
    m.message = kWmImeStartComposition;
    p.impl->send(p.window, m);
    return -1;  // no length limit
}

// The end message goes out even if commit_text has already marked the composition inactive, so a
// handler gets its result first and its end afterwards.
void preedit_done(XIM, XPointer client, XPointer) {
    auto& p = *reinterpret_cast<X11Preedit*>(client);
    p.active = false;
    p.text.clear();
    WindowMessage m;
    m.window = WindowHandle(p.window);
    m.message = kWmImeEndComposition;
    p.impl->send(p.window, m);
}

void preedit_draw(XIM, XPointer client, XPointer call) {
    auto& p = *reinterpret_cast<X11Preedit*>(client);
    const auto* d = reinterpret_cast<const XIMPreeditDrawCallbackStruct*>(call);
    if (!d) return;
    // Some input methods may draw without a start; one is made up here, so the handler sees a
    // start message before the first text.
    if (!p.active) {
        preedit_start(nullptr, client, nullptr);
    }
    const std::size_t size = p.text.size();
    // The range comes from the input method and replace() throws when the start lies past the end,
    // so both values are cut to the text. With 5 characters, a change at 3 of length 10 covers the
    // last 2.
    const std::size_t first = std::min<std::size_t>(std::size_t(std::max(0, d->chg_first)), size);
    const std::size_t length = std::min<std::size_t>(std::size_t(std::max(0, d->chg_length)), size - first);
    p.text.replace(first, length, text_of(d->text, p.impl->im_utf8));
    // Stored as received; send_composition clamps it to the text when it builds the message.
    p.caret = d->caret;
    send_composition(p);
}

void preedit_caret(XIM, XPointer client, XPointer call) {
    auto& p = *reinterpret_cast<X11Preedit*>(client);
    auto* c = reinterpret_cast<XIMPreeditCaretCallbackStruct*>(call);
    if (!c || !p.active) return;
    // Only these moves are handled. Any other direction leaves the caret in place, and the
    // position is still reported back below.
    switch (c->direction) {
        case XIMForwardChar: p.caret = std::min(int(p.text.size()), p.caret + 1); break;
        case XIMBackwardChar: p.caret = std::max(0, p.caret - 1); break;
        case XIMLineStart: p.caret = 0; break;
        case XIMLineEnd: p.caret = int(p.text.size()); break;
        case XIMAbsolutePosition: p.caret = std::clamp(c->position, 0, int(p.text.size())); break;
        default: break;
    }
    // The callback's contract wants the resulting position returned in the same structure.
    c->position = p.caret;
    send_composition(p);
}

void input_method_destroyed(XIM, XPointer client, XPointer) {
    reinterpret_cast<X11WindowSystem::Impl*>(client)->input_method_gone();
}

}  // namespace

void X11WindowSystem::Impl::open_input_method() {
    // Xlib opens the input method for the current character type. A program that kept the "C" one
    // opens it in the user's (LC_ALL, LC_CTYPE, LANG), so the method serves the user's language; the
    // program's own locale is put back at once.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string this pointer refers to.
    const std::string kept = current ? current : "C";
    // If the user's locale can't be set, setlocale returns null and changes nothing, so there is
    // nothing to put back.
    const bool borrowed = (kept == "C" || kept == "POSIX") && std::setlocale(LC_CTYPE, "") != nullptr;
    // The empty string takes the modifiers from the environment. It has to run under the chosen
    // locale and before XOpenIM, which uses the result.
    XSetLocaleModifiers("");
    im = XOpenIM(display, nullptr, nullptr, nullptr);
    // Pre-edit text comes in the encoding of the locale it was opened in, whatever the locale is later.
    im_utf8 = im && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    // Only now, since nl_langinfo above reads the codeset of the current locale.
    if (borrowed) std::setlocale(LC_CTYPE, kept.c_str());
    if (!im) return;
    XIMCallback destroyed{reinterpret_cast<XPointer>(this), input_method_destroyed};
    XSetIMValues(im, XNDestroyCallback, &destroyed, nullptr);
}

void X11WindowSystem::Impl::input_method_gone() {
    // The pointers are only forgotten, not closed or destroyed, since their objects no longer
    // exist. Code that tests `im` or `ic` then skips its input method calls.
    im = nullptr;
    for (auto& [w, o] : own) {
        o.ic = nullptr;
        o.preedit.reset();
    }
}

void X11WindowSystem::Impl::check_input_method() {
    if (!im) return;
    // Xlib watches the server's window: its DestroyNotify, once filtered, calls input_method_gone.
    XSync(display, False);
    XEvent e;
    while (im && XCheckTypedEvent(display, DestroyNotify, &e)) XFilterEvent(&e, 0);
}

void X11WindowSystem::Impl::create_input_context(Window w, Own& o) {
    if (!im) return;
    XIMStyles* styles = nullptr;
    bool callbacks = false;
    // XGetIMValues returns null on success, otherwise the name of the value it couldn't get.
    if (!XGetIMValues(im, XNQueryInputStyle, &styles, nullptr) && styles) {
        // The whole combination must match, because exactly this style is asked for when the
        // context is created.
        for (unsigned short i = 0; i < styles->count_styles; ++i)
            callbacks |= styles->supported_styles[i] == (XIMPreeditCallbacks | XIMStatusNothing);
        XFree(styles);
    }
    if (callbacks) {
        // Xlib keeps this raw address as the callbacks' client data, so the record lives on the
        // heap and must outlast the context.
        o.preedit = std::make_unique<X11Preedit>();
        o.preedit->impl = this;
        o.preedit->window = w;
        const auto client = reinterpret_cast<XPointer>(o.preedit.get());
        // The start callback returns the pre-edit length limit: Xlib calls it through the generic type.
        XIMCallback start{client, reinterpret_cast<XIMProc>(reinterpret_cast<void (*)()>(preedit_start))};
        XIMCallback done{client, preedit_done};
        XIMCallback draw{client, preedit_draw};
        XIMCallback caret{client, preedit_caret};
        XVaNestedList attrs = XVaCreateNestedList(0, XNPreeditStartCallback, &start, XNPreeditDoneCallback, &done,
                                                  XNPreeditDrawCallback, &draw, XNPreeditCaretCallback, &caret,
                                                  nullptr);
        o.ic = XCreateIC(im, XNInputStyle, XIMPreeditCallbacks | XIMStatusNothing, XNClientWindow, w,
                         XNFocusWindow, w, XNPreeditAttributes, attrs, nullptr);
        XFree(attrs);
        if (o.ic) return;
        // A null preedit marks a context without callbacks: commit_text then sends plain
        // characters.
        o.preedit.reset();
    }
    // Without pre-edit callbacks composed text arrives committed, as characters.
    o.ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, XNFocusWindow, w,
                     nullptr);
}

void X11WindowSystem::Impl::commit_text(Window w, Own& o, const std::string& utf8) {
    const std::u16string units = utf16_of(utf8);
    WindowMessage m;
    m.window = WindowHandle(w);
    if (o.preedit && o.preedit->active) {
        // The result of the open composition: it replaces the pre-edit text once.
        m.message = kWmImeComposition;
        m.lparam = kGcsResultStr;
        m.text = units;
        // Cleared before sending, so a handler that calls back in finds no open composition, and a
        // second commit goes out as characters.
        o.preedit->active = false;
        o.preedit->text.clear();
        send(w, m);
        return;
    }
    m.message = kWmChar;
    // One message per UTF-16 unit: a character outside the basic plane arrives as two, high half
    // first.
    for (char16_t unit : units) {
        m.wparam = unit;
        send(w, m);
    }
}

bool X11WindowSystem::complete_composition(WindowHandle window) {
    Impl& i = *impl_;
    // Xutf8ResetIC below waits for the input method's answer, so a server that has gone must be
    // noticed first; the tests after it then see a null `ic`.
    i.check_input_method();
    auto it = i.own.find(Window(window));
    if (it == i.own.end() || !it->second.ic || !it->second.preedit || !it->second.preedit->active) return false;
    Impl::Own& o = it->second;
    // Copied before the reset, which can run preedit_done and clear the text.
    std::u32string shown = o.preedit->text;
    char* reset = Xutf8ResetIC(o.ic);
    std::string text = reset ? reset : "";
    if (reset) XFree(reset);
    // The input method may return nothing on a reset; the text the user last saw is then committed
    // instead of being lost.
    if (text.empty())
        for (char32_t c : shown) text += utf8_of_code_point(c);
    // Committed as the result, or as characters when the reset already ended the composition.
    if (!text.empty()) i.commit_text(Window(window), o, text);
    return true;
}

bool X11WindowSystem::Impl::handle_generic_event(XEvent& e) {
    if (e.type != GenericEvent || xi_opcode < 0 || e.xcookie.extension != xi_opcode) return false;
    // Still an XInput2 event though its data couldn't be fetched, so the caller shouldn't handle
    // it further.
    if (!XGetEventData(display, &e.xcookie)) return true;
    if (e.xcookie.evtype == XI_RawMotion && raw_motion) {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        double d[2] = {0, 0};
        // raw_values is packed: it has entries only for axes whose mask bit is set. If only axis 1
        // moved, the first value belongs to d[1], so the pointer advances on set bits alone.
        const double* value = raw->raw_values;
        for (int axis = 0; axis < raw->valuators.mask_len * 8 && axis < 2; ++axis)
            if (XIMaskIsSet(raw->valuators.mask, axis)) d[axis] = *value++;
        // An event that carries only other valuators leaves both at zero and isn't passed on.
        if (d[0] != 0 || d[1] != 0) raw_motion(d[0], d[1]);
    }
    XFreeEventData(display, &e.xcookie);
    return true;
}

// An empty handler turns raw motion off. The extension is looked up once, and its opcode is kept
// for handle_generic_event to recognise events by.
bool X11WindowSystem::set_raw_motion_handler(RawMotionHandler handler) {
    Impl& i = *impl_;
    i.raw_motion = std::move(handler);
    if (i.xi_opcode < 0) {
        int event = 0, error = 0, opcode = 0;
        int major = 2, minor = 0;
        if (!XQueryExtension(i.display, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(i.display, &major, &minor) != Success) {
            // Without XInput2, turning the handler off still succeeds while turning it on fails.
            // This has to be read before the handler is cleared.
            const bool stopped = !i.raw_motion;
            i.raw_motion = nullptr;
            return stopped;
        }
        i.xi_opcode = opcode;
    }
    // With no bit set, the same call cancels an earlier selection. Raw events are delivered on the
    // root window, hence the selection there.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (i.raw_motion) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    const bool selected = XISelectEvents(i.display, i.root, &mask, 1) == Success;
    XFlush(i.display);
    return selected;
}

bool X11WindowSystem::key_toggled(int virtual_key) {
    unsigned long sym = NoSymbol;
    switch (virtual_key) {
        case 0x14: sym = XK_Caps_Lock; break;
        case 0x90: sym = XK_Num_Lock; break;
        case 0x91: sym = XK_Scroll_Lock; break;
        default: return false;
    }
    XkbStateRec state{};
    if (XkbGetState(impl_->display, XkbUseCoreKbd, &state) != Success) return false;
    // Caps Lock has a fixed modifier bit, but Num Lock and Scroll Lock depend on the keyboard map
    // and are looked up. A key bound to no modifier gives 0 and counts as off.
    const unsigned mask = sym == XK_Caps_Lock ? LockMask : XkbKeysymToModifiers(impl_->display, sym);
    return mask && (state.locked_mods & mask);
}

}  // namespace VekMP::Platform
