// Changes restyle and re-lay out only what changed, and end in the same boxes as a fresh load.
#include <functional>
#include <map>

#include "tests/ui/ui_harness.hpp"

using namespace ui_test;

namespace {

void CollectBoxes(Rml::Element* e, std::vector<std::tuple<std::string, float, float, float, float>>& out) {
    const Rml::Vector2f p = e->GetAbsoluteOffset(), s = e->GetBoxSize();
    out.emplace_back(e->GetTagName() + "#" + e->GetId(), p.x, p.y, s.x, s.y);
    for (int i = 0; i < e->GetNumChildren(); ++i) CollectBoxes(e->GetChild(i), out);
}

void ExpectSameBoxes(Rml::Element* a, Rml::Element* b) {
    std::vector<std::tuple<std::string, float, float, float, float>> x, y;
    CollectBoxes(a, x);
    CollectBoxes(b, y);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(std::get<0>(x[i]), std::get<0>(y[i]));
        EXPECT_NEAR(std::get<1>(x[i]), std::get<1>(y[i]), 0.01) << std::get<0>(x[i]);
        EXPECT_NEAR(std::get<2>(x[i]), std::get<2>(y[i]), 0.01) << std::get<0>(x[i]);
        EXPECT_NEAR(std::get<3>(x[i]), std::get<3>(y[i]), 0.01) << std::get<0>(x[i]);
        EXPECT_NEAR(std::get<4>(x[i]), std::get<4>(y[i]), 0.01) << std::get<0>(x[i]);
    }
}

std::string ListDocument(int items, const std::string& special) {
    std::string rml =
        "<rml><head><style>"
        "body { font-family: DejaVu Sans; font-size: 12px; line-height: 16px; }"
        "#list { width: 400px; }"
        ".item { height: 20px; padding: 2px; }"
        ".item.big { height: 40px; }"
        ".item[data-state=open] { height: 60px; }"
        ".item:hover { padding-left: 10px; }"
        ".item.big + .item { margin-top: 5px; }"
        "</style></head><body><div id='list'>";
    for (int i = 0; i < items; ++i) {
        const std::string id = "it" + std::to_string(i);
        rml += "<div class='item" + std::string(id == "it50" ? special : "") + "' id='" + id + "'><span>Row " +
               std::to_string(i) + "</span></div>";
    }
    return rml + "</div></body></rml>";
}

}  // namespace

TEST_F(UiTest, ClassChangeRestylesSubtreeAndMatchesFreshLoad) {
    Rml::ElementDocument* doc = LoadText(ListDocument(200, ""), "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    context->Update();
    EXPECT_EQ(context->GetLastUpdateStatistics().elements_restyled, 0);
    EXPECT_EQ(context->GetLastUpdateStatistics().elements_laid_out, 0);

    doc->GetElementById("it50")->SetClass("big", true);
    context->Update();
    const Rml::UpdateStatistics stats = context->GetLastUpdateStatistics();
    // it50 and its span and text, plus the following sibling (sibling selector) and its subtree.
    EXPECT_GT(stats.elements_restyled, 0);
    EXPECT_LE(stats.elements_restyled, 6);
    // The item, the list and the document are laid out again; the other 199 items are reused.
    EXPECT_LE(stats.elements_laid_out, 10);
    EXPECT_GE(stats.layout_cache_hits, 190);
    EXPECT_NEAR(doc->GetElementById("it51")->GetAbsoluteOffset().y, 50 * 24 + 44 + 5, 0.01);

    Rml::ElementDocument* fresh = LoadText(ListDocument(200, " big"), "/mem/b.rml");
    ASSERT_NE(fresh, nullptr);
    ExpectSameBoxes(doc, fresh);
}

// Groups whose margins collapse with their first and last children and through empty blocks;
// `extra` adds classes by id.
std::string CollapsingDocument(const std::map<std::string, std::string>& extra) {
    std::string rml =
        "<rml><head><style>"
        "body { font-family: DejaVu Sans; font-size: 12px; line-height: 16px; }"
        "#list { width: 400px; }"
        ".g { margin: 6px 0; } .e { margin: 4px 0 2px; } .c { height: 16px; margin: 3px 0 5px; } .d { margin-top: 7px; }"
        ".m { margin-top: 30px; } .full { height: 10px; } .neg { margin-bottom: -20px; } .pad { padding-top: 1px; }"
        ".col { display: flex; flex-direction: column; }"
        "</style></head><body>";
    auto open = [&](const std::string& cls, const std::string& id) {
        auto it = extra.find(id);
        return "<div class='" + cls + (it == extra.end() ? "" : " " + it->second) + "' id='" + id + "'>";
    };
    rml += open("", "list");
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        rml += open("g", "g" + n) + open("e", "e" + n) + "</div>" + open("c", "c" + n) + "Row " + n + "</div>" +
               open("d", "d" + n) + "</div></div>";
    }
    return rml + "</div></body></rml>";
}

