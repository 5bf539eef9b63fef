// Hostile resources against the runtime's GUI bounds, through the real programs: the devserver
// serves a pack written by the test, vek-sim-game runs with its window and vek_client_runtime shows
// the documents on the X display.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/runtime/runtime_on_display.hpp"

using namespace VekE2E;

namespace {

void put_be32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char(v >> (24 - 8 * i));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, std::uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG of transparent pixels whose header claims `claimed` x `claimed` and whose data holds
// `real` x `real` (the same for an honest file). Rows are compressed one at a time, so an 8192 x
// 8192 file is made without its 256 MiB of pixels.
std::string png_file(int claimed, int real) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_be32(header, std::uint32_t(claimed));
    put_be32(header, std::uint32_t(claimed));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    put_chunk(out, "IHDR", header);
    z_stream z{};
    deflateInit(&z, 9);
    const std::string row(std::size_t(real) * 4 + 1, '\0');
    std::string data;
    std::vector<unsigned char> buffer(1 << 16);
    for (int y = 0; y < real; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = uInt(row.size());
        const int flush = y + 1 == real ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            data.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(out, "IDAT", data);
    put_chunk(out, "IEND", "");
    return out;
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A document with slots for inner RML and an element for attributes and classes.
std::string slots_document() {
    std::string rml = "<rml><body><div id='e'/><div id='messages'/>";
    for (int i = 1; i <= 40; ++i) rml += "<div id='s" + std::to_string(i) + "'/>";
    return rml + "</body></rml>";
}

// A document showing the images named, each drawn 4 pixels wide.
std::string images_document(const std::vector<std::string>& images) {
    std::string rml = "<rml><head><style>img { width: 4px; height: 4px; }</style></head><body>";
    for (const auto& image : images) rml += "<img src='" + image + "'/>";
    return rml + "</body></rml>";
}

// Peak resident memory of a process in MiB (VmHWM), -1 when it cannot be read.
double peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

class HostileGui : public ClientRuntimeOnDisplay {
protected:
    fs::path pack = root.path / "pack";

    // Waits until the heartbeat resource logged a beat after `tick`.
    bool beat_after(long long tick) {
        return wait_for([&] {
            const std::string t = read_text(log);
            const std::size_t at = t.rfind("[heartbeat] beat ");
            return at != std::string::npos && std::stoll(t.substr(at + 17)) > tick;
        }, 60000);
    }
    // The share of a core the runtime had since `cpu_before` / `wall_before` (0.2 at least).
    double core_share(std::size_t cpu_before, std::chrono::steady_clock::time_point wall_before) const {
        const double wall_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before).count();
        const double cpu_ms = double(cpu_ticks(runtime->pid()) - cpu_before) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
        return std::clamp(cpu_ms / std::max(wall_ms, 1.0), 0.2, 1.0);
    }
    // The widest gap between two beats of the heartbeat resource (a 100 ms timer logging its clock)
    // from `since` on, in milliseconds.
    long long widest_heartbeat_gap(long long since) const {
        const std::string text = read_text(log);
        long long previous = -1, widest = 0;
        for (std::size_t at = text.find("[heartbeat] beat "); at != std::string::npos; at = text.find("[heartbeat] beat ", at + 1)) {
            const long long tick = std::stoll(text.substr(at + 17));
            if (previous >= 0 && tick > since) widest = std::max(widest, tick - previous);
            previous = tick;
        }
        return widest;
    }

    // A resource with its script, its slots document and, with images, a document showing them.
    void resource(const std::string& name, const std::string& lua, const std::vector<std::string>& images = {}) {
        write_file(pack / name / "client.lua", lua);
        write_file(pack / name / "ui" / "doc.rml", slots_document());
        if (!images.empty()) write_file(pack / name / "ui" / "pics.rml", images_document(images));
    }
    // Another window takes the focus (the overlay then draws nothing; its memory bounds still hold).
    VekMP::Platform::WindowHandle other_window_in_front() {
        X11WindowSystem::WindowOptions options;
        options.width = 300;
        options.height = 200;
        const auto other = screen->create_window(options);
        screen->show(other);
        screen->set_foreground(other);
        return other;
    }
    // The runtime's log with its standard error (the toolkit's lines go to either).
    std::string runtime_output() const { return read_text(log) + (runtime ? runtime->output() : std::string()); }
    bool limit_line(const std::string& resource, const std::string& operation) const {
        const std::string out = runtime_output();
        for (std::size_t at = out.find("GUI limit of resource " + resource + " reached: "); at != std::string::npos;
             at = out.find("GUI limit of resource " + resource + " reached: ", at + 1)) {
            const std::string line = out.substr(at, out.find('\n', at) - at);
            if (line.find("; " + operation + " refused") != std::string::npos) return true;
        }
        return false;
    }
    // How many refusals of a resource's images the lines stand for: repeated lines are folded to one
    // a second, the next one carrying " (N similar lines left out)".
    std::size_t refused_images(const std::string& resource) const {
        const std::string out = runtime_output();
        std::size_t count = 0;
        const std::string head = resource.empty() ? "GUI limit of resource " : "GUI limit of resource " + resource + " reached: ";
        for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
            const std::string line = out.substr(at, out.find('\n', at) - at);
            if (line.find(".png refused") == std::string::npos) continue;
            count += 1;
            if (const auto open = line.rfind(" ("); open != std::string::npos && line.find(" similar lines left out)", open) != std::string::npos)
                count += std::stoul(line.substr(open + 2));
        }
        return count;
    }
};

