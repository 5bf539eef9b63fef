/*
 * Turns the simulated world into a flat list of window shapes and keeps the view's centre between
 * frames. draw() reads actor properties by name through reflection, picks one look per actor by a
 * fixed order of tests, and collects characters in a second list that is appended last. The label
 * pass comes after that, because it works on the final order of the list. to_window() uses the
 * size and centre stored by draw(), so before the first draw() it measures from a window of size
 * zero centred on the world origin.
 */
#include "sim/world_view.hpp"

#include <cmath>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

using Shape = VekMP::Platform::X11WindowSystem::Shape;
using C = WorldViewColours;

constexpr double kWorldViewPi = 3.14159265358979323846;

// One byte comes out for each UTF-16 unit, so add_label can count bytes as characters. Units
// outside printable ASCII become '?', and a character stored as a surrogate pair gives two of
// them.
std::string world_view_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

// Ignores case for ASCII letters only, and finds an empty part in any text. The bound is written
// as i + part.size() so that a part longer than the text ends the loop at once instead of wrapping
// an unsigned subtraction.
bool contains(std::u16string_view text, std::u16string_view part) {
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < part.size() && same; ++j) {
            char16_t a = text[i + j], b = part[j];
            if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
            if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
            same = a == b;
        }
        if (same) return true;
    }
    return false;
}

// A class that cannot be found counts as no match, so the caller moves on to its next test.
bool is_a(UObject* object, const char16_t* class_path) {
    UClass* cls = find_class(class_path);
    return cls != nullptr && object->IsA(cls);
}

// The text of the first registered, visible text component of the actor (a nameplate).
std::string component_text(AActor* actor) {
    if (actor->GetPropertyByNameInChain(u"InstanceComponents") == nullptr) return {};
    const auto& list = E::fields(actor).ref<FScriptArray>(u"InstanceComponents");
    for (int32 i = 0; i < list.Num(); ++i) {
        UObject* c = static_cast<UObject**>(list.GetData())[i];
        if (c == nullptr || c->IsGarbage()) continue;
        // A nameplate widget names its character even while the game hides it at a distance.
        if (std::string name = world_view_narrow(widget_component_text(c)); !name.empty()) return name;
        // The property must really be an FTextProperty, since the field is read as FText below and
        // another type of the same name would be misread.
        if (CastField<FTextProperty>(c->GetPropertyByNameInChain(u"Text")) == nullptr) continue;
        auto f = E::fields(c);
        // A component without bVisible counts as visible.
        if (c->GetPropertyByNameInChain(u"bVisible") != nullptr && !f.get_bool(u"bVisible")) continue;
        std::string text = world_view_narrow(f.ref<FText>(u"Text").ToString().View());
        if (!text.empty()) return text;
    }
    return {};
}

// Drops the suffix of blueprint classes, so "Wolf_C" gives "Wolf". The size test keeps a class
// named just "_C" from ending up with an empty label.
std::string class_label(UObject* object) {
    std::string name = world_view_narrow(object->GetClassPrivate()->GetName());
    if (name.size() > 2 && name.ends_with("_C")) name.resize(name.size() - 2);
    return name;
}

void add_label(std::vector<Shape>& out, int x, int y, const std::string& text) {
    Shape s;
    s.kind = Shape::Kind::Text;
    s.rgb = C::kLabel;
    // Half a character is 3 pixels, so "mount" with 5 characters starts 15 pixels left of x and is
    // centred on it.
    s.x = x - static_cast<int>(text.size()) * 3;  // the default font is about 6 pixels wide
    s.y = y;
    s.text = text;
    out.push_back(std::move(s));
}

