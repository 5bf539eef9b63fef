// Material slots and sections of skinned mesh components, read from the component's mesh asset:
// slot names, materials (an override material first), the level-of-detail count and whether a
// section is shown. Hidden sections are kept per component for every level of detail alike.
#include "sim/content/content.hpp"

namespace VekSim {

namespace {

// Answers material and level-of-detail queries on skinned mesh components without holding state of
// its own. The helpers step from a component to its mesh asset and on to the asset's slot array,
// giving null when no asset is set, and the registered bodies turn that null into zero slots, zero
// levels or a null material. Values are read at call time, so a changed asset or override shows in
// the next call.
UObject* mesh_asset(UObject* component) { return E::fields(component).get<UObject*>(u"SkinnedAsset"); }

FScriptArray* asset_slots(UObject* component) {
    UObject* asset = mesh_asset(component);
    return asset != nullptr ? &E::fields(asset).ref<FScriptArray>(u"Materials") : nullptr;
}

struct SlotView {
    UObject* material;
    FName name;
};

// Slots lie packed as a pointer followed directly by a name, so with 8 bytes for each, slot 2
// starts at byte 32 and its name at byte 40. The index is not checked here; callers keep it below
// the array's Num().
SlotView slot_at(FScriptArray* slots, int32 index) {
    auto* data = static_cast<uint8*>(slots->GetData()) + static_cast<std::size_t>(index) * (sizeof(UObject*) + sizeof(FName));
    SlotView view{};
    std::memcpy(&view.material, data, sizeof(UObject*));
    std::memcpy(&view.name, data + sizeof(UObject*), sizeof(FName));
    return view;
}

}  // namespace

void register_identity_meshes() {
    UClass* skinned = find_class(u"/Script/Engine.SkinnedMeshComponent");
    E::FunctionBuilder(skinned, u"GetNumLODs")
        .ret(E::Prop::Int(u""))
        .body([](UObject* self, E::Parms& p) {
            UObject* asset = mesh_asset(self);
            p.set<int32>(u"ReturnValue", asset != nullptr ? E::fields(asset).get<int32>(u"LODCount") : 0);
        })
        .finish();
    E::FunctionBuilder(skinned, u"GetNumMaterials")
        .ret(E::Prop::Int(u""))
        .body([](UObject* self, E::Parms& p) {
            FScriptArray* slots = asset_slots(self);
            const int32 overrides = E::fields(self).ref<FScriptArray>(u"OverrideMaterials").Num();
            // Overrides may outnumber the asset's slots: 2 slots and 3 overrides report 3, which
            // keeps index 2 within the range a caller walks with GetMaterial.
            p.set<int32>(u"ReturnValue", std::max(slots != nullptr ? slots->Num() : 0, overrides));
        })
        .finish();
    E::FunctionBuilder(skinned, u"GetMaterialSlotNames")
        .ret(E::Prop::Array(u"", E::Prop::Name(u"")))
        .body([](UObject* self, E::Parms& p) {
            auto& names = p.ref<FScriptArray>(u"ReturnValue");
            FScriptArray* slots = asset_slots(self);
            const int32 count = slots != nullptr ? slots->Num() : 0;
            // Without slots the return array is left as it came in.
            if (count == 0) return;
            names.Add(count, sizeof(FName));
            for (int32 i = 0; i < count; ++i) static_cast<FName*>(names.GetData())[i] = slot_at(slots, i).name;
        })
        .finish();
    E::FunctionBuilder(skinned, u"GetMaterial")
        .param(E::Prop::Int(u"ElementIndex"))
        .ret(E::Prop::Object(u"", nullptr))
        .body([](UObject* self, E::Parms& p) {
            const int32 index = p.get<int32>(u"ElementIndex");
            auto& overrides = E::fields(self).ref<FScriptArray>(u"OverrideMaterials");
            UObject* material = nullptr;
            if (index >= 0 && index < overrides.Num()) material = static_cast<UObject**>(overrides.GetData())[index];
            FScriptArray* slots = asset_slots(self);
            // A null override counts as no override, so the asset's own slot shows through. An
            // index outside both arrays, negative ones included, returns null.
            if (material == nullptr && slots != nullptr && index >= 0 && index < slots->Num()) material = slot_at(slots, index).material;
            p.set<UObject*>(u"ReturnValue", material);
        })
        .finish();
    E::FunctionBuilder(skinned, u"IsMaterialSectionShown")
        .param(E::Prop::Int(u"MaterialID"))
        .param(E::Prop::Int(u"LODIndex"))
        .ret(E::Prop::Bool(u""))
        .body([](UObject* self, E::Parms& p) {
            const int32 id = p.get<int32>(u"MaterialID");
            // LODIndex is not read: the one list holds for whichever level the caller asks about.
            const auto& hidden = E::fields(self).ref<FScriptArray>(u"HiddenMaterialSections");
            bool shown = true;
            for (int32 i = 0; i < hidden.Num(); ++i)
                if (static_cast<const int32*>(hidden.GetData())[i] == id) shown = false;
            p.set_bool(u"ReturnValue", shown);
        })
        .finish();
}

}  // namespace VekSim