// The top of every script: its slots document (hidden: the bounds hold whether a document is
// shown or not, and a shown document of 50,000 elements takes the sanitized build seconds a frame).
const char* kOpen = "local doc = guiLoadDocument('ui/doc.rml')\n";

// A timer that first fills `prefill` slots with 24,000 elements each (one a tick), then runs
// `step(n)` `per_tick` times a tick until it returns false, and logs "<done> N" with the count it
// accepted: every call stays far within the call limit.
std::string until_refused(const std::string& step, int per_tick, const std::string& done, int prefill = 0) {
    return "local n, filled = 0, 0\nlocal chunk = string.rep('<p>x</p>', 12000)\nlocal timer\n"
           "timer = setTimer(function()\n"
           "  if filled < " + std::to_string(prefill) + " then\n"
           "    filled = filled + 1\n    guiSetInnerRML(doc, 's' .. filled, chunk)\n    return\n  end\n"
           "  for k = 1, " + std::to_string(per_tick) + " do\n"
           "    if n >= 100000 or not (" + step + ") then\n"
           "      outputDebugString('" + done + " ' .. n)\n      killTimer(timer)\n      return\n    end\n"
           "    n = n + 1\n  end\nend, 50, 0)\n";
}

}  // namespace

TEST_F(HostileGui, EveryGrowingPathIsRefusedWithTheLimitLine) {
    // Each resource grows its documents one way until refused; the runtime logs the limit line
    // naming the resource and the operation.
    const struct Case {
        const char* resource;
        std::string lua;        // after kOpen
        const char* operation;  // in the limit line
    } cases[] = {
        {"append-flood", until_refused("guiAppendText(doc, 'messages', 'line ' .. n, '', '')", 20, "refused after", 2),
         "text append"},
        {"attribute-flood",
         "local v = string.rep('a', 16000)\n" + until_refused("guiSetAttribute(doc, 'e', 'data-' .. n, v)", 20, "refused after"),
         "attribute"},
        {"class-flood", "local v = string.rep('c', 32000)\n" + until_refused("guiSetClass(doc, 'e', n .. v, true)", 2, "refused after"),
         "class"},
        {"sheet-flood", until_refused("guiLoadDocument('ui/styled.rml') ~= 0", 1, "refused after"), "document load"},
        {"image-flood", "guiShow(guiLoadDocument('ui/pics.rml'))\noutputDebugString('refused after 0')\n", "image real0.png"},
    };
    std::string rules;
    for (int i = 0; rules.size() < 600 * 1024; ++i) rules += ".c" + std::to_string(i) + " { color: red; }\n";
    std::vector<std::string> images;
    for (int i = 0; i < 4; ++i) {
        write_file(pack / "image-flood" / "ui" / ("real" + std::to_string(i) + ".png"), png_file(8192, 8192));
        write_file(pack / "image-flood" / "ui" / ("lie" + std::to_string(i) + ".png"), png_file(8192, 1));
        images.push_back("real" + std::to_string(i) + ".png");
        images.push_back("lie" + std::to_string(i) + ".png");
    }
    for (const Case& c : cases)
        resource(c.resource, kOpen + c.lua, c.resource == std::string("image-flood") ? images : std::vector<std::string>{});
    write_file(pack / "sheet-flood" / "ui" / "styled.rml",
               "<rml><head><link type='text/rcss' href='big.rcss'/></head><body/></rml>");
    write_file(pack / "sheet-flood" / "ui" / "big.rcss", rules);

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        ASSERT_TRUE(log_has(std::string("[") + c.resource + "] refused after ", 120000)) << read_text(log);
        EXPECT_TRUE(wait_for([&] { return limit_line(c.resource, c.operation); }, 30000)) << runtime_output();
    }
    // Every image of 8192 x 8192, honest or lying, is refused before it is decoded (the refusals'
    // lines folded to one a second with their count).
    EXPECT_TRUE(wait_for([&] { return refused_images("image-flood") >= 8; }, 30000)) << runtime_output();
    EXPECT_EQ(runtime_output().find("could not decode PNG texture"), std::string::npos);
    stop();
}

