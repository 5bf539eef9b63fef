// The CLIPBOARD selection between X clients: the backend as owner and as reader, and what it does
// with text a plain Xlib client hands over. Needs a display.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/window/x11.hpp"

// After the project's headers: X's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace VekMP::Platform;

namespace {

// A plain Xlib client that owns the clipboard and answers requests for one target with fixed
// bytes of a fixed type (other targets are refused), or asks the owner for a target.
class RawClient {
public:
    RawClient() : d_(XOpenDisplay(nullptr)) {
        if (d_) window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 10, 10, 0, 0, 0);
    }
    ~RawClient() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    void own(Atom target, Atom type, std::string bytes) {
        target_ = target;
        type_ = type;
        bytes_ = std::move(bytes);
        XSetSelectionOwner(d_, atom("CLIPBOARD"), window_, CurrentTime);
        XSync(d_, False);
    }
    // Answers the requests that have arrived.
    void serve() {
        while (XPending(d_)) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type != SelectionRequest) continue;
            const XSelectionRequestEvent& r = e.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = r.requestor;
            reply.selection = r.selection;
            reply.target = r.target;
            reply.time = r.time;
            if (r.target == target_) {
                XChangeProperty(d_, r.requestor, r.property, type_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes_.data()), int(bytes_.size()));
                reply.property = r.property;
            }
            XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
            XFlush(d_);
        }
    }
    // Asks the clipboard's owner for a target, pumping `owner` meanwhile; the bytes and their type.
    // A client older than the conventions names no property: the answer comes in the target's.
    bool request(Atom target, const std::function<void()>& owner, std::string& bytes, Atom& type,
                 bool names_property = true) {
        const Atom property = names_property ? atom("RAW_CLIP") : target;
        XConvertSelection(d_, atom("CLIPBOARD"), target, names_property ? property : None, window_, CurrentTime);
        XFlush(d_);
        XEvent e;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!XCheckTypedWindowEvent(d_, window_, SelectionNotify, &e)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            owner();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (e.xselection.property != property) return false;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &rest,
                           &data);
        bytes.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return true;
    }

private:
    Display* d_;
    Window window_ = 0;
    Atom target_ = 0, type_ = 0;
    std::string bytes_;
};

class X11Clipboard : public ::testing::Test {
protected:
    std::unique_ptr<X11WindowSystem> x;
    WindowHandle window = 0;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        x = X11WindowSystem::open();
        ASSERT_NE(x, nullptr);
        window = make_window(*x);
    }
    void TearDown() override {
        if (x && window) x->destroy_window(window);
    }
    static WindowHandle make_window(X11WindowSystem& system) {
        X11WindowSystem::WindowOptions o;
        o.class_name = u"VekX11ClipboardTest";
        o.width = 20;
        o.height = 20;
        return system.create_window(o);
    }
    // Reads the clipboard on another thread while `serve` answers on this one.
    static bool read_while(X11WindowSystem& reader, WindowHandle w, std::string& text, const std::function<void()>& serve) {
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread t([&] {
            ok = reader.get_clipboard_text(w, text);
            done = true;
        });
        while (!done) {
            serve();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        t.join();
        return ok;
    }
};

}  // namespace

TEST_F(X11Clipboard, TextGoesBetweenClientsBothWays) {
    auto other = X11WindowSystem::open();
    ASSERT_NE(other, nullptr);
    const WindowHandle other_window = make_window(*other);
    ASSERT_NE(other_window, 0u);

    // Set here, read by another client unchanged (a character outside the basic plane too).
    const std::string text = "zwei W\xC3\xB6rter \xF0\x9F\x98\x80 ende";
    ASSERT_TRUE(x->set_clipboard_text(window, text));
    std::string read;
    EXPECT_TRUE(read_while(*other, other_window, read, [&] { x->pump(); }));
    EXPECT_EQ(read, text);
    std::string own;
    EXPECT_TRUE(x->get_clipboard_text(window, own)) << "the owner reads its own text without a round trip";
    EXPECT_EQ(own, text);

    // Old clients ask for TARGETS and Latin-1 STRING.
    RawClient raw;
    ASSERT_TRUE(raw);
    std::string bytes;
    Atom type = 0;
    ASSERT_TRUE(raw.request(raw.atom("TARGETS"), [&] { x->pump(); }, bytes, type));
    EXPECT_EQ(type, XA_ATOM);
    EXPECT_EQ(bytes.size(), 4u) << "TARGETS, UTF8_STRING, STRING and TEXT";
    ASSERT_TRUE(raw.request(XA_STRING, [&] { x->pump(); }, bytes, type));
    EXPECT_EQ(type, Atom(XA_STRING));
    EXPECT_EQ(bytes, "zwei W\xF6rter ? ende");
    // Older still: no property named, the text comes in the target's property.
    for (const Atom target : {raw.atom("UTF8_STRING"), Atom(XA_STRING)}) {
        bytes.clear();
        ASSERT_TRUE(raw.request(target, [&] { x->pump(); }, bytes, type, false)) << target;
        EXPECT_EQ(type, target);
        EXPECT_EQ(bytes, target == XA_STRING ? "zwei W\xF6rter ? ende" : text);
    }

    // The other client takes the clipboard: reading here asks it.
    ASSERT_TRUE(other->set_clipboard_text(other_window, "from the other"));
    EXPECT_TRUE(read_while(*x, window, read, [&] { other->pump(); }));
    EXPECT_EQ(read, "from the other");
    x->pump();  // the lost selection
    EXPECT_TRUE(read_while(*x, window, read, [&] { other->pump(); }));
    EXPECT_EQ(read, "from the other") << "the old owner's text is gone";

    // No owner: nothing read, the text left as it was.
    other->destroy_window(other_window);
    other->flush();
    std::string kept = "kept";
    EXPECT_FALSE(x->get_clipboard_text(window, kept));
    EXPECT_EQ(kept, "kept");
}

TEST_F(X11Clipboard, TextFromAPlainClientIsCheckedAndBounded) {
    RawClient raw;
    ASSERT_TRUE(raw);
    const Atom utf8 = raw.atom("UTF8_STRING");
    struct Case {
        Atom target, type;
        std::string bytes;
        bool read;
        std::string expected;
    } cases[] = {
        {utf8, utf8, "a\xFF" "b\xC3", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // invalid sequences
        {utf8, utf8, std::string("up to\0 the zero", 15), true, "up to"},
        {XA_STRING, XA_STRING, "\xE9t\xE9", true, "\xC3\xA9t\xC3\xA9"},  // only Latin-1 offered
        {utf8, utf8, std::string((1 << 20) + 16, 'x'), false, "kept"},   // past the bound
        {utf8, XA_INTEGER, "1234", false, "kept"},                       // not text
    };
    for (const Case& c : cases) {
        raw.own(c.target, c.type, c.bytes);
        std::string text = "kept";
        EXPECT_EQ(read_while(*x, window, text, [&] { raw.serve(); }), c.read) << c.expected;
        EXPECT_EQ(text, c.expected);
    }
}
