// Fixture documents lay out to the expected boxes.
#include "tests/ui/ui_harness.hpp"
#include "ui/dom/element_state.hpp"

using namespace ui_test;

// Loads small RML documents into a shared context and compares the laid-out boxes with pixel
// numbers worked out by hand from their styles. A test gets a document from Load or LoadText,
// hands ExpectBoxes a list of ids with x, y, width and height, and then may scroll, resize or edit
// the tree. After such a change context->Update() runs before the new positions are compared.
// Small single-rule cases live in tables of LayoutCase that feed one parameterised body, while
// larger scenarios have a test of their own. Some tests go past boxes to scroll sizes, text
// fragments or recorded draw calls.
TEST_F(UiTest, ChatPanelLayout) {
    // The inner boxes follow from the panel's corner at (20, 428). Its 8px padding puts the
    // messages at (28, 436), and 200 of messages plus an 8px gap puts the entry at 644. Within the
    // entry, the input ends at 28 + 316 = 344, a 4px gap follows, and the button runs from 348 to
    // 428, the right edge of the 400px content.
    Rml::ElementDocument* doc = Load("chat.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetTitle(), "Chat");
    EXPECT_EQ(doc->GetId(), "chat");
    // Panel: absolute, bottom 40 inside a 1280 x 720 body; 400 + 2 x 8 wide, 200 + 8 + 28 + 16 high.
    ExpectBoxes(doc, {
                         {"", 0, 0, 1280, 720},
                         {"panel", 20, 428, 416, 252},
                         {"messages", 28, 436, 400, 200},
                         {"m1", 28, 436, 400, 20},
                         {"m2", 28, 456, 400, 20},
                         {"entry", 28, 644, 400, 28},
                         {"chat-input", 28, 644, 316, 28},
                         {"send", 348, 644, 80, 28},
                     });
    // Inline spans follow each other on the line, the author after the time and its margin.
    Rml::Element* m1 = doc->GetElementById("m1");
    // The children are taken by position, so the fixture's order matters: time first, author
    // second, and the element holding the message text third.
    Rml::Element* time = m1->GetChild(0);
    Rml::Element* author = m1->GetChild(1);
    ASSERT_NE(time, nullptr);
    ASSERT_NE(author, nullptr);
    // 28 is the left edge of the panel's content, 20 + 8 of padding; nothing precedes the time on
    // its line.
    EXPECT_NEAR(time->GetAbsoluteOffset().x, 28, 0.01);
    // The width comes from the font's glyphs, so there is a lower bound here and no exact number.
    // It also keeps the next check meaningful, since a time of zero width would satisfy that sum
    // as well.
    EXPECT_GT(time->GetBoxSize().x, 20);
    // The 6 is the margin after the time. The measured width goes into the expected value, so the
    // check holds for whatever the glyphs add up to.
    EXPECT_NEAR(author->GetAbsoluteOffset().x, 28 + time->GetBoxSize().x + 6, 0.5);
    // The entity in the body text was decoded.
    EXPECT_EQ(m1->GetChild(2)->GetChild(0)->GetText(), "hi & welcome");
}

TEST_F(UiTest, SettingsFormLayout) {
    // The form starts at (1280 - 544) / 2 = 368, and border plus padding, 22, puts its content at
    // (390, 62). Rows are 32 high with 10 between them: 108, 150, 192, 234. Controls end at the
    // content's right edge, 390 + 500 = 890, whatever their width, and are centred in their row:
    // the 20px volume control sits at 108 + (32 - 20) / 2 = 114.
    Rml::ElementDocument* doc = Load("settings.rml");
    ASSERT_NE(doc, nullptr);
    // form: 500 + 2 x 20 padding + 2 x 2 border = 544 wide, centred by auto margins.
    ExpectBoxes(doc, {
                         {"settings", 368, 40, 544, -1},
                         {"title", 390, 62, 500, 30},
                         {"row-volume", 390, 108, 500, 32},
                         {"l-volume", 390, 112, 200, 24},
                         {"volume", 740, 114, 150, 20},
                         {"row-name", 390, 150, 500, 32},
                         {"name", 740, 156, 150, 20},
                         {"row-vsync", 390, 192, 500, 32},
                         {"vsync", 870, 198, 20, 20},
                         {"buttons", 390, 234, 500, -1},
                         {"ok", 680, 234, 100, 30},
                         {"cancel", 790, 234, 100, 30},
                     });
    // The attribute selector and :checked matched.
    EXPECT_EQ(doc->GetElementById("vsync")->GetProperty("background-color"), "rgba(0,255,0,255)");
}

// The list is 302 x 152 with its rows starting 1px in from the top left, which leaves a 300 x 150
// view onto ten rows of 30px. Half of the 300px content is therefore out of view at the start.
TEST_F(UiTest, ScrollListLayoutAndScrolling) {
    Rml::ElementDocument* doc = Load("scroll_list.rml");
    ASSERT_NE(doc, nullptr);
    std::vector<BoxCase> cases = {{"list", 100, 50, 302, 152}};
    for (int i = 0; i < 10; ++i) {
        static const char* ids[10] = {"i0", "i1", "i2", "i3", "i4", "i5", "i6", "i7", "i8", "i9"};
        // Rows are expected at their full place even where the list cuts them off: i9 starts at 51
        // + 270 = 321, well below the end of the view at 201.
        cases.push_back({ids[i], 101, 51.f + 30.f * float(i), 300, 30});
    }
    ExpectBoxes(doc, cases);
    Rml::Element* list = doc->GetElementById("list");
    // Ten rows of 30 make 300, while the client height below leaves the list's border out, 152 - 2
    // = 150.
    EXPECT_FLOAT_EQ(list->GetScrollHeight(), 300);
    EXPECT_FLOAT_EQ(list->GetClientHeight(), 150);
    // Scrolling clamps to the scrollable range and moves the content.
    list->SetScrollTop(list->GetScrollHeight());
    // The request was for 300, but the largest offset that still fills the view is 300 - 150 =
    // 150.
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 150);
    context->Update();
    // i0 ends up at -99, above the list. i9 ends up at 171 and so finishes at 201, exactly the
    // lower edge of the view, which shows that the clamped offset reveals the last row in full.
    EXPECT_NEAR(doc->GetElementById("i0")->GetAbsoluteOffset().y, 51 - 150, 0.01);
    EXPECT_NEAR(doc->GetElementById("i9")->GetAbsoluteOffset().y, 51 + 270 - 150, 0.01);
}

