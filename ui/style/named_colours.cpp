// The CSS named colours.
#include <algorithm>
#include <cstring>

#include "ui/style/properties.hpp"

namespace Rml {
namespace Detail {
namespace {

// Turns a CSS colour keyword into an RGBA value by binary search over a constant table. Each entry
// pairs a lowercase keyword with its colour, and the lookup first handles the one keyword kept
// outside the table, then searches the rest and confirms an exact match. The search depends on the
// table staying in strcmp order, so a new colour has to go in at its sorted place, not at the end.
// Nothing here changes after start-up, and the lookup keeps no state between calls.
struct NamedColour {
    // Points at a string literal, so it lives as long as the program and is never freed. It must
    // be non-null and null-terminated because the search passes it to strcmp.
    const char* name;
    // Channels run red, green, blue, alpha, from 0 to 255: orange is {255, 165, 0, 255}. Every
    // table entry is fully opaque.
    Colourb colour;
};

// Sorted by name.
const NamedColour kNamedColours[] = {
    {"aliceblue", {240, 248, 255, 255}}, {"antiquewhite", {250, 235, 215, 255}}, {"aqua", {0, 255, 255, 255}},
    {"aquamarine", {127, 255, 212, 255}}, {"azure", {240, 255, 255, 255}}, {"beige", {245, 245, 220, 255}},
    {"bisque", {255, 228, 196, 255}}, {"black", {0, 0, 0, 255}}, {"blanchedalmond", {255, 235, 205, 255}},
    {"blue", {0, 0, 255, 255}}, {"blueviolet", {138, 43, 226, 255}}, {"brown", {165, 42, 42, 255}},
    {"burlywood", {222, 184, 135, 255}}, {"cadetblue", {95, 158, 160, 255}}, {"chartreuse", {127, 255, 0, 255}},
    {"chocolate", {210, 105, 30, 255}}, {"coral", {255, 127, 80, 255}}, {"cornflowerblue", {100, 149, 237, 255}},
    {"cornsilk", {255, 248, 220, 255}}, {"crimson", {220, 20, 60, 255}}, {"cyan", {0, 255, 255, 255}},
    {"darkblue", {0, 0, 139, 255}}, {"darkcyan", {0, 139, 139, 255}}, {"darkgoldenrod", {184, 134, 11, 255}},
    {"darkgray", {169, 169, 169, 255}}, {"darkgreen", {0, 100, 0, 255}}, {"darkgrey", {169, 169, 169, 255}},
    {"darkkhaki", {189, 183, 107, 255}}, {"darkmagenta", {139, 0, 139, 255}}, {"darkolivegreen", {85, 107, 47, 255}},
    {"darkorange", {255, 140, 0, 255}}, {"darkorchid", {153, 50, 204, 255}}, {"darkred", {139, 0, 0, 255}},
    {"darksalmon", {233, 150, 122, 255}}, {"darkseagreen", {143, 188, 143, 255}}, {"darkslateblue", {72, 61, 139, 255}},
    {"darkslategray", {47, 79, 79, 255}}, {"darkslategrey", {47, 79, 79, 255}}, {"darkturquoise", {0, 206, 209, 255}},
    {"darkviolet", {148, 0, 211, 255}}, {"deeppink", {255, 20, 147, 255}}, {"deepskyblue", {0, 191, 255, 255}},
    {"dimgray", {105, 105, 105, 255}}, {"dimgrey", {105, 105, 105, 255}}, {"dodgerblue", {30, 144, 255, 255}},
    {"firebrick", {178, 34, 34, 255}}, {"floralwhite", {255, 250, 240, 255}}, {"forestgreen", {34, 139, 34, 255}},
    {"fuchsia", {255, 0, 255, 255}}, {"gainsboro", {220, 220, 220, 255}}, {"ghostwhite", {248, 248, 255, 255}},
    {"gold", {255, 215, 0, 255}}, {"goldenrod", {218, 165, 32, 255}}, {"gray", {128, 128, 128, 255}},
    {"green", {0, 128, 0, 255}}, {"greenyellow", {173, 255, 47, 255}}, {"grey", {128, 128, 128, 255}},
    {"honeydew", {240, 255, 240, 255}}, {"hotpink", {255, 105, 180, 255}}, {"indianred", {205, 92, 92, 255}},
    {"indigo", {75, 0, 130, 255}}, {"ivory", {255, 255, 240, 255}}, {"khaki", {240, 230, 140, 255}},
    {"lavender", {230, 230, 250, 255}}, {"lavenderblush", {255, 240, 245, 255}}, {"lawngreen", {124, 252, 0, 255}},
    {"lemonchiffon", {255, 250, 205, 255}}, {"lightblue", {173, 216, 230, 255}}, {"lightcoral", {240, 128, 128, 255}},
    {"lightcyan", {224, 255, 255, 255}}, {"lightgoldenrodyellow", {250, 250, 210, 255}}, {"lightgray", {211, 211, 211, 255}},
    {"lightgreen", {144, 238, 144, 255}}, {"lightgrey", {211, 211, 211, 255}}, {"lightpink", {255, 182, 193, 255}},
    {"lightsalmon", {255, 160, 122, 255}}, {"lightseagreen", {32, 178, 170, 255}}, {"lightskyblue", {135, 206, 250, 255}},
    {"lightslategray", {119, 136, 153, 255}}, {"lightslategrey", {119, 136, 153, 255}}, {"lightsteelblue", {176, 196, 222, 255}},
    {"lightyellow", {255, 255, 224, 255}}, {"lime", {0, 255, 0, 255}}, {"limegreen", {50, 205, 50, 255}},
    {"linen", {250, 240, 230, 255}}, {"magenta", {255, 0, 255, 255}}, {"maroon", {128, 0, 0, 255}},
    {"mediumaquamarine", {102, 205, 170, 255}}, {"mediumblue", {0, 0, 205, 255}}, {"mediumorchid", {186, 85, 211, 255}},
    {"mediumpurple", {147, 112, 219, 255}}, {"mediumseagreen", {60, 179, 113, 255}}, {"mediumslateblue", {123, 104, 238, 255}},
    {"mediumspringgreen", {0, 250, 154, 255}}, {"mediumturquoise", {72, 209, 204, 255}}, {"mediumvioletred", {199, 21, 133, 255}},
    {"midnightblue", {25, 25, 112, 255}}, {"mintcream", {245, 255, 250, 255}}, {"mistyrose", {255, 228, 225, 255}},
    {"moccasin", {255, 228, 181, 255}}, {"navajowhite", {255, 222, 173, 255}}, {"navy", {0, 0, 128, 255}},
    {"oldlace", {253, 245, 230, 255}}, {"olive", {128, 128, 0, 255}}, {"olivedrab", {107, 142, 35, 255}},
    {"orange", {255, 165, 0, 255}}, {"orangered", {255, 69, 0, 255}}, {"orchid", {218, 112, 214, 255}},
    {"palegoldenrod", {238, 232, 170, 255}}, {"palegreen", {152, 251, 152, 255}}, {"paleturquoise", {175, 238, 238, 255}},
    {"palevioletred", {219, 112, 147, 255}}, {"papayawhip", {255, 239, 213, 255}}, {"peachpuff", {255, 218, 185, 255}},
    {"peru", {205, 133, 63, 255}}, {"pink", {255, 192, 203, 255}}, {"plum", {221, 160, 221, 255}},
    {"powderblue", {176, 224, 230, 255}}, {"purple", {128, 0, 128, 255}}, {"rebeccapurple", {102, 51, 153, 255}},
    {"red", {255, 0, 0, 255}}, {"rosybrown", {188, 143, 143, 255}}, {"royalblue", {65, 105, 225, 255}},
    {"saddlebrown", {139, 69, 19, 255}}, {"salmon", {250, 128, 114, 255}}, {"sandybrown", {244, 164, 96, 255}},
    {"seagreen", {46, 139, 87, 255}}, {"seashell", {255, 245, 238, 255}}, {"sienna", {160, 82, 45, 255}},
    {"silver", {192, 192, 192, 255}}, {"skyblue", {135, 206, 235, 255}}, {"slateblue", {106, 90, 205, 255}},
    {"slategray", {112, 128, 144, 255}}, {"slategrey", {112, 128, 144, 255}}, {"snow", {255, 250, 250, 255}},
    {"springgreen", {0, 255, 127, 255}}, {"steelblue", {70, 130, 180, 255}}, {"tan", {210, 180, 140, 255}},
    {"teal", {0, 128, 128, 255}}, {"thistle", {216, 191, 216, 255}}, {"tomato", {255, 99, 71, 255}},
    {"turquoise", {64, 224, 208, 255}}, {"violet", {238, 130, 238, 255}}, {"wheat", {245, 222, 179, 255}},
    {"white", {255, 255, 255, 255}}, {"whitesmoke", {245, 245, 245, 255}}, {"yellow", {255, 255, 0, 255}},
    {"yellowgreen", {154, 205, 50, 255}},
};

}  // namespace

// Returns true and fills out on a match; otherwise returns false and leaves out as the caller had
// it. Matching is exact and case-sensitive, with no trimming: "Red" fails because its capital R
// sorts before every lowercase name, so the search stops at "aliceblue", which differs. An empty
// name ends the same way.
bool FindNamedColour(const String& name, Colourb& out) {
    // Answered ahead of the search because this keyword has no table entry; without this branch it
    // would be reported as unknown.
    if (name == "transparent") {
        // Alpha 0 sets this result apart from "black", which has the same red, green and blue but
        // alpha 255.
        out = {0, 0, 0, 0};
        return true;
    }
    // Kept in a variable since it serves both as the search limit and as the not-found marker
    // tested below.
    const auto* end = std::end(kNamedColours);
    // Finds the first entry whose name is not less than the one asked for, in about eight
    // comparisons. The comparator has to use the same byte order as the table; an entry out of
    // place could make valid names unfindable.
    const auto* it = std::lower_bound(std::begin(kNamedColours), end, name,
                                      [](const NamedColour& c, const String& n) { return std::strcmp(c.name, n.c_str()) < 0; });
    // lower_bound gives a position, not a match, so the name is compared again: "greyish" lands on
    // "honeydew" and is rejected. The end test must come first, as a name past "yellowgreen", such
    // as "zebra", yields end, which must not be dereferenced.
    if (it == end || name != it->name) return false;
    out = it->colour;
    return true;
}

}  // namespace Detail
}  // namespace Rml
