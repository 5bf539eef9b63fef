/*
 * Decides whether an object is the local player's own pawn or controller, and whether an object
 * lies in a given world. The pawn test draws on most of the rest: it asks for a player character
 * class, accepts a tracked mount rider early, and otherwise needs a local controller that is
 * linked with the pawn in both directions. Engine classes are cached for the whole process and
 * found again by path, while answers about player character classes are kept per thread.
 */
#include "mod/engine/engine_players.hpp"

#include <array>

#include "mod/engine/engine_text_search.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

// A class pointer cached process-wide and found again by path whenever it is not live.
UClass* cached_class(UClass*& cache, const char16_t* path) {
    if (!is_live_object(cache)) {
        UObject* found = UObjectGlobals::FindObject(nullptr, nullptr, path);
        // Something found under the path that is not a class is refused, and the cache goes back
        // to null, so the next call searches again.
        cache = is_live_object(found) && found->IsA(UClass::StaticClass()) ? static_cast<UClass*>(found) : nullptr;
    }
    return cache;
}
UClass* g_pawn_class = nullptr;
UClass* g_controller_class = nullptr;
UClass* g_local_player_class = nullptr;

constexpr AsciiNeedle kDefaultObject(u"Default__");
constexpr AsciiNeedle kTransient(u"/Engine/Transient.");
constexpr AsciiNeedle kPersistentLevel(u"PersistentLevel.");
constexpr AsciiNeedle kMenuMap(u"MenuMap");
constexpr AsciiNeedle kSpectatorPawn(u"SpectatorPawn");
constexpr AsciiNeedle kRemoteProxy(u"VekMP_RemoteProxy");

bool placed_somewhere_accepted(std::u16string_view name) {
    // The class default mark outweighs the place: a name holding "/Engine/Transient.Default__" is
    // refused although its package is accepted.
    if (contains_ascii(name, kDefaultObject)) return false;
    return contains_ascii(name, kTransient) || contains_ascii(name, kPersistentLevel);
}

}  // namespace

namespace {

bool class_chain_has_player_character(const UStruct* cls) {
    // The class itself counts as the first of at most 32 steps, so a subclass qualifies through
    // its parent. The walk ends at a class that is not live.
    for (int i = 0; i < 32 && cls != nullptr && is_live_object(cls); ++i, cls = cls->GetSuperStruct()) {
        if (cls->GetPathName() == u"/Script/Vek.ThalozPlayerCharacter") return true;
    }
    return false;
}

// The pawn checks ask this of the same few classes several times a tick. A live class's path and
// super chain are fixed once it is linked, so its answer is kept while that class object lives:
// the same pointer, still live, holding its slot with the same serial (a class freed and another
// made at its address is asked again).
bool class_is_player_character(const UStruct* cls) {
    if (!is_live_object(cls)) return false;
    struct Kept {
        const UStruct* cls = nullptr;
        WeakObjectHandle handle = 0;
        bool player = false;
    };
    // Per thread, so no lock is needed. The four places are overwritten in turn: a fifth class
    // replaces the first.
    thread_local std::array<Kept, 4> kept{};
    thread_local std::size_t next = 0;
    const WeakObjectHandle handle = make_weak_object_handle(cls);
    for (const Kept& entry : kept) {
        // A class without a handle is not matched here, because nothing would show that its
        // address had been reused; its chain is walked on each call.
        if (entry.cls == cls && entry.handle == handle && handle_low(handle) != 0) return entry.player;
    }
    const bool player = class_chain_has_player_character(cls);
    kept[next++ % kept.size()] = Kept{cls, handle, player};
    return player;
}

}  // namespace