TEST_F(UiTest, HudLayoutWithViewportAndDpUnits) {
    Rml::ElementDocument* doc = Load("hud.rml");
    ASSERT_NE(doc, nullptr);
    // At 1280 x 720 the minimap is a quarter of the viewport each way, 320 x 180, and ends 20px
    // from the right and bottom: 940 + 320 = 1260, 520 + 180 = 700. The 8px marker is centred in
    // it: 940 + 160 - 4 = 1096 and 520 + 90 - 4 = 606.
    ExpectBoxes(doc, {
                         {"health", 20, 20, 200, 16},
                         {"mana", 20, 44, 200, 16},
                         {"compass", 1196, 20, 64, 64},
                         {"minimap", 940, 520, 320, 180},
                         {"marker", 1096, 606, 8, 8},
                     });
    // The pixel ratio and the viewport size change together before one update, so the boxes below
    // must reflect both. The document stays loaded, which makes this a test of relayout and not of
    // a first layout.
    context->SetDensityIndependentPixelRatio(2);
    context->SetDimensions({1920, 1080});
    context->Update();
    // The two kinds of unit part here. The minimap follows the viewport, 1920 / 4 = 480 by 1080 /
    // 4 = 270, and keeps its 20px inset: 1920 - 20 - 480 = 1420. The marker follows the pixel
    // ratio and doubles from 8 to 16, so half of it, 8, is taken off the minimap's centre.
    ExpectBoxes(doc, {
                         {"minimap", 1420, 790, 480, 270},
                         {"marker", 1420 + 240 - 8, 790 + 135 - 8, 16, 16},
                     });
}

TEST_F(UiTest, RoundedPanelLayout) {
    Rml::ElementDocument* doc = Load("rounded.rml");
    ASSERT_NE(doc, nullptr);
    // The content is 400 high in a panel of 224, so it overflows, and its box is still expected at
    // full size. It starts 12px in from the panel's corner, and 300 + 2 x 12 gives the panel's
    // width of 324.
    ExpectBoxes(doc, {
                         {"panel", 100, 100, 324, 224},
                         {"content", 112, 112, 300, 400},
                         {"fade", 500, 100, 100, 100},
                     });
    // 420 is the content's 400 plus 20, less than the 24 that the two 12px insets would add. The
    // numbers fit a scroll height that counts padding of 10 on both sides and leaves out a border
    // of 2.
    EXPECT_FLOAT_EQ(doc->GetElementById("panel")->GetScrollHeight(), 420);
}

// Smaller cases of the layout rules, each a document and the boxes it must produce.
struct LayoutCase {
    // Becomes the last part of the test's name through the lambda at the end of each table.
    // GoogleTest accepts just letters, digits and underscores there, and the names within one
    // table must differ.
    const char* name;
    // Markup placed between the body tags. Attributes use single quotes so that the C++ literals
    // need no escapes.
    const char* body;
    // Rules placed after the shared body rule in the same style element. A later body rule of the
    // same weight wins, which is how a case replaces the font size or sets the width back to auto.
    const char* style;
    // The list may leave elements out: inline_blocks_wrap checks a and c and says nothing of b.
    // Widths and heights are those of the border box, so a 100px input with 2px padding is listed
    // as 104.
    std::vector<BoxCase> boxes;
};

// TEST_P needs a fixture that also carries the parameter. Deriving from both bases gives the cases
// the same context and load helpers as the plain TEST_F tests, with a fresh fixture object for
// each case.
class LayoutRules : public UiTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutRules, Boxes) {
    const LayoutCase& c = GetParam();
    // The shared rule makes results easy to work out: blocks fill 1000px, and with a line height
    // of 10 a text block's height is ten times its number of lines, so three preserved lines give
    // 30. Changing this rule shifts the expected numbers in both tables.
    const std::string rml = std::string("<rml><head><style>body { width: 1000px; font-family: DejaVu Sans; font-size: 10px; line-height: 10px; } ") +
                            c.style + "</style></head><body>" + c.body + "</body></rml>";
    Rml::ElementDocument* doc = LoadText(rml);
    ASSERT_NE(doc, nullptr);
    // Margin cases use the collapsing sum: the largest positive margin plus the most negative one.
    // With 50px of content above and margins of 20, -30 and 25 meeting, the next box starts at 50
    // + 25 - 30 = 45. Margins kept apart by padding add up separately: 10 + 1 + 30 puts the child
    // at 41.
    ExpectBoxes(doc, c.boxes);
}

