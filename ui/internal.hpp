// Shared internals of the toolkit: style values, selectors, style sheets, element state.
#pragma once

#include <array>
#include <functional>
#include <set>

#include "ui/core.hpp"

namespace Rml {
namespace Detail {

// Bounds that keep hostile documents cheap.
constexpr int kMaxDepth = 128;                       // element nesting
constexpr size_t kMaxDocumentBytes = 16u << 20;      // RML text
constexpr size_t kMaxStyleSheetBytes = 4u << 20;     // RCSS text
constexpr int kMaxElementsPerDocument = 50000;      // elements and text nodes
constexpr int kMaxParsedNodes = 2 * kMaxElementsPerDocument;       // nodes read from one markup text
constexpr int kMaxParsedAttributes = 4 * kMaxElementsPerDocument;  // attributes read from one markup text
constexpr int kMaxSelectorParts = 32;
constexpr size_t kMaxAtlasPages = 64;               // glyph atlas pages of 512 x 512 (1 MiB each)
constexpr float kMaxNumber = 1e9f;                  // magnitude of any number read from style or markup
constexpr size_t kMaxRules = 8000;                   // rules of a document's combined sheets

enum class PropertyId : uint16_t {
    Display, Position, Top, Right, Bottom, Left,
    Width, Height, MinWidth, MinHeight, MaxWidth, MaxHeight, BoxSizing,
    MarginTop, MarginRight, MarginBottom, MarginLeft,
    PaddingTop, PaddingRight, PaddingBottom, PaddingLeft,
    BorderTopWidth, BorderRightWidth, BorderBottomWidth, BorderLeftWidth,
    BorderTopColor, BorderRightColor, BorderBottomColor, BorderLeftColor,
    BorderTopLeftRadius, BorderTopRightRadius, BorderBottomRightRadius, BorderBottomLeftRadius,
    OverflowX, OverflowY, ZIndex, Visibility, Opacity,
    Color, BackgroundColor, FontFamily, FontSize, FontWeight, FontStyle, LineHeight,
    TextAlign, TextDecoration, TextTransform, WhiteSpace, VerticalAlign, LetterSpacing,
    FlexDirection, FlexWrap, JustifyContent, AlignItems, AlignSelf, AlignContent,
    FlexGrow, FlexShrink, FlexBasis, RowGap, ColumnGap,
    Transform, TransformOriginX, TransformOriginY, Filter, BackdropFilter, BoxShadow, Decorator,
    Cursor, PointerEvents, ImageColor,
    Count
};
constexpr size_t kPropertyCount = size_t(PropertyId::Count);

// Keyword enums follow the keyword lists of the property table in order.
enum class Display : uint8_t { None, Block, Inline, InlineBlock, Flex, InlineFlex };
enum class Position : uint8_t { Static, Relative, Absolute, Fixed };
enum class BoxSizing : uint8_t { ContentBox, BorderBox };
enum class Overflow : uint8_t { Visible, Hidden, Auto, Scroll };
enum class Visibility : uint8_t { Visible, Hidden };
enum class FontStyle : uint8_t { Normal, Italic };
enum class TextAlign : uint8_t { Left, Right, Center, Justify };
enum class TextDecoration : uint8_t { None, Underline, Overline, LineThrough };
enum class TextTransform : uint8_t { None, Capitalize, Uppercase, Lowercase };
enum class WhiteSpace : uint8_t { Normal, Pre, Nowrap, PreWrap, PreLine };
enum class VerticalAlign : uint8_t { Baseline, Middle, Top, Bottom, TextTop, TextBottom, Sub, Super };
enum class FlexDirection : uint8_t { Row, RowReverse, Column, ColumnReverse };
enum class FlexWrap : uint8_t { Nowrap, Wrap, WrapReverse };
enum class Justify : uint8_t { FlexStart, FlexEnd, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Align : uint8_t { Auto, FlexStart, FlexEnd, Center, Baseline, Stretch, SpaceBetween, SpaceAround, SpaceEvenly };
enum class PointerEvents : uint8_t { Auto, None };

struct TransformOp {
    enum Kind : uint8_t { Translate, TranslateX, TranslateY, Scale, ScaleX, ScaleY, Rotate, Skew, SkewX, SkewY, Matrix };
    Kind kind;
    NumericValue v[6];
    int count = 0;
};

struct FilterOp {
    String name;           // opacity, blur, drop-shadow, brightness, ...
    NumericValue value;    // number, percent, angle or length
    NumericValue offset_x, offset_y, blur;  // drop-shadow
    Colourb colour;
};

struct ShadowOp {
    Colourb colour{0, 0, 0, 255};
    NumericValue x, y, blur, spread;
    bool inset = false;
};

struct GradientStop {
    Colourb colour;
    bool has_position = false;
    NumericValue position;
};

struct DecoratorOp {
    enum Kind : uint8_t { Image, LinearGradient, RadialGradient, ConicGradient };
    Kind kind = Image;
    bool repeating = false;
    String source;               // image: joined path
    String fit;                  // image: fill, contain, cover, scale-none
    float angle = 3.14159265f;   // linear: direction (radians, 0 = to top); conic: from-angle
    bool circle = false;         // radial
    NumericValue radius_x, radius_y;  // radial explicit size (UNKNOWN = farthest-corner)
    NumericValue pos_x{50, Unit::PERCENT}, pos_y{50, Unit::PERCENT};
    Vector<GradientStop> stops;
};

// A declared value, as parsed from RCSS.
struct Value {
    enum class Kind : uint8_t { None, Keyword, Length, Number, Colour, String, Transforms, Filters, Shadows, Decorators, Inherit, Initial };
    Kind kind = Kind::None;
    int keyword = 0;
    float number = 0;
    Unit unit = Unit::UNKNOWN;
    Colourb colour;
    String string;
    std::shared_ptr<const Vector<TransformOp>> transforms;
    std::shared_ptr<const Vector<FilterOp>> filters;
    std::shared_ptr<const Vector<ShadowOp>> shadows;
    std::shared_ptr<const Vector<DecoratorOp>> decorators;
};

struct Declaration {
    PropertyId id;
    bool important = false;
    Value value;
};
using DeclarationList = Vector<Declaration>;

// Parses "name: value" (shorthands expand); logs and returns false on error.
// base_path is the path that relative urls in the value are joined against.
bool ParseDeclaration(const String& name, const String& value, bool important, const String& base_path,
                      DeclarationList& out, bool log_errors = true);
// Parses a block of declarations (the text between braces, or a style attribute).
void ParseDeclarationBlock(const String& text, const String& base_path, DeclarationList& out, int line = 0,
                           const String& source = String());
const char* PropertyName(PropertyId id);
bool ParseColour(const String& text, Colourb& out);
bool PropertyInherited(PropertyId id);
String ValueToString(PropertyId id, const Value& v);

// Selectors.
struct AttributeSelector {
    String name;
    char op = 0;  // 0 exists, '=', '~', '|', '^', '$', '*'
    String value;
};
struct SimpleSelector;
struct PseudoSelector {
    enum Kind : uint8_t { Named, FirstChild, LastChild, OnlyChild, NthChild, NthLastChild, Empty, Not };
    Kind kind = Named;
    String name;
    int a = 0, b = 0;
    std::shared_ptr<SimpleSelector> negated;
};
struct SimpleSelector {
    String tag;  // empty or "*" = any
    String id;
    Vector<String> classes;
    Vector<AttributeSelector> attributes;
    Vector<PseudoSelector> pseudos;
};
struct Selector {
    Vector<SimpleSelector> parts;  // left to right
    Vector<char> combinators;      // between parts: ' ', '>', '+', '~'
    uint32_t specificity = 0;
};
bool ParseSelectorList(const String& text, Vector<Selector>& out);
bool MatchSelector(const Selector& selector, const Element* element);
bool MatchSimple(const SimpleSelector& s, const Element* element);

struct StyleRule {
    Selector selector;
    std::shared_ptr<const DeclarationList> declarations;
    int order = 0;
};

class StyleSheet {
public:
    void Parse(const String& text, const String& source_path);
    void Append(const StyleSheet& other);
    // Rules that may match the element, in (specificity, order) order.
    void CollectMatching(const Element* element, Vector<const StyleRule*>& out) const;
    // How many following siblings a change can restyle: 0 none, n for '+' chains, -1 all ('~').
    int SiblingReach() const { return sibling_reach_; }
    bool UsesStructural() const { return uses_structural_; }
    size_t RuleCount() const { return rules_.size(); }

private:
    void Index();
    Vector<StyleRule> rules_;
    std::unordered_map<String, Vector<int>> by_id_, by_class_, by_tag_;
    Vector<int> universal_;
    int sibling_reach_ = 0;
    bool uses_structural_ = false;
    int next_order_ = 0;
};

// Lengths after style computation: px or percent, or auto/none (unit UNKNOWN).
struct Len {
    float value = 0;
    Unit unit = Unit::UNKNOWN;
    bool IsAuto() const { return unit == Unit::UNKNOWN; }
    bool IsPercent() const { return unit == Unit::PERCENT; }
    float Resolve(float base, float if_auto = 0) const {
        // Percentages of percentages are bounded, or nesting could overflow to infinity.
        return unit == Unit::PX ? value : unit == Unit::PERCENT ? std::clamp(value * base / 100.f, -kMaxNumber, kMaxNumber) : if_auto;
    }
    bool operator==(const Len& o) const { return value == o.value && unit == o.unit; }
    bool operator!=(const Len& o) const { return !(*this == o); }
    static Len Px(float v) { return {v, Unit::PX}; }
    static Len Auto() { return {}; }
};

struct ComputedStyle {
    Display display = Display::Inline;
    Position position = Position::Static;
    Len top, right, bottom, left;
    Len width, height, min_width = Len::Px(0), min_height = Len::Px(0), max_width, max_height;
    BoxSizing box_sizing = BoxSizing::ContentBox;
    Len margin[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};
    Len padding[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};
    float border_width[4] = {0, 0, 0, 0};
    Colourb border_colour[4];
    Len radius[4] = {Len::Px(0), Len::Px(0), Len::Px(0), Len::Px(0)};  // tl, tr, br, bl
    Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
    bool z_auto = true;
    int z_index = 0;
    Visibility visibility = Visibility::Visible;
    float opacity = 1;
    Colourb color{255, 255, 255, 255};
    Colourb background_color{0, 0, 0, 0};
    String font_family;
    float font_size = 12;
    int font_weight = 400;
    FontStyle font_style = FontStyle::Normal;
    float line_height = 0;  // px
    bool line_height_normal = true;
    float line_height_factor = 0;  // >0 when given as a number, inherited as the factor
    TextAlign text_align = TextAlign::Left;
    TextDecoration text_decoration = TextDecoration::None;
    TextTransform text_transform = TextTransform::None;
    WhiteSpace white_space = WhiteSpace::Normal;
    VerticalAlign vertical_align = VerticalAlign::Baseline;
    float letter_spacing = 0;
    FlexDirection flex_direction = FlexDirection::Row;
    FlexWrap flex_wrap = FlexWrap::Nowrap;
    Justify justify_content = Justify::FlexStart;
    Align align_items = Align::Stretch, align_self = Align::Auto, align_content = Align::Stretch;
    float flex_grow = 0, flex_shrink = 1;
    Len flex_basis;
    Len row_gap = Len::Px(0), column_gap = Len::Px(0);
    std::shared_ptr<const Vector<TransformOp>> transforms;
    Len transform_origin_x{50, Unit::PERCENT}, transform_origin_y{50, Unit::PERCENT};
    std::shared_ptr<const Vector<FilterOp>> filters, backdrop_filters;
    std::shared_ptr<const Vector<ShadowOp>> box_shadows;
    std::shared_ptr<const Vector<DecoratorOp>> decorators;
    String cursor;
    PointerEvents pointer_events = PointerEvents::Auto;
    Colourb image_color{255, 255, 255, 255};

