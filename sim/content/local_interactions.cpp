// The local character's own use of a world object or of a picked-up item: the game plays the
// use's montage on the character's anim instance and holds the interaction movement action (7)
// until the montage has run.
#include <memory>

#include "sim/content/content.hpp"

namespace VekSim {

namespace {

UObject* anim_of(UObject* pawn) {
    UObject* mesh = pawn != nullptr ? E::fields(pawn).get<UObject*>(u"Mesh") : nullptr;
    return mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
}

UObject* locomotion_module_of(UObject* anim) { return E::fields(anim).get<UObject*>(u"m_DataModule_Locomotion"); }

}  // namespace

bool play_local_interaction(UObject* pawn, std::u16string_view montage_path, int frames) {
    UObject* anim = anim_of(pawn);
    UObject* montage = E::load_asset(montage_path);
    if (anim == nullptr || montage == nullptr || locomotion_module_of(anim) == nullptr) return false;
    E::fields(anim).set<UObject*>(u"SimMontage", montage);
    E::fields(anim).set<float>(u"SimMontagePosition", 0.0f);
    E::fields(locomotion_module_of(anim)).set<uint8>(u"m_MovementAction", 7);
    FWeakObjectPtr weak_anim = anim;
    auto left = std::make_shared<int>(frames);
    on_frame([weak_anim, montage, left](uint64) {
        if (*left <= 0 || --*left > 0) return;
        UObject* a = weak_anim.Get();
        if (a == nullptr || E::fields(a).get<UObject*>(u"SimMontage") != montage) return;
        E::fields(a).set<UObject*>(u"SimMontage", nullptr);
        if (UObject* module = locomotion_module_of(a)) E::fields(module).set<uint8>(u"m_MovementAction", 0);
    });
    return true;
}

}  // namespace VekSim