// Worked examples for the less obvious numbers. Table: 300 less two 10px gaps and the 50px column
// leaves 230, so the equal columns get 115. Grow: 300 - 60 = 240 is split 1:2 into 80 and 160.
// Shrink: 100 too much, shared 1:3 between equal widths, takes 25 and 75 and leaves 175 and 125.
// Space-around: 200 free over two items puts 50 on both sides of an item, so they start at 50 and
// 200. Percent margins use the parent's width: 10% of 500 is 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutRules,
    ::testing::Values(
        // Columns: a declared 50px one and two sharing the free room by what their cells need; a
        // spanning cell; a row group; the tallest cell sets the row's height and the others stretch.
        LayoutCase{"table_columns_rows_and_spans",
                   "<table id='t'><col style='width: 50px'/><tr><td id='a'><div class='b' style='width: 20px'/></td>"
                   "<td id='b' colspan='2'><div class='b' style='width: 100px'/></td></tr>"
                   "<tbody id='g'><tr><td id='c' style='height: 30px'><div class='b' style='width: 10px'/></td>"
                   "<td id='d'><div class='b' style='width: 50px'/></td><td id='e'><div class='b' style='width: 50px'/></td></tr>"
                   "</tbody></table>",
                   "table { width: 300px; column-gap: 10px; row-gap: 4px; } td { padding: 2px; } .b { display: block; height: 10px; }",
                   {{"t", 0, 0, 300, 52}, {"a", 0, 0, 50, 14}, {"b", 60, 0, 240, 14}, {"g", 0, 18, 300, 34},
                    {"c", 0, 18, 50, 34}, {"d", 60, 18, 115, 34}, {"e", 185, 18, 115, 34}}},
        LayoutCase{"block_stack_margins_collapse",
                   "<div id='a'/><div id='b'/>",
                   "#a { height: 10px; margin-bottom: 20px; } #b { height: 10px; margin-top: 5px; }",
                   {{"a", 0, 0, 1000, 10}, {"b", 0, 30, 1000, 10}}},
        LayoutCase{"text_input_is_one_line_high_even_when_empty",
                   "<input id='e' type='text'/><input id='f' type='text' value='x'/><input id='c' type='checkbox'/>",
                   "input { position: absolute; left: 0; width: 100px; } #f { top: 50px; } #c { top: 100px; }",
                   {{"e", 0, 0, 100, 10}, {"f", 0, 50, 100, 10}, {"c", 0, 100, 100, 0}}},
        LayoutCase{"empty_text_input_in_a_line_is_one_line_high",
                   "<form id='p'><input id='e' type='text'/></form>",
                   "input { width: 100px; padding: 2px; }",
                   {{"e", 0, 0, 104, 14}}},
        LayoutCase{"border_box_sizing",
                   "<div id='a'/>",
                   "#a { box-sizing: border-box; width: 100px; height: 50px; padding: 10px; border: 5px #fff; }",
                   {{"a", 0, 0, 100, 50}}},
        LayoutCase{"min_max_width",
                   "<div id='a'/><div id='b'/>",
                   "#a { width: 10px; min-width: 40px; height: 1px; } #b { max-width: 300px; height: 1px; }",
                   {{"a", 0, 0, 40, 1}, {"b", 0, 1, 300, 1}}},
        LayoutCase{"percent_width_and_em",
                   "<div id='a'><div id='b'/></div>",
                   "#a { width: 50%; font-size: 20px; } #b { width: 2em; height: 1.5em; margin-left: 10%; }",
                   {{"a", 0, 0, 500, 30}, {"b", 50, 0, 40, 30}}},
        LayoutCase{"rem_from_document",
                   "<div id='a'><div id='b'/></div>",
                   "body { font-size: 8px; } #a { font-size: 30px; } #b { width: 10rem; height: 1rem; }",
                   {{"b", 0, 0, 80, 8}}},
        LayoutCase{"relative_offset",
                   "<div id='a'/><div id='b'/>",
                   "#a { position: relative; left: 10px; top: 5px; height: 10px; } #b { height: 10px; }",
                   {{"a", 10, 5, 1000, 10}, {"b", 0, 10, 1000, 10}}},
        LayoutCase{"absolute_in_positioned_parent",
                   "<div id='p'><div id='c'/></div>",
                   "#p { position: relative; margin: 20px; width: 200px; height: 100px; padding: 5px; } "
                   "#c { position: absolute; right: 10px; bottom: 10px; width: 30px; height: 20px; }",
                   {{"p", 20, 20, 210, 110}, {"c", 20 + 210 - 10 - 30, 20 + 110 - 10 - 20, 30, 20}}},
        LayoutCase{"absolute_stretched_by_offsets",
                   "<div id='p'><div id='c'/></div>",
                   "#p { position: relative; width: 200px; height: 100px; } "
                   "#c { position: absolute; left: 10px; right: 20px; top: 0; bottom: 0; }",
                   {{"c", 10, 0, 170, 100}}},
        // The document is placed by its own offsets, stretched between them (viewport 1280 x 720).
        LayoutCase{"document_stretched_by_offsets",
                   "<div id='a'/>",
                   "body { width: auto; left: 10px; right: 20px; top: 5px; bottom: 15px; } #a { height: 100%; }",
                   {{"a", 10, 5, 1250, 700}}},
        LayoutCase{"fixed_uses_viewport",
                   "<div id='p'><div id='c'/></div>",
                   "#p { position: relative; left: 50px; width: 200px; height: 100px; } "
                   "#c { position: fixed; right: 0; top: 0; width: 10px; height: 10px; }",
                   {{"c", 1270, 0, 10, 10}}},
        LayoutCase{"display_none_takes_no_space",
                   "<div id='a'/><div id='b'/><div id='c'/>",
                   "div { height: 10px; } #b { display: none; }",
                   {{"a", 0, 0, 1000, 10}, {"c", 0, 10, 1000, 10}}},
        LayoutCase{"inline_blocks_wrap",
                   "<div id='p'><div id='a' class='ib'/> <div id='b' class='ib'/> <div id='c' class='ib'/></div>",
                   "#p { width: 250px; } .ib { display: inline-block; width: 100px; height: 20px; }",
                   {{"a", 0, 0, 100, 20}, {"c", 0, 21.5f, 100, 20}}},
        LayoutCase{"flex_row_grow_shrink_basis",
                   "<div id='f'><div id='a'/><div id='b'/><div id='c'/></div>",
                   "#f { display: flex; width: 300px; height: 40px; } #a { flex: 1; } #b { flex: 2; } #c { width: 60px; }",
                   {{"a", 0, 0, 80, 40}, {"b", 80, 0, 160, 40}, {"c", 240, 0, 60, 40}}},
        LayoutCase{"flex_shrink",
                   "<div id='f'><div id='a'/><div id='b'/></div>",
                   "#f { display: flex; width: 300px; } #a { width: 200px; height: 10px; } #b { width: 200px; height: 20px; flex-shrink: 3; }",
                   {{"f", 0, 0, 300, 20}, {"a", 0, 0, 175, 10}, {"b", 175, 0, 125, 20}}},
        LayoutCase{"flex_justify_and_align",
                   "<div id='f'><div id='a'/><div id='b'/></div>",
                   "#f { display: flex; width: 300px; height: 50px; justify-content: space-around; align-items: flex-end; } "
                   "#a { width: 50px; height: 10px; } #b { width: 50px; height: 20px; align-self: center; }",
                   {{"a", 50, 40, 50, 10}, {"b", 200, 15, 50, 20}}},
        LayoutCase{"flex_column_with_gap",
                   "<div id='f'><div id='a'/><div id='b'/></div>",
                   "#f { display: flex; flex-direction: column; width: 100px; row-gap: 5px; } #a { height: 10px; } #b { height: 15px; }",
                   {{"f", 0, 0, 100, 30}, {"a", 0, 0, 100, 10}, {"b", 0, 15, 100, 15}}},
        LayoutCase{"flex_wrap",
                   "<div id='f'><div id='a'/><div id='b'/><div id='c'/></div>",
                   "#f { display: flex; flex-wrap: wrap; width: 250px; column-gap: 10px; row-gap: 4px; } div div { width: 100px; height: 20px; }",
                   {{"a", 0, 0, 100, 20}, {"b", 110, 0, 100, 20}, {"c", 0, 24, 100, 20}, {"f", 0, 0, 250, 44}}},
        LayoutCase{"flex_row_reverse",
                   "<div id='f'><div id='a'/><div id='b'/></div>",
                   "#f { display: flex; flex-direction: row-reverse; width: 300px; } #a { width: 50px; height: 5px; } #b { width: 70px; height: 5px; }",
                   {{"a", 250, 0, 50, 5}, {"b", 180, 0, 70, 5}}},
        LayoutCase{"text_wraps_into_lines",
                   "<div id='p'>aaa bbb ccc ddd eee fff ggg hhh</div>",
                   "#p { width: 50px; }",
                   {{"p", 0, 0, 50, 40}}},
        LayoutCase{"justify_fills_all_but_the_last_line",
                   "<div id='p'><div id='a' class='ib'/> <div id='b' class='ib'/> <div id='c' class='ib'/></div>",
                   "#p { width: 250px; text-align: justify; } .ib { display: inline-block; width: 100px; height: 20px; }",
                   {{"a", 0, 0, 100, 20}, {"b", 150, 0, 100, 20}, {"c", 0, 21.5f, 100, 20}}},
        LayoutCase{"nowrap_keeps_one_line",
                   "<div id='p'>aaa bbb ccc ddd eee fff ggg hhh</div>",
                   "#p { width: 60px; white-space: nowrap; }",
                   {{"p", 0, 0, 60, 10}}},
        LayoutCase{"pre_keeps_newlines",
                   "<div id='p'>one\ntwo\nthree</div>",
                   "#p { white-space: pre; }",
                   {{"p", 0, 0, 1000, 30}}},
        LayoutCase{"br_breaks_line",
                   "<div id='p'>one<br/>two</div>",
                   "",
                   {{"p", 0, 0, 1000, 20}}},
        LayoutCase{"auto_margins_centre",
                   "<div id='a'/>",
                   "#a { width: 200px; height: 10px; margin: 0 auto; }",
                   {{"a", 400, 0, 200, 10}}},
        LayoutCase{"absolute_shrinks_to_content",
                   "<div id='a'><div id='b'/></div>",
                   "#a { position: absolute; left: 0; top: 0; padding: 3px; } #b { width: 77px; height: 5px; }",
                   {{"a", 0, 0, 83, 11}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Vertical margins of a block and its first or last child, and through empty blocks.
INSTANTIATE_TEST_SUITE_P(
    MarginCollapsing, LayoutRules,
    ::testing::Values(
        LayoutCase{"parent_and_first_child",
                   "<div id='p'><div id='c'/></div><div id='n'/>",
                   "#p { margin-top: 10px; } #c { margin-top: 30px; height: 20px; } #n { height: 5px; }",
                   {{"p", 0, 30, 1000, 20}, {"c", 0, 30, 1000, 20}, {"n", 0, 50, 1000, 5}}},
        LayoutCase{"parent_and_last_child",
                   "<div id='p'><div id='c'/></div><div id='n'/>",
                   "#p { margin-bottom: 5px; } #c { height: 20px; margin-bottom: 25px; } #n { height: 5px; margin-top: 10px; }",
                   {{"p", 0, 0, 1000, 20}, {"n", 0, 45, 1000, 5}}},
        LayoutCase{"through_an_empty_block",
                   "<div id='a'/><div id='e'/><div id='b'/>"
                   "<div id='p'><div id='e2'/><div id='c'/></div>",
                   "#a { height: 10px; margin-bottom: 10px; } #e { margin: 20px 0 15px; } #b { height: 10px; margin-top: 5px; } "
                   "#p { margin-top: 5px; } #e2 { margin: 12px 0 3px; } #c { margin-top: 8px; height: 10px; }",
                   {{"e", 0, 30, 1000, 0}, {"b", 0, 30, 1000, 10}, {"p", 0, 52, 1000, 10}, {"c", 0, 52, 1000, 10}}},
        LayoutCase{"negative_margins_add_to_the_largest",
                   "<div id='a'/><div id='p'><div id='c'/></div>",
                   "#a { height: 50px; margin-bottom: 20px; } #p { margin-top: -30px; } #c { margin-top: 25px; height: 10px; }",
                   {{"p", 0, 45, 1000, 10}, {"c", 0, 45, 1000, 10}}},
        LayoutCase{"padding_border_or_height_keep_margins_inside",
                   "<div id='p'><div id='c'/></div><div id='q'><div id='d'/></div><div id='n'/>",
                   "#p { margin-top: 10px; padding-top: 1px; } #c { margin: 30px 0; height: 20px; } "
                   "#q { height: 40px; } #d { height: 10px; margin-bottom: 50px; } #n { height: 5px; }",
                   {{"p", 0, 10, 1000, 51}, {"c", 0, 41, 1000, 20}, {"q", 0, 91, 1000, 40}, {"n", 0, 131, 1000, 5}}},
        LayoutCase{"new_formatting_contexts_keep_margins_inside",
                   "<div id='p'><div id='c'/></div><div id='f'><div id='q'><div id='d'/></div></div>",
                   "#p { margin-top: 10px; overflow: hidden; } #c { margin: 30px 0; height: 20px; } "
                   "#f { display: flex; } #q { width: 100px; } #d { margin-top: 10px; height: 10px; }",
                   {{"p", 0, 10, 1000, 80}, {"c", 0, 40, 1000, 20}, {"q", 0, 90, 100, 20}, {"d", 0, 100, 100, 10}}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Three containing blocks are in play. #abs uses #s, which is positioned and scrolls. #fixed uses
// the viewport although it is nested in #tall. #away sits inside the scrolling #s2, but that one
// is not positioned, so #outer takes the role.
TEST_F(UiTest, OutOfFlowBoxesFollowTheirContainingBlockWhenScrolling) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#s { position: relative; width: 100px; height: 100px; overflow: auto; }"
        "#tall { height: 500px; }"
        "#inner { position: relative; }"
        "#abs { position: absolute; left: 5px; top: 7px; width: 10px; height: 10px; }"
        "#fixed { position: fixed; right: 0; bottom: 0; width: 10px; height: 10px; }"
        "#away { position: absolute; left: 300px; top: 300px; width: 10px; height: 10px; }"
        "</style></head><body>"
        "<div id='s'><div id='tall'><div id='fixed'/></div><div id='abs'/></div>"
        "<div id='outer' style='position: relative; left: 200px;'><div id='s2' style='overflow: auto; height: 50px;'>"
        "<div style='height: 300px;'/><div id='away'/></div></div>"
        "</body></rml>");
    ASSERT_NE(doc, nullptr);
    // #fixed is flush with the viewport's corner: 1280 - 10 and 720 - 10. #outer follows the 100px
    // high #s and is moved right by 200, so #away is at 200 + 300 and 100 + 300.
    ExpectBoxes(doc, {{"abs", 5, 7, 10, 10}, {"fixed", 1270, 710, 10, 10}, {"away", 500, 100 + 300, 10, 10}});
    // Both offsets lie within range, 500 - 100 = 400 for #s and at least 300 - 50 = 250 for #s2,
    // so neither is clamped and the shift of #abs is exactly 50.
    doc->GetElementById("s")->SetScrollTop(50);
    doc->GetElementById("s2")->SetScrollTop(100);
    context->Update();
    // #abs scrolls with its scrolling containing block; #fixed stays; #away's containing block is
    // #outer, which is not scrolled, so it stays too.
    ExpectBoxes(doc, {{"abs", 5, 7 - 50, 10, 10}, {"fixed", 1270, 710, 10, 10}, {"away", 500, 100 + 300, 10, 10}});
    // Moving an out-of-flow element to another parent places it against the new containing block.
    Rml::ElementPtr abs = doc->GetElementById("s")->RemoveChild(doc->GetElementById("abs"));
    // RemoveChild handed over ownership of the element, and the move passes it on to #outer; the
    // raw lookups by id stay valid because the element itself lives on.
    doc->GetElementById("outer")->AppendChild(std::move(abs));
    context->Update();
    // The offsets of 5 and 7 now count from #outer at (200, 100). The 50px scroll of #s must no
    // longer be taken off, and the 100px scroll of #s2 does not apply, since #abs is its sibling
    // and not its content.
    ExpectBoxes(doc, {{"abs", 205, 100 + 7, 10, 10}});
}

// Documents written elsewhere that laid out wrongly: a chat that grows up to a max-height and
// then scrolls its log, auto margins of flex items, and baseline alignment.
TEST_F(UiTest, FlexMaxHeightAutoMarginsAndBaseline) {
    // The markup is built in three pieces so that the log's lines can come from a loop. The rows
    // below the chat are positioned absolutely at 200, 300 and 500, which keeps their expected
    // places independent of the chat's height.
    std::string rml =
        "<rml><head><style>"
        "body { width: 100%; height: 100%; font-family: DejaVu Sans; }"
        "#chat { display: flex; flex-direction: column; width: 200px; max-height: 100px; }"
        "#log { flex: 1 1 auto; overflow-y: auto; } .l { display: block; height: 20px; }"
        "#line { height: 20px; flex: 0 0 20px; }"
        "#row { display: flex; position: absolute; top: 200px; left: 0; width: 300px; height: 50px; }"
        "#a { width: 40px; height: 20px; } #push { width: 40px; height: 20px; margin-left: auto; }"
        "#centre { display: flex; position: absolute; top: 300px; left: 0; width: 100px; height: 100px; }"
        "#c { width: 20px; height: 20px; margin: auto; }"
        "#base { display: flex; align-items: baseline; position: absolute; top: 500px; left: 0; width: 300px; }"
        "#small { font-size: 10px; } #big { font-size: 30px; padding-top: 7px; }"
        "</style></head><body>"
        "<div id='chat'><div id='log'>";
    // Ten lines of 20px give the log 200px of content. With the 20px #line, which may not shrink,
    // the column wants 220 against a maximum of 100, so the log alone gives up 120 and ends at 80.
    for (int i = 0; i < 10; ++i) rml += "<div class='l'>line</div>";
    // In #row, the free room of 300 - 40 - 40 = 220 goes to the auto margin, so #push starts at 40
    // + 220 = 260. In #centre, 80 is free each way and is halved, giving 40 and 300 + 40.
    rml += "</div><div id='line'/></div>"
           "<div id='row'><div id='a'/><div id='push'/></div>"
           "<div id='centre'><div id='c'/></div>"
           "<div id='base'><div id='small'>x</div><div id='big'>X</div></div>"
           "</body></rml>";
    Rml::ElementDocument* doc = LoadText(rml);
    ASSERT_NE(doc, nullptr);
    ExpectBoxes(doc, {
        {"chat", 0, 0, 200, 100},
        {"log", 0, 0, 200, 80},      // shrunk to the clamped height, not its 200px content
        {"line", 0, 80, 200, 20},
        {"a", 0, 200, 40, 20},
        {"push", 260, 200, 40, 20},  // margin-left: auto pushes it to the end
        {"c", 40, 340, 20, 20},      // margin: auto centres both ways
    });
    // Shrinking the box must not shrink what can be scrolled: the log still reports its ten lines,
    // 10 x 20.
    EXPECT_FLOAT_EQ(doc->GetElementById("log")->GetScrollHeight(), 200.f);
    // The first lines' baselines line up: the small text sits lower than the big box's top.
    Rml::Element* small = doc->GetElementById("small");
    Rml::Element* big = doc->GetElementById("big");
    // A baseline on the page is the element's top plus the baseline stored with its first text
    // fragment. This reads internal layout state, because no box shows the baseline; at(0) throws
    // if the text produced no fragment.
    const float small_base = small->GetAbsoluteOffset().y + small->GetChild(0)->State().text_fragments.at(0).baseline;
    // The 7 is #big's padding-top, which lies between the box's top edge and its text.
    const float big_base = big->GetAbsoluteOffset().y + 7 + big->GetChild(0)->State().text_fragments.at(0).baseline;
    EXPECT_NEAR(small_base, big_base, 1.0f);
    // Equal baselines alone do not show that an item moved. The small text must start lower,
    // because the big box has the padding and the taller font above its baseline.
    EXPECT_GT(small->GetAbsoluteOffset().y, big->GetAbsoluteOffset().y);
}

// Inline details: an inline element's box ends at its text, not at the space after it; pre-wrap
// draws its preserved spaces and line breaks where it laid them out; <input></input> is one
// element.
TEST_F(UiTest, InlineBoxesAndPreservedSpaces) {
    // Ends with an open body tag, so both documents in this test append their own content and the
    // closing tags.
    const std::string style = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 20px; line-height: 30px; }"
                              "#w { display: block; width: 400px; white-space: pre-wrap; }</style></head><body>";
    Rml::ElementDocument* doc = LoadText(style + "<div><span id='s'>name</span> text <b id='b'>bold</b></div>"
                                         "<input type='text' id='i'></input><div id='after'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* s = doc->GetElementById("s");
    // The span must be as wide as its text node. The space after the closing tag belongs to the
    // following text; counted into the span, it would make the box wider than the name.
    EXPECT_NEAR(s->GetBoxSize().x, s->GetFirstChild()->GetBoxSize().x, 0.01);
    Rml::Element* b = doc->GetElementById("b");
    EXPECT_NEAR(b->GetBoxSize().x, b->GetFirstChild()->GetBoxSize().x, 0.01);
    // The gap between the span and the bold text holds the text and its two spaces.
    EXPECT_GT(b->GetAbsoluteOffset().x - (s->GetAbsoluteOffset().x + s->GetBoxSize().x), 40);
    // Had the explicit closing tag not ended the input, the next div would have become its child
    // or the parser would have complained, so the parent and the log are both checked.
    EXPECT_EQ(doc->GetElementById("after")->GetParentNode(), doc);
    EXPECT_FALSE(system.Logged("Unexpected closing tag"));
    // The next part reads every textured draw call of the context, so this document must not draw
    // its own text.
    doc->Hide();

    // Glyph quads of the pre-wrap text by line (vertices are relative to the text node, whose
    // top is the first line's): "ab", then "c" after three spaces and "d" three spaces after it.
    ASSERT_NE(LoadText(style + "<div id='w'>ab\n   c   d</div></body></rml>", "/mem/w.rml"), nullptr);
    // Drops the calls recorded so far, so that the loop below sees those of the one Render that
    // follows.
    render.Clear();
    context->Render();
    std::map<int, std::vector<float>> lines;  // line -> left edges of glyph quads
    for (const auto& op : render.ops) {
        // Glyphs are drawn from a texture, so untextured geometry holds no text and is skipped.
        if (op.name != "RenderGeometry" || op.detail != "textured") continue;
        const auto& v = render.geometry[op.handle];
        for (size_t k = 0; k + 3 < v.size(); k += 4) lines[int(v[k].position.y / 30)].push_back(v[k].position.x);
    }
    // Spaces draw nothing, so two lines with two glyphs each are left. These are assertions that
    // stop the test because the checks below index into the second line.
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].size(), 2u);
    ASSERT_EQ(lines[1].size(), 2u);
    // The checks need left to right order, which the order of drawing need not give.
    std::sort(lines[1].begin(), lines[1].end());
    const float space = 6.36f;  // DejaVu Sans at 20px
    // Three spaces come to about 19.1. The tolerance of 3 leaves room for the gap between a
    // glyph's origin and its ink, yet is less than half a space, so a lost space shows.
    EXPECT_NEAR(lines[1][0], 3 * space, 3);
    EXPECT_NEAR(lines[1][1] - lines[1][0], 12.3f + 3 * space, 3);  // "c" is 12.3px wide
}

// Floats sit at the edges in order, lines of the same flow make room for them, a float that does
// not fit beside the others moves below them, clear starts below them, and the flow holds them.
TEST_F(UiTest, FloatsAndClear) {
    // The two left floats take 60px and the right one 40 at the far edge, 200 - 40 = 160. #f3 is
    // 150 wide: beside the left floats there is room for 140 at most, so it drops to their end at
    // 20. It ends at 40, where the cleared block starts.
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 10px; line-height: 10px; }"
        "#box { display: block; width: 200px; } .f { float: left; width: 30px; height: 20px; }"
        ".r { float: right; width: 40px; height: 10px; } #c { display: block; clear: both; height: 5px; }</style></head><body>"
        "<div id='box'><div class='f' id='f1'/><div class='f' id='f2'/><span class='r' id='r1'/><span id='t'>text</span>"
        "<div class='f' id='f3' style='width: 150px'/><div id='c'/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    const struct { const char* id; float x, y; } cases[] = {
        {"f1", 0, 0}, {"f2", 30, 0}, {"r1", 160, 0}, {"f3", 0, 20}, {"c", 0, 40}};
    for (const auto& c : cases) {
        const Rml::Vector2f p = doc->GetElementById(c.id)->GetAbsoluteOffset();
        EXPECT_NEAR(p.x, c.x, 0.01) << c.id;
        EXPECT_NEAR(p.y, c.y, 0.01) << c.id;
    }
    EXPECT_NEAR(doc->GetElementById("r1")->GetBoxSize().x, 40, 0.01);  // a floated span is a block
    // The text begins after both left floats, 30 + 30, although its span comes later in the source
    // than the right float.
    EXPECT_NEAR(doc->GetElementById("t")->GetAbsoluteOffset().x, 60, 0.01);
    // The box reaches to the end of the cleared block, 40 + 5.
    EXPECT_NEAR(doc->GetElementById("box")->GetBoxSize().y, 45, 0.01);
}