    bool LayoutEquals(const ComputedStyle& o) const;
};

struct BoxModel {
    float margin[4] = {0, 0, 0, 0};   // top, right, bottom, left
    float border[4] = {0, 0, 0, 0};
    float padding[4] = {0, 0, 0, 0};
    Vector2f content;
    float BorderWidth() const { return content.x + padding[1] + padding[3] + border[1] + border[3]; }
    float BorderHeight() const { return content.y + padding[0] + padding[2] + border[0] + border[2]; }
    float MarginWidth() const { return BorderWidth() + margin[1] + margin[3]; }
    float MarginHeight() const { return BorderHeight() + margin[0] + margin[2]; }
};

// One line piece of a text node, relative to the text node's origin.
struct TextFragment {
    String text;
    Vector2f position;  // top-left of the line box part this text sits in; baseline below
    float width = 0;
    float baseline = 0;  // from position.y
};

// A rectangle of an inline element on one line, relative to the element's origin.
struct InlineFragment {
    Vector2f position;  // border box top-left
    Vector2f size;
};

struct LayoutInput {
    float available_width = -1;   // width the margin box may take
    float cb_width = -1, cb_height = -1;  // containing block (-1 height: indefinite)
    float forced_width = -1, forced_height = -1;  // content box, set by flex and absolute placement
    bool shrink = false;          // shrink-to-fit width (inline-block, absolute, flex measuring)
    bool operator==(const LayoutInput& o) const {
        return available_width == o.available_width && cb_width == o.cb_width && cb_height == o.cb_height &&
               forced_width == o.forced_width && forced_height == o.forced_height && shrink == o.shrink;
    }
};

// A word of a text node with its measured width, prepared for line breaking.
struct TextRun {
    String text;          // the word without its trailing space
    float width = 0;
    float space = 0;      // width of the trailing space, 0 when none
    bool forced_break = false;  // a line break follows
    bool leading_space = false; // collapsible space before the word
};

class FontInstance;

struct ListenerEntry {
    String event;
    EventListener* listener;
    bool capture;
};

struct GeometryCache {
    struct Item {
        CompiledGeometryHandle geometry = 0;
        TextureHandle texture = 0;
        CompiledShaderHandle shader = 0;
        CompiledFilterHandle blur = 0;    // box shadows drawn through a blurred layer
        Vector2f region_pos, region_size; // extent of the blurred shadow
        bool is_text = false;
        bool inset = false;               // inset shadow: clipped to the padding box
    };
    Vector<Item> items;
    CompiledGeometryHandle clip = 0;  // padding-box shape for clip masks
    bool valid = false;
    uint64_t font_version = 0;
};

struct ElementState {
    Element* owner = nullptr;
    String tag;
    String id;
    bool is_text = false;
    bool is_document = false;
    String text;
    Element* parent = nullptr;
    ElementDocument* document = nullptr;
    Context* context = nullptr;
    Vector<ElementPtr> children;
    ElementAttributes attributes;
    Vector<String> classes;
    Vector<String> pseudo_classes;
    DeclarationList style_attribute;  // from the style attribute
    DeclarationList local_properties; // from SetProperty
    int depth = 0;

