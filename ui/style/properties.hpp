// Style properties: their ids, keyword enums and declared values as parsed from RCSS.
#pragma once

#include "ui/types.hpp"

namespace Rml {
namespace Detail {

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
    FlexGrow, FlexShrink, FlexBasis, RowGap, ColumnGap, Order, TextOverflow, OverflowWrap, WordBreak, FontEffect,
    Transform, TransformOriginX, TransformOriginY, Filter, BackdropFilter, BoxShadow, Decorator,
    Cursor, PointerEvents, ImageColor, Transition, Animation, Float, Clear,
    Count
};
constexpr size_t kPropertyCount = size_t(PropertyId::Count);

// Keyword enums follow the keyword lists of the property table in order.
enum class Display : uint8_t {
    None, Block, Inline, InlineBlock, Flex, InlineFlex, Table, TableRow, TableRowGroup, TableCell, TableColumn, TableColumnGroup
};
enum class Position : uint8_t { Static, Relative, Absolute, Fixed };
enum class BoxSizing : uint8_t { ContentBox, BorderBox };
enum class Overflow : uint8_t { Visible, Hidden, Auto, Scroll };
enum class Visibility : uint8_t { Visible, Hidden };
enum class FontStyle : uint8_t { Normal, Italic };
enum class TextAlign : uint8_t { Left, Right, Center, Justify };
enum class TextDecoration : uint8_t { None, Underline, Overline, LineThrough };
enum class TextTransform : uint8_t { None, Capitalize, Uppercase, Lowercase };
enum class TextOverflow : uint8_t { Clip, Ellipsis };
enum class OverflowWrap : uint8_t { Normal, BreakWord, Anywhere };
enum class WordBreak : uint8_t { Normal, BreakAll, KeepAll, BreakWord };
enum class WhiteSpace : uint8_t { Normal, Pre, Nowrap, PreWrap, PreLine };
enum class VerticalAlign : uint8_t { Baseline, Middle, Top, Bottom, TextTop, TextBottom, Sub, Super };
enum class FlexDirection : uint8_t { Row, RowReverse, Column, ColumnReverse };
enum class FlexWrap : uint8_t { Nowrap, Wrap, WrapReverse };
enum class Justify : uint8_t { FlexStart, FlexEnd, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Align : uint8_t { Auto, FlexStart, FlexEnd, Center, Baseline, Stretch, SpaceBetween, SpaceAround, SpaceEvenly };
enum class PointerEvents : uint8_t { Auto, None };
enum class Float : uint8_t { None, Left, Right };
enum class ClearSide : uint8_t { None, Left, Right, Both };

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

// An image named by a decorator: a sprite or a file, flipped or turned.
struct DecoratorImage {
    String source;  // joined path
    String sprite;  // as written
    bool flip_x = false, flip_y = false;
    bool mirror = false;  // `auto`: the mirror image of the opposite piece of a tiled decorator
};

struct DecoratorOp {
    enum Kind : uint8_t { Image, LinearGradient, RadialGradient, ConicGradient, TiledHorizontal, TiledVertical, TiledBox, NinePatch, Named };
    enum class Area : uint8_t { Border, Padding, Content };
    Kind kind = Image;
    Area area = Area::Padding;
    bool flip_x = false, flip_y = false;  // image
    Vector<DecoratorImage> images;        // tiled: in reading order; ninepatch: outer, inner
    NumericValue edges[4];                // ninepatch: drawn edge sizes (UNKNOWN: natural)
    bool repeating = false;
    String source;               // image: joined path
    String sprite;               // image: the argument as written, a sprite's name when a sheet defines it; named: the @decorator name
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
                      DeclarationList& out, bool log_errors = true, const String& where = String());
// Parses a block of declarations (the text between braces, or a style attribute).
void ParseDeclarationBlock(const String& text, const String& base_path, DeclarationList& out, int line = 0,
                           const String& source = String());
const char* PropertyName(PropertyId id);
// Splits at top level (outside parentheses and quotes) on whitespace or on the given separator.
Vector<String> Split(const String& text, char sep);
bool ParseColour(const String& text, Colourb& out);
// A number with an optional unit ("12px", "1.5", "50%").
bool ParseNumeric(const String& token, NumericValue& out);
// A CSS colour name (lower case), or "transparent".
bool FindNamedColour(const String& name, Colourb& out);
bool PropertyInherited(PropertyId id);
String ValueToString(PropertyId id, const Value& v);

}  // namespace Detail
}  // namespace Rml
