// A style sheet: rules indexed by id, class and tag.
#pragma once

#include "ui/style/animation.hpp"
#include "ui/text/utf8.hpp"
#include "ui/style/selectors.hpp"
#include "ui/style/properties.hpp"
#include "ui/text/font_face_hold.hpp"

#include <deque>
#include <unordered_set>

namespace Rml {
namespace Detail {

// An @media condition: any of its alternatives holds when all of that alternative's features do.
struct MediaQuery {
    struct Feature {
        enum Kind : uint8_t { MinWidth, MaxWidth, Width, MinHeight, MaxHeight, Height, Landscape, Portrait } kind;
        float px = 0;      // lengths in px, or in dp when `dp` is set
        bool dp = false;
    };
    Vector<Vector<Feature>> alternatives;
    bool Matches(Vector2f viewport, float dp_ratio) const;
};
// Parses the condition after "@media"; false for one this toolkit does not understand.
bool ParseMediaQuery(const String& text, MediaQuery& out);

// A named rectangle of an image, from an @spritesheet block.
struct Sprite {
    String source;      // joined image path
    Vector2f position;  // in image pixels
    Vector2f size;
    float resolution = 1;  // image pixels per layout pixel
    bool flip_x = false, flip_y = false;  // written with a negative width / height
    bool refused = false;  // an invalid entry: its name draws nothing (it is no image path)
};

struct StyleRule {
    Selector selector;
    std::shared_ptr<const DeclarationList> declarations;
    int order = 0;
    std::shared_ptr<const MediaQuery> media;  // null: always applies
};

class StyleSheet {
public:
    // import_depth: how many @import levels led to this sheet.
    void Parse(const String& text, const String& source_path, int import_depth = 0);
    void Append(const StyleSheet& other);
    // Rules that match the element, in (specificity, order) order. `cost`, when given, counts the
    // steps spent (at least one a rule tested) and bounds them: past its limit the remaining rules
    // are not tested.
    void CollectMatching(const Element* element, Vector<const StyleRule*>& out, MatchCost* cost = nullptr) const;
    // How many following siblings a change can restyle: 0 none, n for '+' chains, -1 all ('~').
    int SiblingReach() const { return sibling_reach_; }
    bool UsesStructural() const { return uses_structural_; }
    // Whether two element siblings that agree on what the selectors name (see NamesClass...)
    // match the same rules: true unless a rule looks at siblings or positions.
    bool SiblingsShareMatches() const { return !uses_structural_ && sibling_reach_ == 0; }
    bool NamesId(const String& id) const { return named_ids_.count(id) != 0; }
    bool NamesClass(const String& name) const { return named_classes_.count(name) != 0; }
    bool NamesAttribute(const String& name) const { return named_attributes_.count(name) != 0; }
    // What a change of the named pseudo-class can restyle: 0 nothing (no rule names it), 1 the
    // element alone (its children follow through inheritance), 2 its descendants and siblings too.
    int PseudoClassReach(const String& name) const {
        auto it = pseudo_reach_.find(name);
        return it == pseudo_reach_.end() ? 0 : it->second;
    }
    size_t RuleCount() const { return rules_.size(); }
    // An @decorator rule's decorators by name, or null.
    const Vector<DecoratorOp>* FindDecorator(const String& name) const {
        auto it = decorators_.find(name);
        return it == decorators_.end() ? nullptr : it->second.get();
    }
    const Keyframes* FindKeyframes(const String& name) const {
        auto it = keyframes_.find(ToLower(name));
        return it == keyframes_.end() ? nullptr : it->second.get();
    }
    const Sprite* FindSprite(const String& name) const {
        auto it = sprites_.find(name);
        return it == sprites_.end() ? nullptr : &it->second;
    }

private:
    void ParseRules(const String& clean, int first_line, const String& source, const std::shared_ptr<const MediaQuery>& media);
    void Index();
    void ParseDecoratorRule(const String& prelude, const String& body, int line, const String& source);
    void ParseSpriteSheet(const String& body, int line, const String& source);
    void Import(const String& prelude, int line, const String& source, const std::shared_ptr<const MediaQuery>& media);
    void ParseFontFace(const String& body, int line, const String& source);
    void HoldFontFace(int face);
    void ParseKeyframes(const String& name, const String& body, int line, const String& source);
    std::unordered_map<String, std::shared_ptr<const Keyframes>> keyframes_;
    std::unordered_map<String, std::shared_ptr<const Vector<DecoratorOp>>> decorators_;
    int import_depth_ = 0;
    Vector<StyleRule> rules_;
    std::unordered_map<String, Sprite> sprites_;
    std::unordered_map<String, Vector<int>> by_id_, by_class_, by_tag_;
    Vector<int> universal_;
    int sibling_reach_ = 0;
    bool uses_structural_ = false;
    std::unordered_map<String, int> pseudo_reach_;
    // Every id, class and attribute name some selector tests, in any part (an input's type, and
    // the checked and disabled attributes of the pseudo-classes, are always named).
    std::unordered_set<String> named_ids_, named_classes_, named_attributes_;
    int next_order_ = 0;
    // The @font-face faces this sheet (with its imports) names; each lives while a sheet holds it.
    std::deque<FontFaceHold> font_faces_;
};

}  // namespace Detail
}  // namespace Rml