    // Style.
    ComputedStyle style;
    bool style_dirty = true;      // this element needs restyling
    bool subtree_style_dirty = true;  // some descendant does

    // Layout.
    BoxModel box;
    Vector2f offset;          // border-box origin relative to the parent's origin
    Vector2f relative_shift;  // position: relative
    Vector2f absolute;        // border-box origin in the context (scroll applied)
    Vector2f static_position; // where an absolutely positioned element would sit in flow
    Element* containing_block = nullptr;  // out-of-flow elements: null for the viewport
    bool positions_dirty = true;   // absolute positions of this element's children need recomputing
    Vector<Element*> out_of_flow;  // documents: their absolutely and fixed positioned elements
    bool out_of_flow_dirty = true; // documents: the list needs rebuilding
    Vector2f cb_offset;       // out-of-flow elements: border-box origin from the containing block's scrolled padding box
    Vector2f scroll;
    Vector2f scroll_size;     // scrollable overflow size of the padding box
    bool layout_dirty = true;       // own layout inputs changed
    bool child_layout_dirty = true; // a descendant's did
    bool has_layout = false;
    LayoutInput last_input;
    BoxModel last_box;
    float baseline = 0;        // from the border box top; for inline-blocks
    float intrinsic_min = -1, intrinsic_max = -1;
    Vector<TextFragment> text_fragments;
    Vector<TextRun> text_runs;
    const void* text_runs_key = nullptr;
    Vector<InlineFragment> inline_fragments;
    FontInstance* font = nullptr;