// Many floats written mid-line through a paragraph of several lines: each sits at the top of the
// line it is written on (the word before it is there) or the next, and the lines make room for
// all of them.
TEST_F(UiTest, FloatsWrittenThroughAParagraphSitOnTheirLines) {
    std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 10px; line-height: 20px; }"
                      "#p { display: block; width: 300px; } .f { float: left; width: 12px; height: 8px; }"
                      ".r { float: right; width: 10px; height: 8px; }</style></head><body><div id='p'>";
    // Sixty groups of words, each with a numbered word and a float right behind it. The pairing by
    // number lets the loop below find a float's line through its word. Every fourth float, 3, 7,
    // 11 and so on, goes to the right edge.
    for (int i = 0; i < 60; ++i)
        rml += "some words <span id='w" + std::to_string(i) + "'>w" + std::to_string(i) + "</span> <div id='f" +
               std::to_string(i) + "' class='" + (i % 4 == 3 ? "r" : "f") + "'/>";
    Rml::ElementDocument* doc = LoadText(rml + "</div></body></rml>");
    ASSERT_NE(doc, nullptr);
    const float top = doc->GetElementById("p")->GetAbsoluteOffset().y;
    float last_y = 0;
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        Rml::Element* word = doc->GetElementById("w" + n);
        Rml::Element* f = doc->GetElementById("f" + n);
        const float line = std::floor((word->GetAbsoluteOffset().y - top) / 20.f + 0.01f) * 20.f;
        // On the word's line, or the next one when that line has no room left for it.
        const float dy = f->GetAbsoluteOffset().y - top - line;
        // Two results are allowed, the same line or one line of 20px further down; a float
        // anywhere between, or above its word, fails.
        EXPECT_TRUE(std::abs(dy) < 0.01f || std::abs(dy - 20) < 0.01f) << dy;
        // A float may not sit higher than one written before it, on either side. Equal tops are
        // fine, as several floats share a line.
        EXPECT_GE(f->GetAbsoluteOffset().y - top, last_y) << "floats keep their order";
        last_y = f->GetAbsoluteOffset().y - top;
        // The word is not under a float of its line.
        const float wx = word->GetAbsoluteOffset().x;
        for (int k = 0; k < 60; ++k) {
            Rml::Element* g = doc->GetElementById("f" + std::to_string(k));
            if (std::abs(g->GetAbsoluteOffset().y - f->GetAbsoluteOffset().y) > 0.01) continue;
            const float gx = g->GetAbsoluteOffset().x;
            // Tests a point 1px to the right of the word's start, so a word that begins right at a
            // float's edge, or a rounding error before it, does not count as covered.
            EXPECT_FALSE(wx + 1 > gx && wx + 1 < gx + g->GetBoxSize().x) << "w" << n << " under f" << k;
        }
    }
    // Without this, a layout with all floats on one line could pass the checks above. Tops are
    // multiples of 20, so more than 100 means the last float is on the seventh line or later.
    EXPECT_GT(last_y, 100) << "fixture: the floats spread over several lines";
}