// The disc is placed by its top left corner, the facing line by its centre. The line is 22 pixels
// long (10 * 2.2) and so sticks out 12 pixels beyond the disc. Yaw needs no flip, as to_window
// keeps the direction of both world axes.
void add_marker(std::vector<Shape>& out, int x, int y, double yaw_degrees, std::uint32_t rgb, const std::string& label) {
    constexpr int kRadius = 10;
    Shape disc;
    disc.kind = Shape::Kind::Disc;
    disc.rgb = rgb;
    disc.x = x - kRadius;
    disc.y = y - kRadius;
    disc.width = 2 * kRadius;
    out.push_back(disc);
    const double yaw = yaw_degrees * kWorldViewPi / 180.0;
    Shape facing;
    facing.kind = Shape::Kind::Line;
    facing.rgb = rgb;
    facing.thickness = 3;
    facing.x = x;
    facing.y = y;
    facing.x2 = x + static_cast<int>(std::lround(std::cos(yaw) * kRadius * 2.2));
    facing.y2 = y + static_cast<int>(std::lround(std::sin(yaw) * kRadius * 2.2));
    out.push_back(facing);
    add_label(out, x, y - kRadius - 6, label);
}

// The kind is left at Shape's default. The label goes below the box, while a marker has its label
// above.
void add_box(std::vector<Shape>& out, int x, int y, int half, std::uint32_t rgb, const std::string& label) {
    Shape box;
    box.rgb = rgb;
    box.x = x - half;
    box.y = y - half;
    box.width = box.height = 2 * half;
    out.push_back(box);
    add_label(out, x, y + half + 12, label);
}

}  // namespace

// Works in list order and moves a label only against those before it, so the first label keeps its
// place and earlier shapes have priority. Only y changes.
void stack_labels(std::vector<Shape>& shapes) {
    constexpr int kCharWidth = 6, kAscent = 10, kDescent = 3, kLine = kAscent + kDescent;
    struct Box {
        int x0, y0, x1, y1;
    };
    const auto box_of = [&](const Shape& s) {
        return Box{s.x, s.y - kAscent, s.x + static_cast<int>(s.text.size()) * kCharWidth, s.y + kDescent};
    };
    std::vector<Box> placed;
    for (Shape& s : shapes) {
        if (s.kind != Shape::Kind::Text) continue;
        // Each move clears at least one placed label, so as many moves as labels placed suffice.
        for (std::size_t moves = 0; moves <= placed.size(); ++moves) {
            const Box b = box_of(s);
            bool overlaps = false;
            // The comparisons are strict, so boxes that merely touch do not overlap. Two equal
            // labels at y 100 both span 90 to 103; one move takes the second to 77 to 90, which is
            // clear.
            for (const Box& p : placed) overlaps |= b.x0 < p.x1 && p.x0 < b.x1 && b.y0 < p.y1 && p.y0 < b.y1;
            if (!overlaps) break;
            s.y -= kLine;
        }
        placed.push_back(box_of(s));
    }
}

// The first option with a name wins. A bare "-qavoPlayerName=" is passed over and the search goes
// on.
std::string local_player_label(const std::vector<std::string>& game_options) {
    constexpr std::string_view kKey = "-qavoPlayerName=";
    for (const std::string& option : game_options)
        if (option.starts_with(kKey) && option.size() > kKey.size()) return option.substr(kKey.size());
    return "you";
}

// The centre of the view falls on the middle of the window, and an unset centre counts as 0. In a
// window 800 wide centred on 0, x = 1000 cm gives 400 + 250 = 650.
void WorldView::to_window(double x, double y, int& wx, int& wy) const {
    wx = width_ / 2 + static_cast<int>(std::lround((x - centre_x_.value_or(0)) * kPixelsPerCm));
    wy = height_ / 2 + static_cast<int>(std::lround((y - centre_y_.value_or(0)) * kPixelsPerCm));
}