TEST_F(HostileGui, TwelveResourcesAtTheirBudgetKeepTheRuntimeUnder600MiB) {
    // Twelve resources fill every budget they have (elements, markup, images of 16 MiB decoded)
    // and a thirteenth shows four 8192 x 8192 images (which load at the layout of a drawn frame),
    // then another window takes the focus; the runtime's peak stays under 600 MiB.
    const std::string image = png_file(2048, 2048);
    const std::string fill = std::string(kOpen) + "guiShow(guiLoadDocument('ui/pics.rml'))\n" +
                             "local v = string.rep('v', 16000)\n" +
                             until_refused("guiSetAttribute(doc, 'e', 'data-' .. n, v)", 20, "filled", 2);
    for (int r = 0; r < 12; ++r) {
        const std::string name = "fill" + std::to_string(r);
        for (int i = 0; i < 3; ++i) write_file(pack / name / "ui" / ("i" + std::to_string(i) + ".png"), image);
        resource(name, fill, {"i0.png", "i1.png", "i2.png"});
    }
    std::vector<std::string> big;
    for (int i = 0; i < 4; ++i) {
        write_file(pack / "big-images" / "ui" / ("real" + std::to_string(i) + ".png"), png_file(8192, 8192));
        big.push_back("real" + std::to_string(i) + ".png");
    }
    resource("big-images", "guiShow(guiLoadDocument('ui/pics.rml'))\noutputDebugString('shown')\n", big);
    // The sanitizer's own memory is not the runtime's: its quarantine of freed blocks (256 MiB by
    // default) and the allocation stacks it keeps for every block are left out.
    runtime_env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:quarantine_size_mb=0:malloc_context_size=0";

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    for (int r = 0; r < 12; ++r)
        ASSERT_TRUE(log_has("[fill" + std::to_string(r) + "] filled ", 120000)) << read_text(log);
    ASSERT_TRUE(log_has("[big-images] shown")) << read_text(log);
    // The images load at the documents' layout, in the frames after the scripts ran: wait until
    // every image was decoded or refused: the total budget holds two of the 2048 x 2048 images,
    // so 34 of them and the four 8192 x 8192 ones are refused.
    ASSERT_TRUE(wait_for([&] { return refused_images("") >= 38; }, 120000)) << runtime_output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few more frames of everything shown
    // Then another window takes the focus: the overlay draws nothing, its documents stay.
    const auto other = other_window_in_front();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double peak = peak_rss_mib(runtime->pid());
    std::printf("runtime peak resident memory: %.0f MiB (goal: under 600 MiB)\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 600);
    EXPECT_FALSE(runtime_in_front());
    screen->destroy_window(other);
    stop();
}

// Text in two faces of its own at 24 sizes (every printable Latin-1 character, so the glyph atlases
// fill), inside nested opacity layers, with the images beside it.
std::string drawn_document(const std::vector<std::string>& images) {
    std::string chars;
    for (int c = 33; c < 127; ++c) chars += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, char(c));
    for (int c = 161; c < 256; ++c) chars += std::string{char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    std::string rml = "<rml><head><style>@font-face { font-family: F0; src: url(f0.ttf); }\n"
                      "@font-face { font-family: F1; src: url(f1.ttf); }\n"
                      "img { width: 4px; height: 4px; } div.o { opacity: 0.95; }</style></head><body>";
    for (const auto& image : images) rml += "<img src='" + image + "'/>";
    for (int depth = 0; depth < 8; ++depth) rml += "<div class='o'>";
    for (int size = 8; size < 8 + 24 * 6; size += 6)
        for (const char* family : {"F0", "F1"})
            rml += "<p style='font-family: " + std::string(family) + "; font-size: " + std::to_string(size) + "px'>" + chars + "</p>";
    for (int depth = 0; depth < 8; ++depth) rml += "</div>";
    return rml + "</body></rml>";
}

TEST_F(HostileGui, TwelveResourcesAtEveryBoundAtOnceKeepTheRuntimeUnder600MiB) {
    // Twelve resources, each at every bound it has at once: documents full of elements and markup
    // (1,000 chat lines, 20 text fields of 32 KiB values, attributes to the budget), 48 MiB of
    // images, fonts in two faces whose text is drawn at 24 sizes, nested opacity layers, text under
    // a font effect and a paragraph of one-letter words; the game in front and then another
    // window. The runtime's peak stays under 600 MiB.
    const std::string image = png_file(2048, 2048);
    // Two 32 MiB faces in each of the first two resources fill the font budget of all resources;
    // the others' own faces (the plain font) are refused by it.
    const std::string plain_font = read_text("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(plain_font.empty());
    std::string big_font = plain_font;
    big_font.resize(32u << 20, '\0');
    std::string inputs;
    for (int i = 1; i <= 20; ++i) inputs += "<input id='in" + std::to_string(i) + "' type='text'/>";
    // One step a timer call, each far within the call limit on a loaded machine.
    const std::string lua = std::string(kOpen) + "local v = string.rep('v', 16000)\n" +
                            "local function fill()\n" + until_refused("guiSetAttribute(doc, 'e', 'data-' .. n, v)", 20, "filled", 2) +
                            "end\n"
                            "local step, steps = 0, nil\n"
                            "steps = setTimer(function()\n"
                            "  step = step + 1\n"
                            "  if step == 1 then\n"
                            "    guiShow(doc); guiShow(guiLoadDocument('ui/pics.rml'))\n"
                            "    for _, name in ipairs({'ui/effects.rml', 'ui/words.rml'}) do\n"
                            "      local id = guiLoadDocument(name)\n"
                            "      if id and id ~= 0 then guiShow(id) end\n"
                            "    end\n"
                            "  elseif step <= 11 then\n"
                            "    for i = 1, 100 do guiAppendText(doc, 'messages', 'line ' .. i .. string.rep('m', 200), '', '') end\n"
                            "  elseif step == 12 then\n"
                            "    guiSetInnerRML(doc, 's40', \"" + inputs + "\")\n"
                            "    for i = 1, 20 do guiSetValue(doc, 'in' .. i, string.rep('w', 32768)) end\n"
                            "  else killTimer(steps); fill() end\n"
                            "end, 100, 0)\n";
    // Text that costs what its markup does not say: 8,192 one-letter words under an 8-pixel
    // outline (121 copies of every glyph), and 128 Ki one-letter words in one paragraph (a layout
    // record and a glyph quad for each), at a size the other text has in the full glyph atlases.
    std::string letters;
    for (int i = 0; i < 8192; ++i) letters += "x ";
    const std::string effects = "<rml><body><p style='font-size: 14px; font-effect: outline(8px)'>" + letters + "</p></body></rml>";
    std::string words = "<rml><body><p style='font-size: 14px'>";
    for (int i = 0; i < 16; ++i) words += letters;
    words += "</p></body></rml>";
    const std::vector<std::string> images = {"i0.png", "i1.png", "i2.png"};
    for (int r = 0; r < 12; ++r) {
        const std::string name = "all" + std::to_string(r);
        for (const auto& file : images) write_file(pack / name / "ui" / file, image);
        for (const char* file : {"f0.ttf", "f1.ttf"}) write_file(pack / name / "ui" / file, r < 2 ? big_font : plain_font);
        write_file(pack / name / "client.lua", lua);
        write_file(pack / name / "ui" / "doc.rml", slots_document());
        write_file(pack / name / "ui" / "pics.rml", drawn_document(images));
        write_file(pack / name / "ui" / "effects.rml", effects);
        write_file(pack / name / "ui" / "words.rml", words);
    }
    // The sanitizer's own memory is not the runtime's: its quarantine of freed blocks (256 MiB by
    // default) and the allocation stacks it keeps for every block are left out.
    runtime_env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:quarantine_size_mb=0:malloc_context_size=0";

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    for (int r = 0; r < 12; ++r)
        ASSERT_TRUE(log_has("[all" + std::to_string(r) + "] filled ", 240000)) << read_text(log);
    // The images load at the documents' layout: the total budget holds two of them.
    ASSERT_TRUE(wait_for([&] { return refused_images("") >= 34; }, 120000)) << runtime_output();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // frames of everything shown
    const double shown = peak_rss_mib(runtime->pid());
    const auto other = other_window_in_front();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double peak = peak_rss_mib(runtime->pid());
    // The goal holds for the release build (bench/README.md); with the sanitizers the runtime's own
    // blocks carry their redzones and shadow (687 MiB where the release build takes 559).
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kGoalMiB = 800;
#elif defined(__has_feature)
    constexpr double kGoalMiB = __has_feature(address_sanitizer) ? 800 : 600;
#else
    constexpr double kGoalMiB = 600;
#endif
    std::printf("runtime peak resident memory: %.0f MiB with everything shown, %.0f MiB in all (goal: under %.0f MiB)\n",
                shown, peak, kGoalMiB);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kGoalMiB);
    // The paragraph of words is refused by its words' layout cost; the outlined text is drawn
    // without its outline.
    EXPECT_TRUE(limit_line("all0", "document load")) << runtime_output();
    EXPECT_NE(runtime_output().find("it is drawn without its font effects"), std::string::npos);
    screen->destroy_window(other);
    stop();
}

TEST_F(HostileGui, ATimerCallOfRefusedGuiCallsEndsWithinItsLimit) {
    // Two resources' timers each make one call of refused GUI calls, one after the other; another
    // resource's 100 ms timer logs its own clock. Each burst ends within the 5 s call limit (done
    // or cut), and the heartbeat's gap over them stays within that limit too.
    // "burst": its slots are filled in six ticks, the burst comes a second later: 300 inner RML
    // calls of 2,200 elements each, all over what is left of the budget.
    // "burst64k": 6 calls of the largest inner RML, 64k elements each (over the budget alone),
    // five seconds later: each is refused from its markup, so the six end well within the limit
    // (building 50,000 elements to refuse them took seconds a call).
    const auto burst = [](const std::string& fill, int wait_ticks, int calls, const std::string& markup) {
        return std::string(kOpen) + "local chunk = string.rep('<p>x</p>', 4000)\n"
               "local markup = " + markup + "\n"
               "local filled, waited = 0, 0\n"
               "local timer\n"
               "timer = setTimer(function()\n"
               "  if filled < " + fill + " then filled = filled + 1; guiSetInnerRML(doc, 's' .. filled, chunk); return end\n"
               "  if waited < " + std::to_string(wait_ticks) + " then waited = waited + 1; return end\n"
               "  killTimer(timer)\n"
               "  local t0 = getTickCount()\n"
               "  outputDebugString('burst start ' .. t0)\n"
               "  local accepted = 0\n"
               "  for i = 1, " + std::to_string(calls) + " do if guiSetInnerRML(doc, 'e', markup) then accepted = accepted + 1 end end\n"
               "  outputDebugString('burst done ' .. (getTickCount() - t0) .. ' accepted ' .. accepted)\n"
               "end, 50, 0)\n";
    };
    resource("burst", burst("6", 20, 300, "string.rep('<b>y</b>', 1100)"));
    resource("burst64k", burst("0", 120, 6, "string.rep('<p/>', 65536)"));
    write_file(pack / "heartbeat" / "client.lua",
               "setTimer(function() outputDebugString('beat ' .. getTickCount()) end, 100, 0)\n");

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    long long first_start = -1, last_start = -1;
    std::vector<std::pair<std::string, int>> done_bursts;  // name, milliseconds
    std::size_t cpu_before = 0;
    auto wall_before = std::chrono::steady_clock::now();
    for (const std::string name : {"burst", "burst64k"}) {
        SCOPED_TRACE(name);
        const std::string start_line = "[" + name + "] burst start ", done_line = "[" + name + "] burst done ";
        ASSERT_TRUE(log_has(start_line, 60000)) << read_text(log);
        if (first_start < 0) {
            cpu_before = cpu_ticks(runtime->pid());
            wall_before = std::chrono::steady_clock::now();
        }
        // Done, or cut by the call limit (the runtime names the resource's timeout).
        ASSERT_TRUE(wait_for([&] {
            const std::string text = read_text(log);
            const std::size_t at = text.find(start_line);
            return text.find(done_line, at) != std::string::npos || text.find("error: [" + name + "] ", at) != std::string::npos;
        }, 60000)) << read_text(log);
        const std::string text = read_text(log);
        const std::size_t done = text.find(done_line);
        if (done != std::string::npos) {
            const int took = std::stoi(text.substr(done + done_line.size()));
            std::printf("%s: %d ms\n", name.c_str(), took);
            done_bursts.emplace_back(name, took);
            EXPECT_NE(text.find(" accepted 0", done), std::string::npos);
        } else {
            std::printf("%s: cut by the call limit\n", name.c_str());
        }
        last_start = std::stoll(text.substr(text.find(start_line) + start_line.size()));
        if (first_start < 0) first_start = last_start;
    }
    // Beats on both sides of the bursts, then the largest gap among them.
    ASSERT_TRUE(beat_after(last_start + 6000)) << read_text(log);
    // The call is cut on the clock; what the runtime does after the cut (dropping what the call
    // built) is processor work, which takes longer when the runtime gets only part of a core on a
    // loaded machine. The 600 ms margin over the limit is for a whole core and grows with the share
    // of one the runtime got around the bursts (measured; at most five times).
    const double share = core_share(cpu_before, wall_before);
    const long long widest = widest_heartbeat_gap(first_start - 1000);
    std::printf("widest heartbeat gap around the bursts: %lld ms (limit of a call: 5000 ms; the runtime had %.2f of a core)\n",
                widest, share);
    EXPECT_LT(widest, 5000 + 600 / share);
    // A burst that was not cut ended within the limit, or past it by the end of the call running
    // when the limit came (a GUI call is checked as it starts): the same margin as above, as
    // that call's processor work stretches with the runtime's share of a core.
    for (const auto& [name, took] : done_bursts) EXPECT_LE(took, 5000 + 600 / share) << name;
    stop();
}

TEST_F(HostileGui, AClassToggledBesideThousandsOfSiblingsKeepsTheRuntimeResponsive) {
    // A shown list of 4,000 sibling divs under general sibling rules; a timer toggles a class on
    // the first div (every later sibling restyles) six times; another resource's 100 ms timer logs
    // its clock. Every restyle is a step or two a sibling: the heartbeat keeps going (a walk over
    // all earlier siblings for each one froze the runtime for seconds at every toggle).
    std::string list = "<rml><head><style>div { height: 2px; } .on ~ div { color: #ff0000; }"
                       " p ~ div { background-color: #202020; }</style></head><body><p>start</p>";
    for (int i = 0; i < 4000; ++i) list += "<div id='d" + std::to_string(i) + "'>x</div>";
    write_file(pack / "siblings" / "ui" / "list.rml", list + "</body></rml>");
    write_file(pack / "siblings" / "client.lua",
               "local doc = guiLoadDocument('ui/list.rml')\nguiShow(doc)\n"
               "local on, toggles = false, 0\nlocal timer\n"
               "timer = setTimer(function()\n"
               "  on = not on\n  toggles = toggles + 1\n"
               "  guiSetClass(doc, 'd0', 'on', on)\n"
               "  outputDebugString('toggle ' .. toggles .. ' at ' .. getTickCount())\n"
               "  if toggles >= 6 then killTimer(timer) end\nend, 700, 0)\n");
    write_file(pack / "heartbeat" / "client.lua",
               "setTimer(function() outputDebugString('beat ' .. getTickCount()) end, 100, 0)\n");

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    ASSERT_TRUE(log_has("[siblings] toggle 1 at ", 60000)) << read_text(log);
    const std::size_t cpu_before = cpu_ticks(runtime->pid());
    const auto wall_before = std::chrono::steady_clock::now();
    ASSERT_TRUE(log_has("[siblings] toggle 6 at ", 60000)) << read_text(log);
    const std::string text = read_text(log);
    const std::string last_toggle = "[siblings] toggle 6 at ";
    // Beats well after the last toggle's restyle.
    ASSERT_TRUE(beat_after(std::stoll(text.substr(text.find(last_toggle) + last_toggle.size())) + 2000)) << read_text(log);
    const double share = core_share(cpu_before, wall_before);
    const std::string first_toggle = "[siblings] toggle 1 at ";
    const long long widest =
        widest_heartbeat_gap(std::stoll(text.substr(text.find(first_toggle) + first_toggle.size())));
    std::printf("widest heartbeat gap over the toggles: %lld ms (the runtime had %.2f of a core)\n", widest, share);
    // A frame of the sanitized build with the list shown, stretched by a loaded machine.
    EXPECT_LT(widest, 1500 / share);
    stop();
}

TEST_F(HostileGui, RefusedDocumentsNamingABigFontGiveItBackWithAnotherWindowInFront) {
    // One resource loads 32 documents, two a second, each naming a 20 MiB font under a family of its
    // own (640 MiB of faces if they stayed); its markup budget is full, so each is refused and freed
    // at the next frame, its face with it, while another window holds the focus. Another
    // resource's own font still loads (the 32 faces no longer spend a cap of all resources), and
    // the runtime's peak stays under 600 MiB. Each load reads and checks the whole font file.
    std::string font = read_text("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(font.empty());
    font.resize(20u << 20, '\0');
    write_file(pack / "font-flood" / "ui" / "big.ttf", font);
    std::string filler = "<rml><body><!--";
    filler.resize((4u << 20) - 2048, 'x');
    write_file(pack / "font-flood" / "ui" / "filler.rml", filler + "--></body></rml>");
    for (int i = 1; i <= 32; ++i)
        write_file(pack / "font-flood" / "ui" / ("f" + std::to_string(i) + ".rml"),
                   "<rml><head><style>@font-face { font-family: F" + std::to_string(i) +
                       "; src: url(big.ttf); }</style></head><body style='font-family: F" + std::to_string(i) +
                       "'>text<!--" + std::string(4096, 'x') + "--></body></rml>");
    write_file(pack / "font-flood" / "client.lua",
               "guiLoadDocument('ui/filler.rml')\nlocal i, refused = 0, 0\nlocal timer\n"
               "timer = setTimer(function()\n"
               "  i = i + 1\n"
               "  local id = guiLoadDocument('ui/f' .. i .. '.rml')\n"
               "  if not id or id == 0 then refused = refused + 1 end\n"
               "  if i >= 32 then killTimer(timer); outputDebugString('fonts done ' .. refused) end\n"
               "end, 500, 0)\n");
    write_file(pack / "own-font" / "ui" / "own.ttf", read_text("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"));
    write_file(pack / "own-font" / "ui" / "own.rml",
               "<rml><head><style>@font-face { font-family: Own; src: url(own.ttf); }</style></head>"
               "<body style='font-family: Own'>own</body></rml>");
    write_file(pack / "own-font" / "client.lua",
               "local timer\ntimer = setTimer(function()\n  killTimer(timer)\n"
               "  guiShow(guiLoadDocument('ui/own.rml'))\n  outputDebugString('own shown')\nend, 2000, 0)\n");
    // The sanitizer's quarantine of freed blocks is not the runtime's memory.
    runtime_env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:quarantine_size_mb=0:malloc_context_size=0";

    ASSERT_NO_FATAL_FAILURE(start(pack.string()));
    const auto other = other_window_in_front();
    ASSERT_TRUE(log_has("[font-flood] fonts done 32", 240000)) << read_text(log);
    ASSERT_TRUE(log_has("[own-font] own shown", 60000)) << read_text(log);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // frames after the last refusal
    EXPECT_FALSE(runtime_in_front());
    // The only line naming the other resource's font is its download's.
    const std::string out = runtime_output();
    for (std::size_t at = out.find("own.ttf"); at != std::string::npos; at = out.find("own.ttf", at + 1)) {
        const std::size_t start = out.rfind('\n', at) + 1;
        const std::string line = out.substr(start, out.find('\n', at) - start);
        EXPECT_NE(line.find("Resource own-font/ui/own.ttf"), std::string::npos) << line;
    }
    const double peak = peak_rss_mib(runtime->pid());
    std::printf("runtime peak resident memory: %.0f MiB (goal: under 600 MiB)\n", peak);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 600);
    screen->destroy_window(other);
    stop();
}