TEST_F(UiTest, CollapsingMarginChangesMatchFreshLoad) {
    std::map<std::string, std::string> extra;
    Rml::ElementDocument* doc = LoadText(CollapsingDocument(extra), "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    context->Update();
    // A first child's margin moves its group, an empty block that gains a height stops collapsing
    // through, a negative last margin pulls the next group up, padding separates the margins, a
    // height change inside a collapsing group only moves what follows, the first change is undone,
    // and a block that becomes a flex container keeps its items' margins apart.
    const std::vector<std::tuple<std::string, std::string, bool>> steps = {
        {"c5", "m", true}, {"e7", "full", true}, {"d9", "neg", true}, {"g11", "pad", true}, {"c12", "full", true},
        {"g14", "col", true}, {"c5", "m", false}, {"list", "col", true}};
    for (const auto& [id, cls, on] : steps) {
        doc->GetElementById(id)->SetClass(cls, on);
        if (on) extra[id] = cls;
        else extra.erase(id);
        context->Update();
        // Hit testing searches the flow by position.
        Rml::Element* target = doc->GetElementById("c30");
        const Rml::Vector2f centre = target->GetAbsoluteOffset() + target->GetBoxSize() * 0.5f;
        Rml::Element* hit = context->GetElementAtPoint(centre);
        EXPECT_TRUE(hit == target || (hit && hit->GetParentNode() == target)) << id;

        Rml::ElementDocument* fresh = LoadText(CollapsingDocument(extra), "/mem/b.rml");
        ASSERT_NE(fresh, nullptr);
        context->Update();
        SCOPED_TRACE(id + "." + cls);
        ExpectSameBoxes(doc, fresh);
        context->UnloadDocument(fresh);
        context->Update();
    }
}

TEST_F(UiTest, AttributeAndPseudoClassChangesRestyle) {
    Rml::ElementDocument* doc = LoadText(ListDocument(100, ""), "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* item = doc->GetElementById("it50");
    item->SetAttribute("data-state", "open");
    context->Update();
    EXPECT_NEAR(item->GetBoxSize().y, 64, 0.01);
    EXPECT_LE(context->GetLastUpdateStatistics().elements_laid_out, 10);
    item->RemoveAttribute("data-state");
    item->SetPseudoClass("hover", true);
    context->Update();
    EXPECT_NEAR(item->GetBoxSize().y, 24, 0.01);
    EXPECT_NEAR(item->GetAbsoluteOffset(Rml::BoxArea::Content).x, 10, 0.01);
    item->SetPseudoClass("hover", false);
    context->Update();
    EXPECT_NEAR(item->GetAbsoluteOffset(Rml::BoxArea::Content).x, 2, 0.01);
    // New inner RML: only the new nodes are styled, and only their branch is laid out again.
    doc->GetElementById("it60")->SetInnerRML("<span>one</span><span>two</span>");
    context->Update();
    EXPECT_LE(context->GetLastUpdateStatistics().elements_restyled, 5);
    EXPECT_LE(context->GetLastUpdateStatistics().elements_laid_out, 10);
}

TEST_F(UiTest, HoverRestylesOnlyWhatItsRulesName) {
    // The mouse enters a row of a list of 100 and leaves the window: hover changes along the chain
    // from the row up to the context's root, and only what a :hover rule can match is styled again.
    const struct Case {
        const char* rule;
        int least, most;  // elements restyled by each move
        const char* hovered;  // the row's colour under the mouse, then after it left
        const char* left;
    } cases[] = {
        {"", 0, 0, "rgba(0,0,0,255)", "rgba(0,0,0,255)"},
        {".row:hover { color: #ff0000; }", 1, 4, "rgba(255,0,0,255)", "rgba(0,0,0,255)"},
        {"#list:hover .row { color: #ff0000; }", 100, 400, "rgba(255,0,0,255)", "rgba(0,0,0,255)"},
        {"#list:not(:hover) .row { color: #00ff00; }", 100, 400, "rgba(0,0,0,255)", "rgba(0,255,0,255)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }"
                          ".row { height: 20px; } " + std::string(c.rule) + "</style></head><body><div id='list'>";
        for (int i = 0; i < 100; ++i) rml += "<div class='row' id='r" + std::to_string(i) + "'><span>Row</span></div>";
        Rml::ElementDocument* doc = LoadText(rml + "</div></body></rml>", "/mem/hover.rml");
        ASSERT_NE(doc, nullptr);
        doc->Show();
        context->Update();
        Rml::Element* row = doc->GetElementById("r1");
        const Rml::Vector2f at = row->GetAbsoluteOffset() + row->GetBoxSize() * 0.5f;
        context->ProcessMouseMove(int(at.x), int(at.y), 0);
        ASSERT_TRUE(row->IsPseudoClassSet("hover"));
        context->Update();
        const int restyled = context->GetLastUpdateStatistics().elements_restyled;
        EXPECT_GE(restyled, c.least);
        EXPECT_LE(restyled, c.most);
        EXPECT_EQ(row->GetProperty("color"), c.hovered);
        context->ProcessMouseLeave();
        context->Update();
        EXPECT_LE(context->GetLastUpdateStatistics().elements_restyled, c.most);
        EXPECT_EQ(row->GetProperty("color"), c.left);
        doc->Close();
        context->Update();
    }
}

// A change whose restyle would test more selectors than one update may spend (2,000 rows under
// 600 rules that all match them) restyles part of the rows in each update and reaches the rest in
// the next ones, ending where a single pass would.
TEST_F(UiTest, ARestyleBeyondOneUpdatesWorkGoesOnInTheNextUpdates) {
    // The position rule keeps the rows from taking each other's styles: each tests every rule.
    std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }"
                      "#list:hover .row { color: #ff0000; } .row:first-child { margin-top: 0px; }";
    for (int i = 0; i < 600; ++i) rml += ".row { height: " + std::to_string(10 + i % 3) + "px; }";
    rml += "</style></head><body><div id='list'>";
    for (int i = 0; i < 2000; ++i) rml += "<div class='row' id='r" + std::to_string(i) + "'>Row</div>";
    Rml::ElementDocument* doc = LoadText(rml + "</div></body></rml>", "/mem/heavy.rml");
    ASSERT_NE(doc, nullptr);
    // Updates until nothing is left to restyle; each restyles at most what its work allows.
    auto settle = [&](int& updates, int& most) {
        updates = most = 0;
        for (; updates < 20; ++updates) {
            context->Update();
            const int restyled = context->GetLastUpdateStatistics().elements_restyled;
            if (restyled == 0) break;
            most = std::max(most, restyled);
        }
    };
    int updates = 0, most = 0;
    settle(updates, most);
    Rml::Element* first = doc->GetElementById("r0");
    Rml::Element* last = doc->GetElementById("r1999");
    EXPECT_NEAR(last->GetBoxSize().y, 12, 0.01);
    const Rml::Vector2f at = first->GetAbsoluteOffset() + first->GetBoxSize() * 0.5f;
    context->ProcessMouseMove(int(at.x), int(at.y), 0);
    context->Update();
    const int restyled = context->GetLastUpdateStatistics().elements_restyled;
    EXPECT_GT(restyled, 100);
    EXPECT_LT(restyled, 2000) << "one update restyled every row";
    EXPECT_EQ(first->GetProperty("color"), "rgba(255,0,0,255)");
    EXPECT_EQ(last->GetProperty("color"), "rgba(0,0,0,255)") << "the last row waits for a later update";
    settle(updates, most);
    EXPECT_GE(updates, 1);
    EXPECT_LT(updates, 20);
    EXPECT_LT(most, 2000);
    EXPECT_EQ(last->GetProperty("color"), "rgba(255,0,0,255)");
    EXPECT_NEAR(last->GetBoxSize().y, 12, 0.01);
}

TEST_F(UiTest, PaintOnlyChangeDoesNotRelayout) {
    Rml::ElementDocument* doc = LoadText(ListDocument(50, ""), "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    context->Render();
    ASSERT_TRUE(doc->GetElementById("it10")->SetProperty("background-color", "#ff0000"));
    context->Update();
    EXPECT_EQ(context->GetLastUpdateStatistics().elements_laid_out, 0);
    EXPECT_GE(context->GetLastUpdateStatistics().elements_restyled, 1);
    render.Clear();
    context->Render();
    // Only the changed element compiles new geometry.
    EXPECT_EQ(render.Count("CompileGeometry"), 1);
    EXPECT_EQ(render.Count("ReleaseGeometry"), 0);
}

TEST_F(UiTest, InnerRmlChangeMatchesFreshLoad) {
    Rml::ElementDocument* doc = Load("chat.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* messages = doc->GetElementById("messages");
    messages->SetInnerRML("<div class='chat-message' id='m3'><span>only</span></div>");
    context->Update();
    EXPECT_EQ(messages->GetNumChildren(), 1);
    EXPECT_NEAR(doc->GetElementById("m3")->GetAbsoluteOffset().y, 436, 0.01);
    EXPECT_EQ(doc->GetElementById("m1"), nullptr);
    EXPECT_EQ(messages->GetInnerRML(), "<div class=\"chat-message\" id=\"m3\"><span>only</span></div>");

    doc->GetElementById("panel")->SetClass("active", true);
    context->Update();
    std::string text;
    {
        std::ifstream in(FixturePath("chat.rml"));
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    const std::string open_tag = "<div id=\"messages\">";
    const size_t a = text.find(open_tag);
    const size_t b = text.find("</div>\n    <div id=\"entry\">");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    text = text.substr(0, a + open_tag.size()) + "<div class='chat-message' id='m3'><span>only</span></div>" + text.substr(b);
    const size_t cls = text.find("class=\"chat-panel\"");
    text.replace(cls, 18, "class=\"chat-panel active\"");
    files.files[FixturePath("fresh.rml")] = text;
    Rml::ElementDocument* fresh = context->LoadDocument(FixturePath("fresh.rml"));
    ASSERT_NE(fresh, nullptr);
    context->Update();
    EXPECT_NEAR(doc->GetElementById("panel")->GetBoxSize().x, 424, 0.01);
    ExpectSameBoxes(doc, fresh);
}

TEST_F(UiTest, InnerRmlNodesAreCountedAsTheyWouldBeBuilt) {
    // The count read from the markup alone is what SetInnerRML builds from it (controls add
    // their own nodes): a caller refusing by it never refuses what would fit.
    Rml::ElementDocument* doc = LoadText("<rml><body><div id='slot'/></body></rml>", "/mem/count.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* slot = doc->GetElementById("slot");
    const std::function<int(Rml::Element*)> built = [&](Rml::Element* e) {
        int n = 0;
        for (int i = 0; i < e->GetNumChildren(); ++i) n += 1 + built(e->GetChild(i));
        return n;
    };
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "<div>";
    const struct Case {
        std::string rml;
        int nodes;
        bool exact;  // no control adds nodes of its own
    } cases[] = {
        {"", 0, true},
        {"<p/><p/><p/>", 3, true},
        {"a<b>c</b><!-- note -->", 3, true},
        {"<div><span>x</span></div>tail", 4, true},
        {"<p>unclosed", 2, true},
        {deep, 128 - 2, true},  // below the body and the slot
        {"<textarea>typed <b>text</b></textarea>", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rml.substr(0, 40));
        slot->SetInnerRML(c.rml);
        EXPECT_EQ(slot->CountInnerRMLNodes(c.rml), c.nodes);
        if (c.exact) EXPECT_EQ(built(slot), c.nodes);
        else EXPECT_GE(built(slot), c.nodes);
    }
}

TEST_F(UiTest, DomBuildingApi) {
    Rml::ElementDocument* doc = LoadText("<rml><body><div id='list'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* list = doc->GetElementById("list");
    Rml::ElementPtr div = doc->CreateElement("div");
    div->SetClassNames("chat-message system");
    Rml::ElementPtr span = doc->CreateElement("span");
    span->SetClass("message-body", true);
    span->AppendChild(doc->CreateTextNode("<b>not markup</b>"));
    ASSERT_TRUE(span->SetProperty("color", "#FF8800"));
    EXPECT_FALSE(span->SetProperty("color", "#FF880"));
    div->AppendChild(std::move(span));
    Rml::Element* added = list->AppendChild(std::move(div));
    ASSERT_NE(added, nullptr);
    context->Update();
    EXPECT_EQ(added->GetParentNode(), list);
    EXPECT_EQ(added->GetOwnerDocument(), doc);
    EXPECT_TRUE(added->IsClassSet("system"));
    EXPECT_EQ(added->GetClassNames(), "chat-message system");
    Rml::Element* body = added->GetFirstChild();
    EXPECT_EQ(body->GetProperty("color"), "rgba(255,136,0,255)");
    EXPECT_EQ(body->GetFirstChild()->GetText(), "<b>not markup</b>");
    EXPECT_EQ(body->GetNumChildren(), 1);
    // Removing the first child of a list.
    Rml::ElementPtr removed = list->RemoveChild(list->GetFirstChild());
    EXPECT_NE(removed, nullptr);
    EXPECT_EQ(list->GetNumChildren(), 0);
    context->Update();
    // Attributes round-trip as text.
    list->SetAttribute("data-x", "16384");
    EXPECT_EQ(list->GetAttribute<std::string>("data-x", ""), "16384");
    EXPECT_EQ(list->GetAttribute<std::string>("missing", "none"), "none");
    list->SetId("renamed");
    EXPECT_EQ(doc->GetElementById("renamed"), list);
}

TEST_F(UiTest, DocumentLifecycleAndEvents) {
    struct Recorder : Rml::EventListener {
        std::vector<std::string> seen;
        void ProcessEvent(Rml::Event& e) override {
            seen.push_back(e.GetType() + "@" + e.GetCurrentElement()->GetTagName() + ":" + std::to_string(int(e.GetPhase())));
            if (e.GetType() == "stop") e.StopPropagation();
        }
    } capture, bubble;
    context->AddEventListener("click", &capture, true);
    context->AddEventListener("stop", &capture, true);
    Rml::ElementDocument* doc = LoadText("<rml><body><div id='a'><p id='b'>x</p></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    doc->GetElementById("a")->AddEventListener("click", &bubble);
    doc->GetElementById("a")->AddEventListener("stop", &bubble);
    doc->GetElementById("b")->DispatchEvent("click", {{"button", Rml::Variant(0)}});
    ASSERT_EQ(capture.seen.size(), 1u);
    EXPECT_EQ(capture.seen[0], "click@#root:1");
    ASSERT_EQ(bubble.seen.size(), 1u);
    EXPECT_EQ(bubble.seen[0], "click@div:4");
    EXPECT_FALSE(doc->GetElementById("b")->DispatchEvent("stop", {}));
    EXPECT_EQ(bubble.seen.size(), 1u);  // stopped in the capture phase

    EXPECT_EQ(context->GetNumDocuments(), 1);
    doc->Close();
    EXPECT_EQ(context->GetNumDocuments(), 1);  // closing takes effect at the next update
    context->Update();
    EXPECT_EQ(context->GetNumDocuments(), 0);
    context->RemoveEventListener("click", &capture, true);
    context->RemoveEventListener("stop", &capture, true);
    // Unload all, then remove the context.
    ASSERT_NE(LoadText("<rml><body/></rml>", "/mem/1.rml"), nullptr);
    ASSERT_NE(LoadText("<rml><body/></rml>", "/mem/2.rml"), nullptr);
    context->UnloadAllDocuments();
    context->Update();
    EXPECT_EQ(context->GetNumDocuments(), 0);
    EXPECT_TRUE(Rml::RemoveContext("test"));
    EXPECT_EQ(Rml::GetContext("test"), nullptr);
    context = nullptr;
}

// The calls the overlay makes for a chat panel: messages appended as elements and text nodes,
// the oldest removed, the list scrolled to its bottom, classes switched on open and close.
TEST_F(UiTest, ChatPanelFlowOfTheOverlay) {
    Rml::ElementDocument* doc = context->LoadDocument(FixturePath("chat.rml"));
    ASSERT_NE(doc, nullptr);
    doc->SetId("chat");
    doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    Rml::Element* list = doc->GetElementById("messages");
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 60; ++i) {
        while (list->GetNumChildren() >= 50) {
            Rml::Element* first = list->GetFirstChild();
            if (!first) break;
            list->RemoveChild(first);
        }
        Rml::ElementPtr div = doc->CreateElement("div");
        div->SetClassNames("chat-message");
        for (const char* cls : {"message-time", "message-author", "message-body"}) {
            Rml::ElementPtr span = doc->CreateElement("span");
            span->SetClassNames(cls);
            span->AppendChild(doc->CreateTextNode(cls[8] == 'b' ? "text " + std::to_string(i) : "x"));
            if (cls[8] != 't') span->SetProperty("color", "#FF8800");
            div->AppendChild(std::move(span));
        }
        ASSERT_NE(list->AppendChild(std::move(div)), nullptr);
        list->SetScrollTop(list->GetScrollHeight());
        context->Update();
        context->Render();
    }
    EXPECT_EQ(list->GetNumChildren(), 50);
    // 50 messages of 20px in a 200px list: scrolled to the last 10.
    EXPECT_FLOAT_EQ(list->GetScrollHeight(), 50 * 20);
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 50 * 20 - 200);
    EXPECT_NEAR(list->GetLastChild()->GetAbsoluteOffset().y, 436 + 180, 0.01);

    doc->GetElementById("panel")->SetClass("active", true);
    doc->SetClass("chat-active", true);
    context->Update();
    EXPECT_TRUE(doc->IsClassSet("chat-active"));
    EXPECT_NEAR(doc->GetElementById("panel")->GetBoxSize().x, 424, 0.01);
    doc->GetElementById("panel")->SetClass("active", false);
    doc->Hide();
    context->Update();
    EXPECT_FALSE(doc->IsShown());
    EXPECT_NEAR(doc->GetElementById("panel")->GetBoxSize().x, 416, 0.01);
}

// Height changes inside a block flow move only the later siblings (and the boxes after the
// flow's parent); after any mix of changes the boxes, the scroll size and hit testing agree with a
// fresh load of the final state.
// A block flow and a flex column whose items keep their own size: a row's change lays out that
// row (not its siblings, also not as cache hits) and ends in the boxes of a fresh load. A column
// whose items grow or shrink with the free space is laid out as a whole.
TEST_F(UiTest, FlowHeightChangesMatchFreshLoad) {
    // margins: a margin change is incremental too (in block flow it collapses anew).
    const struct { const char* list; bool incremental, margins; } layouts[] = {
        {"#list { width: 300px; }", true, false},
        {"#list { width: 300px; display: flex; flex-direction: column; }", true, true},
        {"#list { width: 300px; display: flex; flex-direction: column; align-items: center; gap: 2px; }", true, true},
        {"#list { width: 300px; height: 1700px; display: flex; flex-direction: column; } #it7 { flex-grow: 1; }", false, false},
        // Fits at first; the last step overflows the height and every item shrinks.
        {"#list { width: 300px; height: 1640px; display: flex; flex-direction: column; }", false, false},
    };
    for (const auto& layout : layouts) {
        auto make = [&](const std::map<int, std::string>& classes) {
            std::string rml = std::string("<rml><head><style>") +
                              "body { font-family: DejaVu Sans; font-size: 12px; }" + layout.list +
                              ".item { height: 20px; margin: 3px 0; }"
                              ".big { height: 45px; }"
                              ".spaced { margin-top: 11px; }"
                              ".gone { display: none; }"
                              "</style></head><body><div id='outer'>\n<div id='list'>\n";
            for (int i = 0; i < 60; ++i) {
                auto it = classes.find(i);
                rml += "  <div class='item " + std::string(it == classes.end() ? "" : it->second) + "' id='it" +
                       std::to_string(i) + "'>Row</div>\n";
            }
            return rml + "</div>\n<div id='after'>after</div></div></body></rml>";
        };
        Rml::ElementDocument* doc = LoadText(make({}), "/mem/a.rml");
        ASSERT_NE(doc, nullptr);
        context->Update();
        const std::vector<std::pair<int, std::string>> steps = {
            {10, "big"}, {20, "big"}, {10, ""}, {30, "spaced"}, {40, "gone"}, {5, "big"}, {59, "big"}, {20, "big spaced"}, {40, ""}};
        std::map<int, std::string> final_classes;
        for (const auto& [row, cls] : steps) {
            doc->GetElementById("it" + std::to_string(row))->SetClassNames("item " + cls);
            final_classes[row] = cls;
            context->Update();
            const auto& stats = context->GetLastUpdateStatistics();
            const bool margin_change = cls.find("spaced") != std::string::npos;
            if (layout.incremental && cls != "gone" && !(row == 40 && cls.empty()) && (layout.margins || !margin_change)) {
                EXPECT_LE(stats.elements_laid_out + stats.layout_cache_hits, 14) << layout.list << " " << row << " " << cls;
            }
        }
        context->Render();
        Rml::ElementDocument* fresh = LoadText(make(final_classes), "/mem/b.rml");
        ASSERT_NE(fresh, nullptr);
        context->Update();
        ExpectSameBoxes(doc, fresh);
        EXPECT_NEAR(doc->GetElementById("outer")->GetScrollHeight(), fresh->GetElementById("outer")->GetScrollHeight(), 0.01);
        context->UnloadDocument(fresh);
        context->Update();
        for (const char* id : {"it58", "it59", "after"}) {
            Rml::Element* e = doc->GetElementById(id);
            const Rml::Vector2f p = e->GetAbsoluteOffset() + e->GetBoxSize() * 0.5f;
            Rml::Element* hit = context->GetElementAtPoint(p);
            ASSERT_NE(hit, nullptr) << id;
            EXPECT_TRUE(hit == e || hit->GetParentNode() == e) << layout.list << " " << id;
        }
        context->UnloadDocument(doc);
        context->Update();
    }
}

// Lines appended to a long flow (a chat log) are laid out on their own after the last line and
// end in the boxes of a fresh load; a log scrolled to its end stays there. A flow whose last margin
// is its parent's is laid out again as a whole.
TEST_F(UiTest, AppendedLinesMatchFreshLoad) {
    const struct { const char* log; bool incremental; } layouts[] = {
        {"#log { width: 300px; height: 100px; overflow-y: auto; }", true},
        {"#log { width: 300px; }", false},
    };
    for (const auto& layout : layouts) {
        auto make = [&](int extra) {
            std::string rml = std::string("<rml><head><style>body { font-family: DejaVu Sans; font-size: 10px; }") + layout.log +
                              ".l { height: 10px; margin: 2px 0; } .h { display: none; }</style></head><body><div id='log'>";
            for (int i = 0; i < 50 + extra; ++i) rml += "<div class='l' id='l" + std::to_string(i) + "'>line</div>";
            return rml + "</div><div id='after'>after</div></body></rml>";
        };
        Rml::ElementDocument* doc = LoadText(make(0), "/mem/a.rml");
        ASSERT_NE(doc, nullptr);
        Rml::Element* log = doc->GetElementById("log");
        if (layout.incremental) log->SetScrollTop(1e9f);
        context->Update();
        for (int i = 50; i < 54; ++i) {
            if (i == 52) {
                log->AppendChild(doc->CreateTextNode("\n  "));
                Rml::ElementPtr hidden = doc->CreateElement("div");
                hidden->SetClass("h", true);
                log->AppendChild(std::move(hidden));
            }
            Rml::ElementPtr line = doc->CreateElement("div");
            line->SetClass("l", true);
            line->SetId("l" + std::to_string(i));
            line->AppendChild(doc->CreateTextNode("line"));
            log->AppendChild(std::move(line));
            context->Update();
            const auto& stats = context->GetLastUpdateStatistics();
            if (layout.incremental) {
                EXPECT_LE(stats.elements_laid_out + stats.layout_cache_hits, 8) << i;
            }
        }
        context->Render();
        Rml::ElementDocument* fresh = LoadText(make(4), "/mem/b.rml");
        ASSERT_NE(fresh, nullptr);
        if (layout.incremental) fresh->GetElementById("log")->SetScrollTop(1e9f);
        context->Update();
        for (const char* id : {"log", "l49", "l50", "l53", "after"})
            EXPECT_EQ(doc->GetElementById(id)->GetAbsoluteOffset(), fresh->GetElementById(id)->GetAbsoluteOffset()) << layout.log << id;
        EXPECT_FLOAT_EQ(log->GetScrollHeight(), fresh->GetElementById("log")->GetScrollHeight()) << layout.log;
        if (layout.incremental) {
            EXPECT_FLOAT_EQ(log->GetScrollTop(), log->GetScrollHeight() - log->GetClientHeight());
        }
        context->UnloadDocument(doc);
        context->UnloadDocument(fresh);
        context->Update();
    }
}

// A positioned box moved to another parent is placed and drawn there; removing it leaves no trace
// in the cached lists of positioned boxes. Plain subtrees keep those lists.
TEST_F(UiTest, MovedPositionedBoxesArePlacedAgain) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>.p { display: block; position: relative; height: 50px; } #p2 { top: 100px; }"
        "#a { position: absolute; left: 10px; top: 10px; width: 5px; height: 5px; background-color: red; }</style></head>"
        "<body><div class='p' id='p1'><div id='a'/></div><div class='p' id='p2'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* a = doc->GetElementById("a");
    EXPECT_NEAR(a->GetAbsoluteOffset().y, 10, 0.01);
    Rml::Element* p2 = doc->GetElementById("p2");
    Rml::ElementPtr moved = doc->GetElementById("p1")->RemoveChild(a);
    context->Update();
    p2->AppendChild(std::move(moved));
    context->Update();
    render.Clear();
    context->Render();
    EXPECT_NEAR(a->GetAbsoluteOffset().y, 160, 0.01);  // p2 sits at 50, moved by 100
    EXPECT_EQ(render.Count("RenderGeometry"), 1);
    doc->RemoveChild(p2);
    context->Update();
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("RenderGeometry"), 0);
}

// Sibling combinators walk earlier siblings: what one restyle pass learnt of a walk is kept, so a
// list of thousands of siblings costs a few steps a sibling, on load and when a class change
// restyles the siblings after it, and the whole list restyles in one update.
TEST_F(UiTest, SiblingSelectorsCostAFewStepsPerSibling) {
    constexpr int kRows = 3000;
    const struct Case {
        const char* rule;
        const char* first;      // markup before the rows
        int marked;             // the row that gets class "mark" after the load, or -1
        int first_red, last_plain;  // the first row the rule matches, and a row before it (-1: none)
    } cases[] = {
        {"p ~ div.n { color: #ff0000; }", "<p>start</p>", -1, 0, -1},
        {".mark ~ div.n { color: #ff0000; }", "", kRows / 2, kRows / 2 + 1, kRows / 2 - 1},
        {".mark + div.n ~ div.n { color: #ff0000; }", "", kRows / 3, kRows / 3 + 2, kRows / 3 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }" +
                          std::string(c.rule) + "</style></head><body>" + c.first;
        for (int i = 0; i < kRows; ++i) rml += "<div class='n' id='r" + std::to_string(i) + "'>x</div>";
        Rml::ElementDocument* doc = LoadText(rml + "</body></rml>", "/mem/siblings.rml");
        ASSERT_NE(doc, nullptr);
        if (c.marked >= 0) {
            EXPECT_EQ(doc->GetElementById("r" + std::to_string(kRows - 1))->GetProperty("color"), "rgba(0,0,0,255)");
            doc->GetElementById("r" + std::to_string(c.marked))->SetClass("mark", true);
            context->Update();
        }
        const Rml::UpdateStatistics stats = context->GetLastUpdateStatistics();
        EXPECT_GE(stats.elements_restyled, kRows - c.first_red);
        EXPECT_LT(stats.style_work, 12 * (kRows + 1)) << "steps for " << stats.elements_restyled << " restyled";
        for (int i : {c.first_red, (c.first_red + kRows) / 2, kRows - 1})
            EXPECT_EQ(doc->GetElementById("r" + std::to_string(i))->GetProperty("color"), "rgba(255,0,0,255)") << i;
        if (c.last_plain >= 0)
            EXPECT_EQ(doc->GetElementById("r" + std::to_string(c.last_plain))->GetProperty("color"), "rgba(0,0,0,255)");
        doc->Close();
        context->Update();
    }
}

// Positions among siblings are kept per list of children and follow every change of the list:
// inserted and removed elements and text nodes.
TEST_F(UiTest, PositionSelectorsFollowChangesOfTheChildren) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }"
        ".n:first-child { color: #ff0000; } .n:last-child { color: #00ff00; } .n:nth-child(2n) { background-color: #0000ff; }"
        ".n:nth-last-child(2) { width: 5px; } .a + .n { height: 7px; }</style></head>"
        "<body><div id='list'><div class='n a' id='a'/><div class='n' id='b'/><div class='n' id='c'/></div></body></rml>",
        "/mem/positions.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* list = doc->GetElementById("list");
    // Each row: id, colour, background, width, height.
    using Row = std::tuple<const char*, const char*, const char*, const char*, const char*>;
    const char* none = "rgba(0,0,0,0)";
    auto expect = [&](const std::vector<Row>& rows) {
        context->Update();
        for (const auto& [id, colour, background, left, right] : rows) {
            Rml::Element* e = doc->GetElementById(id);
            ASSERT_NE(e, nullptr) << id;
            EXPECT_EQ(e->GetProperty("color"), colour) << id;
            EXPECT_EQ(e->GetProperty("background-color"), background) << id;
            EXPECT_EQ(e->GetProperty("width"), left) << id;
            EXPECT_EQ(e->GetProperty("height"), right) << id;
        }
    };
    const char* red = "rgba(255,0,0,255)";
    const char* green = "rgba(0,255,0,255)";
    const char* black = "rgba(0,0,0,255)";
    const char* blue = "rgba(0,0,255,255)";
    expect({{"a", red, none, "auto", "auto"}, {"b", black, blue, "5px", "7px"}, {"c", green, none, "auto", "auto"}});
    Rml::ElementPtr z = doc->CreateElement("div");
    z->SetId("z");
    z->SetClass("n", true);
    list->InsertBefore(std::move(z), doc->GetElementById("a"));
    expect({{"z", red, none, "auto", "auto"}, {"a", black, blue, "auto", "auto"}, {"b", black, none, "5px", "7px"},
            {"c", green, blue, "auto", "auto"}});
    // A text node takes no element position.
    list->InsertBefore(doc->CreateTextNode("text"), doc->GetElementById("b"));
    expect({{"z", red, none, "auto", "auto"}, {"a", black, blue, "auto", "auto"}, {"b", black, none, "5px", "7px"},
            {"c", green, blue, "auto", "auto"}});
    list->RemoveChild(doc->GetElementById("c"));
    expect({{"z", red, none, "auto", "auto"}, {"a", black, blue, "5px", "auto"}, {"b", green, none, "auto", "7px"}});
    list->RemoveChild(doc->GetElementById("z"));
    expect({{"a", red, none, "5px", "auto"}, {"b", green, blue, "auto", "7px"}});
    list->SetInnerRML("<div class='n' id='d'/><div class='n a' id='e'/><div class='n' id='f'/>");
    expect({{"d", red, none, "auto", "auto"}, {"e", black, blue, "5px", "auto"}, {"f", green, none, "auto", "7px"}});
}

// Rows alike in what the selectors name take one another's style: a hover change over 1,000 rows
// under 600 rules that all match them lands in one update. Rows that differ in a named class, a
// named attribute, their pseudo-classes or inline properties compute their own; a class no rule
// names does not matter.
TEST_F(UiTest, RowsAlikeShareTheirStyleAndOthersComputeTheirOwn) {
    std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }"
                      "#list:hover .row { color: #ff0000; } .row.odd { background-color: #0000ff; }"
                      ".row[data-k=x] { width: 3px; } .row:checked { font-size: 20px; }";
    for (int i = 0; i < 600; ++i) rml += ".row { height: " + std::to_string(10 + i % 3) + "px; }";
    rml += "</style></head><body><div id='list'>";
    for (int i = 0; i < 1000; ++i) {
        rml += "<div class='row unnamed" + std::to_string(i) + (i % 2 ? " odd'" : "'") + " id='r" + std::to_string(i) + "'";
        if (i == 500) rml += " style='color: #00ff00;'";
        if (i == 700) rml += " data-k='x'";
        if (i == 701) rml += " data-k='y'";
        if (i == 800) rml += " checked";
        rml += ">Row</div>";
    }
    Rml::ElementDocument* doc = LoadText(rml + "</div></body></rml>", "/mem/alike.rml");
    ASSERT_NE(doc, nullptr);
    auto row = [&](int i) { return doc->GetElementById("r" + std::to_string(i)); };
    row(900)->SetPseudoClass("checked", true);
    Rml::Element* first = row(0);
    const Rml::Vector2f at = first->GetAbsoluteOffset() + first->GetBoxSize() * 0.5f;
    context->ProcessMouseMove(int(at.x), int(at.y), 0);
    context->Update();
    EXPECT_GE(context->GetLastUpdateStatistics().elements_restyled, 1000);
    EXPECT_LT(context->GetLastUpdateStatistics().style_work, 100000);
    context->Update();
    EXPECT_EQ(context->GetLastUpdateStatistics().elements_restyled, 0) << "the change landed in one update";
    for (int i : {1, 2, 998, 999}) EXPECT_EQ(row(i)->GetProperty("color"), "rgba(255,0,0,255)") << i;
    EXPECT_EQ(row(998)->GetProperty("background-color"), "rgba(0,0,0,0)");
    EXPECT_EQ(row(999)->GetProperty("background-color"), "rgba(0,0,255,255)");
    EXPECT_EQ(row(500)->GetProperty("color"), "rgba(0,255,0,255)");
    EXPECT_EQ(row(502)->GetProperty("color"), "rgba(255,0,0,255)");
    EXPECT_EQ(row(700)->GetProperty("width"), "3px");
    for (int i : {698, 701, 702}) EXPECT_EQ(row(i)->GetProperty("width"), "auto") << i;
    for (int i : {800, 900}) EXPECT_EQ(row(i)->GetProperty("font-size"), "20px") << i;
    for (int i : {802, 902}) EXPECT_EQ(row(i)->GetProperty("font-size"), "12px") << i;
    row(3)->SetProperty("color", "#0000ff");
    context->Update();
    EXPECT_EQ(row(3)->GetProperty("color"), "rgba(0,0,255,255)");
    EXPECT_EQ(row(5)->GetProperty("color"), "rgba(255,0,0,255)");
}

// Rows that start a transition each run their own: a row's style is not taken by the next.
TEST_F(UiTest, RowsWithTransitionsComputeTheirOwnStyle) {
    std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; color: #000000; }"
                      ".row { height: 10px; color: #000000; transition: color 1s linear; } #list:hover .row { color: #ff0000; }"
                      "</style></head><body><div id='list'>";
    for (int i = 0; i < 5; ++i) rml += "<div class='row' id='r" + std::to_string(i) + "'>Row</div>";
    system.clock = 10;
    Rml::ElementDocument* doc = LoadText(rml + "</div></body></rml>", "/mem/transitions.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* first = doc->GetElementById("r0");
    const Rml::Vector2f at = first->GetAbsoluteOffset() + first->GetBoxSize() * 0.5f;
    context->ProcessMouseMove(int(at.x), int(at.y), 0);
    context->Update();
    system.clock = 10.5;
    context->Update();
    for (int i = 0; i < 5; ++i) {
        const std::string colour = doc->GetElementById("r" + std::to_string(i))->GetProperty("color");
        EXPECT_NE(colour, "rgba(0,0,0,255)") << i;
        EXPECT_NE(colour, "rgba(255,0,0,255)") << i;
    }
    system.clock = 11.5;
    context->Update();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(doc->GetElementById("r" + std::to_string(i))->GetProperty("color"), "rgba(255,0,0,255)") << i;
}

// However costly its selectors, one element's tests stop at one update's work.
TEST_F(UiTest, OneElementsSelectorTestsStopAtOneUpdatesWork) {
    std::string rml = "<rml><head><style>";
    // Each rule backtracks over the ways to pick five of 40 ancestors before its test gives up.
    for (int i = 0; i < 300; ++i) rml += ".x" + std::to_string(i) + " div div div div div .y { color: #ff0000; }";
    rml += "</style></head><body>";
    for (int i = 0; i < 40; ++i) rml += "<div>";
    rml += "<div class='y' id='leaf'>x</div>";
    for (int i = 0; i < 40; ++i) rml += "</div>";
    Rml::ElementDocument* doc = LoadText(rml + "</body></rml>", "/mem/costly.rml");
    ASSERT_NE(doc, nullptr);
    doc->GetElementById("leaf")->SetClass("z", true);
    context->Update();
    const Rml::UpdateStatistics stats = context->GetLastUpdateStatistics();
    EXPECT_EQ(stats.elements_restyled, 1);
    EXPECT_GT(stats.style_work, 100000) << "the rules cost less than meant";
    EXPECT_LE(stats.style_work, 300000 + 4096 + 2);
}