    // Render.
    GeometryCache geometry;
    bool geometry_dirty = true;

    Vector<ListenerEntry> listeners;
    std::shared_ptr<char> alive;  // made on first dispatch; expires with the element
    bool shown = false;   // documents
    String title, source_url;
    StyleSheet* style_sheet = nullptr;  // documents: the combined sheet (owned by the document data)
};

struct Access {
    static ElementState& S(const Element* e) { return *e->state_; }
    static void SetPhase(Event& ev, EventPhase p, Element* current) { ev.phase_ = p; ev.current_ = current; }
};
inline ElementState& S(const Element* e) { return Access::S(e); }

// Marking changes.
void MarkStyleDirty(Element* e, int sibling_reach);
void MarkLayoutDirty(Element* e);
void MarkGeometryDirty(Element* e);
void MarkPositionsDirty(Element* e);
void MarkSubtreeStyleDirty(Element* e);

// Style computation (style.cpp).
struct StyleContext {
    Vector2f viewport;
    float dp_ratio = 1;
    float root_font_size = 12;
};
// Restyles the dirty parts of the tree under root; returns the number of elements restyled.
int UpdateStyles(Element* root, const StyleContext& ctx);
const StyleSheet& DefaultStyleSheet();

// Layout (layout.cpp).
struct LayoutStats {
    int laid_out = 0;
    int cache_hits = 0;
};
void LayoutDocument(ElementDocument* doc, Vector2f viewport, LayoutStats& stats);
void UpdateAbsolutePositions(Element* root, Vector2f parent_absolute);

// Rendering (render.cpp).
void RenderDocument(ElementDocument* doc, RenderInterface* ri, Vector2i viewport);
void ReleaseElementGeometry(Element* e, RenderInterface* ri, bool recursive);

// RML parsing (xml.cpp).
struct XmlNode {
    String tag;  // empty for text
    String text;
    Vector<std::pair<String, String>> attributes;
    Vector<std::unique_ptr<XmlNode>> children;
    int line = 1;
};
// Parses markup into a tree of nodes; raw_text_tags keep their content unparsed (style, script).
std::unique_ptr<XmlNode> ParseXml(const String& text, const String& source, bool fragment);
String DecodeEntities(const String& text);
String EscapeText(const String& text);

// Builds elements from parsed nodes under parent (inner RML, document bodies).
void BuildElements(Element* parent, const XmlNode& node, ElementDocument* doc, int& budget);

// Text utilities.
bool NextCodepoint(const String& s, size_t& i, char32_t& cp);
void AppendUtf8(String& out, char32_t cp);
String ToLower(String s);
String Trim(const String& s);

// Global state (core.cpp).
SystemInterface* System();
FileInterface* Files();
RenderInterface* Renderer();
// Bounds the log lines written while it lives (the outermost one counts): a hostile document
// must not flood the log with one line per error. The rest are counted in one closing line.
class LogBudget {
public:
    explicit LogBudget(int lines);
    ~LogBudget();
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

private:
    bool outer_ = false;
};
constexpr int kMaxLogLinesPerLoad = 200;

// Reads a whole file; a file longer than max_bytes is not read and `too_large` is set.
bool LoadFileText(const String& path, String& out, size_t max_bytes = SIZE_MAX, bool* too_large = nullptr);
String JoinPath(const String& base, const String& path);
// Textures loaded by path, cached by the joined path.
TextureHandle GetImageTexture(const String& path, Vector2i& dimensions);
void ReleaseImageTextures();

}  // namespace Detail
}  // namespace Rml