bool is_player_character(UObject* object) {
    if (!is_live_object(object) || object->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return false;
    return class_is_player_character(object->GetClassPrivate());
}

// The slots must agree, but serials count only when both handles have one: slot 7 without a serial
// matches slot 7 with serial 3, while serials 2 and 3 differ. Two empty handles do not match each
// other.
bool same_object_handle(WeakObjectHandle a, WeakObjectHandle b) {
    if (handle_low(a) == 0 || handle_low(a) != handle_low(b)) return false;
    std::uint32_t sa = static_cast<std::uint32_t>(a >> 32), sb = static_cast<std::uint32_t>(b >> 32);
    return sa == 0 || sb == 0 || sa == sb;
}

// Proves the link from both ends: the controller must name the pawn and the pawn must name the
// controller. On failure `kind` stays 0 and the handles are empty.
PawnControllerPair resolve_pawn_controller_pair(UObject* pawn, UObject* controller, bool precondition) {
    try {
        if (!is_player_character(pawn) || !is_live_object(controller) || !precondition) return {};
        WeakObjectHandle pawn_handle = make_weak_object_handle(pawn);
        WeakObjectHandle controller_handle = make_weak_object_handle(controller);
        UObject* world = pawn->GetWorld();
        if (handle_low(pawn_handle) == 0 || handle_low(controller_handle) == 0 || handle_low(make_weak_object_handle(world)) == 0) return {};
        UObject* possessed = get_object_property_by_name(controller, u"Pawn");
        // The reader gives null for a dead pawn as well as for an unset one, so the acknowledged
        // pawn is asked in both cases. If that is null too, its empty handle fails the comparison
        // below.
        if (possessed == nullptr) possessed = get_object_property_by_name(controller, u"AcknowledgedPawn");
        if (!same_object_handle(make_weak_object_handle(possessed), pawn_handle)) return {};
        if (!same_object_handle(make_weak_object_handle(get_object_property_by_name(pawn, u"Controller")), controller_handle)) return {};
        return PawnControllerPair{1, pawn_handle, pawn_handle, controller_handle};
    } catch (const std::exception&) {
        return {};
    }
}

bool is_local_player_controller(const LocalPlayerServices&, UObject* object) {
    if (!is_live_object(object)) return false;
    try {
        UClass* controller_class = cached_class(g_controller_class, u"/Script/Engine.PlayerController");
        UClass* local_player_class = cached_class(g_local_player_class, u"/Script/Engine.LocalPlayer");
        if (controller_class == nullptr || local_player_class == nullptr) return false;
        if (!object->IsA(controller_class) || object->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return false;
        if (!placed_somewhere_accepted(object->GetFullName())) return false;
        UObject* player = read_object_property(object, u"Player");
        // On a server, the controller of a remote player has a network connection in "Player"
        // instead of a LocalPlayer, so the class of the value tells the two apart.
        return is_live_object(player) && player->IsA(local_player_class);
    } catch (...) {
        return false;
    }
}

bool is_local_player_pawn(const LocalPlayerServices& mod, UObject* object) {
    if (!is_live_object(object)) return false;
    // Asked before the rider test, so a remote proxy cannot be accepted by that early return.
    if (mod.is_remote_proxy_actor && mod.is_remote_proxy_actor(object)) return false;
    try {
        if (!is_player_character(object)) return false;
        if (mod.mount_rider && mod.mount_attachment_kind) {
            ObjectReference rider = mod.mount_rider();
            // A tracked rider passes without the name and controller tests below, provided its
            // stored reference still resolves to this pawn and the attachment kind is not 0.
            if (rider.object == object && resolve_object_reference(rider) == object && mod.mount_attachment_kind() != 0) return true;
        }
        UClass* pawn_class = cached_class(g_pawn_class, u"/Script/Engine.Pawn");
        if (pawn_class == nullptr || !object->IsA(pawn_class) || object->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject)) return false;
        std::u16string name = object->GetFullName();
        if (!placed_somewhere_accepted(name)) return false;
        if (contains_ascii(name, kMenuMap) || contains_ascii(name, kSpectatorPawn) || contains_ascii(name, kRemoteProxy)) return false;
        UObject* controller = read_object_property(object, u"Controller");
        if (!is_local_player_controller(mod, controller)) return false;
        UObject* possessed = read_object_property(controller, u"Pawn");
        UObject* acknowledged = read_object_property(controller, u"AcknowledgedPawn");
        if (resolve_pawn_controller_pair(object, controller, true).kind != 1) return false;
        // Stricter than the pair test, which also falls back to the acknowledged pawn when "Pawn"
        // points at a dead object. These are raw pointers, so here "Pawn" has to be this object or
        // truly null.
        return possessed == object || (possessed == nullptr && acknowledged == object);
    } catch (...) {
        return false;
    }
}

bool is_object_in_world(UObject* object, UObject* world) {
    if (!is_live_object(object) || !is_live_object(world)) return false;
    try {
        UObject* current = object;
        // Looks at the object and up to seven of its outers, since an object may report no world
        // itself while an outer does.
        for (int i = 0; i < 8 && current != nullptr && is_live_object(current); ++i) {
            if (current == world || current->GetWorld() == world) return true;
            current = current->GetOuterPrivate();
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_transient_widget_or_blueprint(std::u16string_view full_name) {
    if (full_name.find(u"/Engine/Transient.") == std::u16string_view::npos) return false;
    const std::size_t blank = full_name.find(u' ');
    if (blank == std::u16string_view::npos || blank == 0) return false;
    // In "W_Menu_C /Engine/Transient.W_Menu_C_0" this is "W_Menu_C", so only the class decides,
    // not the object's own name.
    const std::u16string_view class_part = full_name.substr(0, blank);
    return class_part.starts_with(u"W_") || class_part.starts_with(u"BP_");
}

}  // namespace VekMP