// A scroll log laid out incrementally (lines appended or changed) has the scroll size and pinned
// scroll position of the same content laid out from scratch, whatever the lines' widths and margins.
TEST_F(UiTest, IncrementalScrollSizeMatchesAFullLayout) {
    // Stops inside the open log element, so the first document and the reference documents later
    // differ just in the lines put in.
    const std::string head =
        "<rml><head><style>#log { display: block; width: 200px; height: 100px; overflow-y: auto; padding: 4px; }"
        "#log div { display: block; height: 20px; width: 150px; }</style></head><body><div id='log'>";
    std::string lines;
    // 30 lines of 20px are 600 in a log 100 high, so it scrolls from the start. The ids let a
    // later step reach a line in the middle.
    for (int i = 0; i < 30; ++i) lines += "<div id='l" + std::to_string(i) + "'>line</div>";
    Rml::ElementDocument* doc = LoadText(head + lines + "</div></body></rml>", "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* log = doc->GetElementById("log");
    // Far beyond the end, so it is clamped to the last position. The steps rely on this: the log
    // must then stay at its end as content changes, with no further call to SetScrollTop.
    log->SetScrollTop(1e9f);
    context->Update();
    // Adds one line to the live log without touching the others, the case an incremental layout
    // handles. The new element is owned by the pointer until AppendChild takes it.
    auto append = [&](const std::string& style) {
        Rml::ElementPtr line = doc->CreateElement("div");
        line->SetInnerRML("new");
        // A plain line gets no style attribute and keeps the sheet's 150 x 20; an inline style
        // overrides those values for that line alone.
        if (!style.empty()) line->SetAttribute("style", style);
        log->AppendChild(std::move(line));
    };
    struct Step {
        const char* what;
        std::function<void()> apply;
    };
    // The steps build on each other, so their order matters. Narrowing picks the last child, which
    // must be the 320px line appended just before; it checks that the scroll width also goes down
    // again. The line with margin-top -15 meets the 30px bottom margin of the line before it, so
    // the gap becomes 15. The shifted line reaches 90 + 150 = 240, past the 200px content width.
    // The lambdas hold references to locals and run within this test.
    const std::vector<Step> steps = {
        {"appended lines", [&] { for (int i = 0; i < 5; ++i) append(""); }},
        {"a wider line", [&] { append("width: 320px;"); }},
        {"the widest line narrowed", [&] { log->GetChild(int(log->GetNumChildren()) - 1)->SetAttribute("style", "width: 100px;"); }},
        {"a line with a bottom margin", [&] { append("margin-bottom: 30px;"); }},
        {"a line pulled up by a negative margin", [&] { append("margin-top: -15px;"); }},
        {"a middle line grown", [&] { doc->GetElementById("l10")->SetAttribute("style", "height: 60px;"); }},
        {"a line shifted right", [&] { append("position: relative; left: 90px;"); }},
    };
    // Gives each reference document its own path.
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.apply();
        // One update per step, so a step is laid out on top of the previous result and an error
        // can be traced to the change that caused it.
        context->Update();
        // GetInnerRML writes out the current lines with their ids and inline styles, and loading
        // that text lays the same content out from nothing. That result serves as the expected
        // value, so no pixel numbers are needed here.
        Rml::ElementDocument* fresh = LoadText(head + log->GetInnerRML() + "</div></body></rml>", "/mem/b" + std::to_string(n++) + ".rml");
        ASSERT_NE(fresh, nullptr);
        // The ids are the same in both documents, so the lookup has to go through the fresh one.
        Rml::Element* ref = fresh->GetElementById("log");
        EXPECT_FLOAT_EQ(log->GetScrollWidth(), ref->GetScrollWidth());
        EXPECT_FLOAT_EQ(log->GetScrollHeight(), ref->GetScrollHeight());
        // Scrolled to its end before, so it stays at the end.
        EXPECT_FLOAT_EQ(log->GetScrollTop(), log->GetScrollHeight() - log->GetClientHeight());
        // Close takes the document out of view, but RmlUi destroys it in a later context update.
        // The update that follows clears it away before the next step runs.
        fresh->Close();
        context->Update();
    }
}