std::vector<Shape> WorldView::draw(const SimWorld& world, int width, int height) {
    width_ = width;
    height_ = height;
    std::vector<Shape> out;
    AActor* pawn = world.pawn();
    UObject* pawn_root = pawn != nullptr && !pawn->IsGarbage() ? root_component(pawn) : nullptr;
    if (pawn_root != nullptr) {
        const E::FVector at = E::fields(pawn_root).get_vector(u"RelativeLocation");
        // The view follows the pawn by half screens, so walking shows as movement.
        const double margin = 80 / kPixelsPerCm;
        // These are centimetres. A width of 800 pixels gives half_w 1600 and margin 320, so the
        // view jumps once the pawn is more than 1280 cm from the centre.
        const double half_w = width / 2.0 / kPixelsPerCm, half_h = height / 2.0 / kPixelsPerCm;
        // Each axis jumps on its own, and the first draw with a pawn sets both. Without a pawn the
        // old centre stays.
        if (!centre_x_ || std::abs(at.X - *centre_x_) > half_w - margin) centre_x_ = at.X;
        if (!centre_y_ || std::abs(at.Y - *centre_y_) > half_h - margin) centre_y_ = at.Y;
    }

    std::vector<Shape> characters;  // drawn over the items, doors and mounts
    for (AActor* actor : world.actors()) {
        if (actor == nullptr || actor->IsGarbage()) continue;
        if (actor->GetPropertyByNameInChain(u"bHidden") != nullptr && E::fields(actor).get_bool(u"bHidden")) continue;
        UObject* root = root_component(actor);
        if (root == nullptr) continue;
        const E::FVector at = E::fields(root).get_vector(u"RelativeLocation");
        // A rotator holds pitch, yaw and roll in that order, so read as a vector its yaw is Y.
        const double yaw = E::fields(root).get_vector(u"RelativeRotation").Y;
        int x = 0, y = 0;
        to_window(at.X, at.Y, x, y);
        // The 50 pixels of slack keep markers that are partly outside the window.
        if (x < -50 || y < -50 || x > width + 50 || y > height + 50) continue;
        const std::u16string class_path = actor->GetClassPrivate()->GetPathName();
        // The order matters: the local pawn is also a character, and a mount may be one, so both
        // are tested before the general character case.
        if (actor == pawn) {
            add_marker(characters, x, y, yaw, C::kLocal, local_name_);
        } else if (contains(class_path, u"horse") || contains(class_path, u"mount")) {
            add_marker(out, x, y, yaw, C::kMount, "mount");
        } else if (is_a(actor, u"/Script/Engine.Character")) {
            // Another player's proxy or a monster, named by its nameplate when it has one.
            // Proxies of players are plain engine characters or of the player character's class.
            UClass* cls = actor->GetClassPrivate();
            const bool player = cls->GetPathName() == u"/Script/Engine.Character" ||
                                (pawn != nullptr && cls == pawn->GetClassPrivate());
            std::string label = component_text(actor);
            if (label.empty()) label = player ? "remote player" : class_label(actor);
            add_marker(characters, x, y, yaw, C::kOther, label);
        } else if (is_a(actor, u"/Script/Vek.ItemVisualWorld")) {
            add_box(out, x, y, 5, C::kItem, "item");
        } else if (actor->GetPropertyByNameInChain(u"DoorInteractive") != nullptr || contains(class_path, u"door")) {
            // The door leaf across its frame, turned by its yaw.
            const double r = yaw * kWorldViewPi / 180.0 + kWorldViewPi / 2;
            Shape leaf;
            leaf.kind = Shape::Kind::Line;
            leaf.rgb = C::kDoor;
            leaf.thickness = 5;
            // The leaf reaches 14 pixels to each side of the door's point. Because of the quarter
            // turn in r, yaw 0 draws it along the window's y axis.
            leaf.x = x - static_cast<int>(std::lround(std::cos(r) * 14));
            leaf.y = y - static_cast<int>(std::lround(std::sin(r) * 14));
            leaf.x2 = x + static_cast<int>(std::lround(std::cos(r) * 14));
            leaf.y2 = y + static_cast<int>(std::lround(std::sin(r) * 14));
            out.push_back(leaf);
            add_label(out, x, y + 20, "door");
        }
    }
    // Coming last also means that character labels give way to those of items, doors and mounts.
    out.insert(out.end(), characters.begin(), characters.end());
    stack_labels(out);
    return out;
}

}  // namespace VekSim
