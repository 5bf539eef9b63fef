// Customization on materials: the slot classes, the tattoo masks, the back-off of contested and
// incomplete roles, one inspection applying colour and tattoo to the skin slots of a component
// and giving them back, the give-back when the component is gone, the identity record reset, and
// the removal of an identity overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/time/time.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/base/crash_context.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/customization_materials.hpp"
#include "mod/identity/identity_messages.hpp"
#include "mod/identity/identity_overlays.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "mod/identity/remote_identity_mesh.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// Folder shared by the materials the tests load by short name; the trailing slash lets a name be
// appended directly.
constexpr const char16_t* kMaterials = u"/Game/Assets/Characters/Humans/Materials/";

// The object carries the name of its package, so MI_Eyes becomes the folder followed by
// MI_Eyes.MI_Eyes. Tests compare pointers and so rely on a repeated call giving the same object.
UObject* material(std::u16string_view name) {
    return E::load_asset(std::u16string(kMaterials) + std::u16string(name) + u"." + std::u16string(name));
}

// Sets up a world, one customization table and two builders: a mesh component with chosen material
// slots, and a table entry whose packet bytes say what a player wants. A test passes both to
// inspect_player_customization with role 0 for the body or 1 for the head, then reads the slots,
// the role's work and retry records, and the leases. Work, retry state and leases live in the
// table, so repeated calls for one player continue where the last one stopped.
class CustomizationMaterials : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Package = E::find_or_create_package(u"/Engine/Transient");
    }
    // A mesh component of the pawn showing a mesh with the given slots.
    UObject* component_with(const std::vector<std::pair<UObject*, const char16_t*>>& slots) {
        UObject* mesh = NewObject(Package, VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
        UScriptStruct* slot = VekSim::find_struct(u"/Script/Engine.SkeletalMaterial");
        // The array is reached through reflection and does not know its element type. Each
        // operation on it has to be given the element size.
        auto& materials = E::fields(mesh).ref<FScriptArray>(u"Materials");
        materials.Add(static_cast<int32>(slots.size()), slot->GetPropertiesSize());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Entry i starts at i times the struct size, the same size that Add was given. Any
            // other step would make the entries overlap.
            E::Parms entry(slot, static_cast<uint8*>(materials.GetData()) + i * static_cast<std::size_t>(slot->GetPropertiesSize()));
            entry.set<UObject*>(u"MaterialInterface", slots[i].first);
            // FNAME_Add registers the slot name if it does not exist yet; a plain lookup could
            // come back empty.
            entry.set<FName>(u"MaterialSlotName", FName(slots[i].second, FNAME_Add));
        }
        // The pawn is the outer because inspections are handed the pawn as the actor.
        // InspectionOutcomes shows that a body whose actor does not match is not worked.
        UObject* component = NewObject(World->pawn(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
        // Written straight into the field, with no material overrides, so at first each slot shows
        // the mesh's own material.
        E::fields(component).set<UObject*>(u"SkinnedAsset", mesh);
        return component;
    }
    // Writes the packet at fixed offsets: player at 7, revision at 11, flags at 23, colour at 24
    // to 26, preset at 27. A second call for the same player overwrites these bytes but leaves the
    // work and retry records alone. That is how the tests imitate a new revision arriving for a
    // role already worked.
    CustomizationEntry& entry_for(std::uint32_t player, std::uint32_t revision, std::uint8_t flags, std::uint16_t preset) {
        CustomizationEntry& entry = Table.entries[player];
        std::uint8_t* p = entry.packet.data();
        // The offsets are not aligned for a 32-bit value, so the bytes are copied and not written
        // through a cast pointer.
        std::memcpy(p + 7, &player, 4);
        std::memcpy(p + 11, &revision, 4);
        // Bit 0 asks for the skin colour and bit 1 for the tattoo. 3 asks for both, and 0 asks for
        // the native materials back.
        p[23] = flags;
        // The colour is sent as sRGB bytes, red first and blue last; ApplyAndGiveBack expects
        // their linear values in the material.
        p[24] = 180;
        p[25] = 120;
        p[26] = 90;
        std::memcpy(p + 27, &preset, 2);
        return entry;
    }
    std::unique_ptr<VekSim::SimWorld> World;
    UPackage* Package = nullptr;
    // Holds the entries by player, the leases on materials and the count of materials made. It is
    // new for each test, so counts start at zero.
    CustomizationStateTable Table;
};

// A slot is 1 for head, 2 for torso including arms and hands, 3 for legs and 0 for not to be
// touched. The same numbers select the body part in tattoo_mask_path.
TEST_F(CustomizationMaterials, SlotClasses) {
    // The slot name picks the body part, and the material only has to be a skin material:
    // Face_Skin with the torso material still counts as head, while Head with the eye material
    // counts as nothing.
    struct Case {
        const char16_t* slot;
        const char16_t* material;
        int expected;
    } cases[] = {
        {u"Head", u"MI_Skin_Head", 1},        {u"Face_Skin", u"MI_Skin_Torso", 1}, {u"Torso", u"MI_Skin_Torso", 2},
        {u"Hands", u"MI_Skin_Hands_NoTattoo", 2}, {u"Legs", u"MI_Skin_Legs", 3}, {u"Eyes", u"MI_Eyes", 0},
        {u"Head_Armor", u"MI_Skin_Head", 0},  // armor is never touched
        {u"Head", u"MI_Eyes", 0},             // not a skin material
        {u"Armband", u"MI_Skin_Torso", 2},    // "arm" inside a word counts here
        {u"Beard", u"MI_Skin_Head", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_customization_slot(c.slot, material(c.material)), c.expected);
    EXPECT_EQ(classify_customization_slot(u"Head", nullptr), 0);
    // A head slot whose material does not descend from the skin master.
    UObject* plain = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceConstant"), FName(u"MI_Plain"));
    EXPECT_EQ(classify_customization_slot(u"Head", plain), 0);
}

// Presets 1 and 2 lead to numbered Novice files and 9 to a Guru file without a number. An empty
// path means there is no mask, either because the preset lacks one for that body part, as 10 does
// for the torso, or because the preset number is out of range, as 0 and 12 are.
TEST_F(CustomizationMaterials, TattooMasksAndSwitches) {
    EXPECT_EQ(tattoo_mask_path(2, 1), u"/Game/Assets/Characters/Humans/Tattos/Novice/T_SC_Tattoos_Novice2_Head_MASK.T_SC_Tattoos_Novice2_Head_MASK");
    EXPECT_EQ(tattoo_mask_path(9, 2), u"/Game/Assets/Characters/Humans/Tattos/Guru/T_SC_Tattoos_Guru_Torso_MASK.T_SC_Tattoos_Guru_Torso_MASK");
    EXPECT_EQ(tattoo_mask_path(1, 3), u"/Game/Assets/Characters/Humans/Tattos/Novice/T_SC_Tattoos_Novice1_Legs_MASK.T_SC_Tattoos_Novice1_Legs_MASK");
    EXPECT_EQ(tattoo_mask_path(10, 2), u"");  // head mask only
    EXPECT_EQ(tattoo_mask_path(0, 1), u"");
    EXPECT_EQ(tattoo_mask_path(12, 1), u"");
    // The answer has three values. True means an overridden switch was found on the way up, false
    // means the skin master was reached without one, and no value means the parents never lead to
    // the skin master.
    EXPECT_EQ(read_tattoo_static_switches(material(u"MI_Skin_Head")), true);
    EXPECT_EQ(read_tattoo_static_switches(material(u"MI_Skin_Hands_NoTattoo")), false);  // the master reached
    EXPECT_EQ(read_tattoo_static_switches(material(u"MI_Eyes")), std::nullopt);          // no skin master on the way
    {
        // A switch entry that is not overridden does not count: the walk goes on to the master.
        UObject* head = material(u"MI_Skin_Head");
        E::Parms runtime(VekSim::find_struct(u"/Script/Engine.StaticParameterSetRuntimeData"),
                         E::fields(head).value_ptr(u"StaticParametersRuntime"));
        auto& switches = runtime.ref<FScriptArray>(u"StaticSwitchParameters");
        // The entry below is taken from the start of the array, so the test stops here unless
        // exactly one is present.
        ASSERT_EQ(switches.Num(), 1);
        E::Parms entry(VekSim::find_struct(u"/Script/Engine.StaticSwitchParameter"), switches.GetData());
        entry.set_bool(u"bOverride", false);
        EXPECT_EQ(read_tattoo_static_switches(head), false);
        // The asset itself was edited, not a copy, so the flag is set back before the block ends.
        entry.set_bool(u"bOverride", true);
    }
    // sRGB has a straight part near black and a power curve above it, meeting at 0.04045. Byte 10
    // is 0.0392 and the last one on the straight part, giving 0.0392 / 12.92 = 0.00304; byte 128
    // is 0.502 and takes the curve.
    EXPECT_NEAR(srgb_byte_to_linear(0), 0.0f, 1e-7);
    EXPECT_NEAR(srgb_byte_to_linear(10), 10 / 255.0f / 12.92f, 1e-7);
    EXPECT_NEAR(srgb_byte_to_linear(255), 1.0f, 1e-6);
    EXPECT_NEAR(srgb_byte_to_linear(128), 0.2158605f, 1e-6);  // ((128/255 + 0.055) / 1.055)^2.4
}

TEST_F(CustomizationMaterials, BackOff) {
    CustomizationRetryState retry;
    // The wait doubles from 750 ms and is capped at 15000: after 12000 the next step would be
    // 24000 and becomes 15000.
    const double contested[] = {750, 1500, 3000, 6000, 12000, 15000, 15000};
    // The function returns the moment of the next try, not the wait. With a current time of 1000
    // the first call gives 1750, hence the subtraction.
    for (double delay : contested) EXPECT_EQ(schedule_retry_backoff(retry, CustomizationRetryState::kContested, 1000) - 1000, delay);
    // The seven calls above and these 33 make 40, the last number that is still allowed.
    for (int i = 0; i < 33; ++i) schedule_retry_backoff(retry, CustomizationRetryState::kContested, 0);
    EXPECT_FALSE(retry.stood_down);  // 40 contested retries
    schedule_retry_backoff(retry, CustomizationRetryState::kContested, 0);
    EXPECT_TRUE(retry.stood_down);  // the 41st
    CustomizationRetryState other;
    // Incomplete work starts at 5000 ms under the same cap: 5000, 10000, then 20000 cut to 15000.
    for (double delay : {5000.0, 10000.0, 15000.0, 15000.0})
        EXPECT_EQ(schedule_retry_backoff(other, CustomizationRetryState::kApplyIncomplete, 0), delay);
    EXPECT_FALSE(other.stood_down);
}

TEST_F(CustomizationMaterials, ApplyAndGiveBack) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* torso = material(u"MI_Skin_Torso");
    UObject* legs = material(u"MI_Skin_Legs");
    UObject* eyes = material(u"MI_Eyes");
    UObject* component = component_with({{head, u"Head"}, {torso, u"Torso"}, {legs, u"Legs"}, {eyes, u"Eyes"}});
    // Preset 10 has a mask for the head alone, so a single inspection shows both cases: a head
    // with a tattoo, and a torso and legs that get the colour and have the tattoo turned off.
    CustomizationEntry& entry = entry_for(7, 1, 3, 10);  // skin and tattoo, preset 10 (head mask only)
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // The eyes are not a skin slot, so three of the four slots are owned.
    EXPECT_EQ(entry.work[0].slots.size(), 3u);
    // Two materials are made for each owned slot, a recovery copy that preserves the look and a
    // working copy that is shown: 3 times 2.
    EXPECT_EQ(Table.created_materials, 6u);
    UObject* working = get_slot_material(component, 0).value_or(nullptr);
    ASSERT_NE(working, nullptr);
    EXPECT_EQ(working->GetName(), u"VekMP_Customization_2");  // the recovery copy took 1
    EXPECT_EQ(read_object_property(working, u"Parent"), head);
    const auto colour = call_get_vector_parameter(working, u"Change Diffuse color");
    ASSERT_TRUE(colour);
    EXPECT_NEAR(colour->r, srgb_byte_to_linear(180), 1e-4);
    EXPECT_NEAR(colour->b, srgb_byte_to_linear(90), 1e-4);
    // The alpha the working material had is kept.
    UObject* recovery = nullptr;
    // The recovery copy never receives the colour, so its alpha is the one the material had before
    // the write. It is held as a tracked reference and has to be resolved first; 1 means the
    // object was found.
    ASSERT_EQ(resolve_tracked_object(entry.work[0].slots[0].recovery, recovery), 1);
    const auto untouched = call_get_vector_parameter(recovery, u"Change Diffuse color");
    ASSERT_TRUE(untouched);
    EXPECT_EQ(colour->a, untouched->a);
    EXPECT_EQ(call_get_scalar_parameter(working, u"K2_GetScalarParameterValue", u"Tatto Color Intensity"), 0.8f);
    EXPECT_EQ(call_get_scalar_parameter(working, u"K2_GetScalarParameterValue", u"Tatto Normal Intensity"), 1.0f);
    EXPECT_EQ(call_get_scalar_parameter(working, u"K2_GetScalarParameterValue", u"Tatto Subsurface Opcaity Multiplier"), 1.0f);
    const auto tattoo_colour = call_get_vector_parameter(working, u"Tatto Color");
    ASSERT_TRUE(tattoo_colour);
    EXPECT_NEAR(tattoo_colour->g, 0.035601f, 1e-6);
    // The torso has no mask under preset 10. It gets a black map and zero intensities, which turns
    // the tattoo off on the copy whatever the original had.
    UObject* torso_working = get_slot_material(component, 1).value_or(nullptr);
    EXPECT_EQ(call_get_texture_parameter(torso_working, u"Tatto Map").value_or(nullptr)->GetName(), u"T_Black");
    EXPECT_EQ(call_get_scalar_parameter(torso_working, u"K2_GetScalarParameterValue", u"Tatto Color Intensity"), 0.0f);
    EXPECT_EQ(call_get_scalar_parameter(torso_working, u"K2_GetScalarParameterValue", u"Tatto Normal Intensity"), 0.0f);
    EXPECT_EQ(get_slot_material(component, 3), eyes);
    // Settled: a second inspection changes nothing.
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // The slots already show the working materials of this revision, so the second call succeeds
    // without making a new pair.
    EXPECT_EQ(Table.created_materials, 6u);

    // The head role takes only the head slot of its own component.
    UObject* head_component = component_with({{head, u"Head"}, {torso, u"Torso"}});
    ASSERT_TRUE(inspect_player_customization(Table, entry, 1, World->pawn(), head_component));
    // Each role has its own work record in the same entry, so the body's three slots are not
    // affected by this one.
    EXPECT_EQ(entry.work[1].slots.size(), 1u);
    EXPECT_EQ(get_slot_material(head_component, 1), torso);
    // One more slot, one more pair: 6 and 2.
    EXPECT_EQ(Table.created_materials, 8u);

    // Native defaults wanted (a new revision with flags 0): every slot goes back to its original.
    entry_for(7, 2, 0, 0);
    // Giving everything back counts as settled, so the call returns true although no slot is owned
    // afterwards.
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_TRUE(entry.work[0].slots.empty());
    EXPECT_EQ(get_slot_material(component, 0), head);
    EXPECT_EQ(get_slot_material(component, 1), torso);
    EXPECT_EQ(get_slot_material(component, 2), legs);
    EXPECT_EQ(Table.created_materials, 8u);  // nothing created for defaults
}

// A slot whose original cannot be leased is left alone; a slot whose recovery copy cannot be made
// gives its original's lease back. Both leave the role incomplete.
TEST_F(CustomizationMaterials, ASlotWithoutItsLeasesIsLeftAloneAndGivesThemBack) {
    UObject* head = material(u"MI_Skin_Head");
    // Leases are kept under the low half of the object handle, while the record itself stores the
    // full one. Two handles with the same low half therefore meet in one entry, which the first
    // part uses to plant a conflicting lease.
    const std::uint32_t key = handle_low(make_weak_object_handle(head));
    {
        UObject* component = component_with({{head, u"Head"}});
        // Another lease holds the original's entry under a handle that cannot be read.
        Table.leases.entries[key] = RootedObjectEntry{(WeakObjectHandle{0xFFFFFFFFu} << 32) | key, u"unreadable", 1, 1, false};
        CustomizationEntry& entry = entry_for(7, 1, 1, 10);
        inspect_player_customization(Table, entry, 0, World->pawn(), component);
        EXPECT_EQ(get_slot_material(component, 0), head);
        // The lease on the original is taken before anything is created, so a refusal at that step
        // leaves no material behind.
        EXPECT_EQ(Table.created_materials, 0u);
        EXPECT_TRUE(entry.work[0].incomplete);
        // Throws the planted lease away before the second part. The entry reference above goes
        // with the old table, which is why it lives in this inner block.
        Table = CustomizationStateTable{};
    }
    UObject* component = component_with({{head, u"Head"}});
    // The creating function is found by its full path and made to throw. This time the original's
    // lease succeeds, and the failure comes one step later.
    auto* create = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.KismetMaterialLibrary:CreateDynamicMaterialInstance"));
    ASSERT_NE(create, nullptr);
    create->SetFailureMode(EFunctionFailure::Throw);
    CustomizationEntry& entry = entry_for(7, 1, 1, 10);
    inspect_player_customization(Table, entry, 0, World->pawn(), component);
    create->SetFailureMode(EFunctionFailure::None);
    EXPECT_EQ(get_slot_material(component, 0), head);
    EXPECT_TRUE(entry.work[0].incomplete);
    // No entry left for the original means that the lease taken before the failed creation was
    // released. Otherwise each retry would keep the material pinned for good.
    EXPECT_EQ(Table.leases.entries.count(key), 0u);
}

// Puts a function of the simulated engine back as it was when the scope ends.
struct NativeSwap {
    // Swapping acts on the function object, so it reaches every object whose class uses that
    // function. The function has to outlive this object, because the destructor writes to it.
    RC::Unreal::UFunction* function;
    RC::Unreal::FNativeFunction original;
    // The old body is saved in the initializer list, before the replacement is installed in the
    // body. The other way round, the saved one would be the replacement.
    NativeSwap(RC::Unreal::UFunction* f, RC::Unreal::FNativeFunction replacement) : function(f), original(f->GetNativeFunction()) {
        function->SetNativeFunction(std::move(replacement));
    }
    // Also runs when a failed ASSERT leaves the test early, so a replaced function does not
    // outlast its scope. Several swaps in one scope are undone in reverse order.
    ~NativeSwap() { function->SetNativeFunction(original); }
};

// A working material is published only over the slot's original, on the mesh the work began on,
// and when the slot reads it back; a failed slot is rolled back where it shows the working
// material, its leases are released and the role stays incomplete.
TEST_F(CustomizationMaterials, PublishNeedsTheOriginalTheSameMeshAndAReadBack) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* other = material(u"MI_Skin_Torso");
    // The faults strike at different moments: two while the working copy is being coloured, one
    // when it is written to the slot and one when the slot is read back.
    enum class Fault { SlotReplacedMeanwhile, MeshReplacedMeanwhile, WriteIgnored, FirstReadBackWrong };
    struct Case {
        const char* name;
        Fault fault;
        bool other_shown;   // else the original is shown afterwards
        // A restore is counted only where the slot really shows the working material. That happens
        // in the last row alone, since in the other three the material never reached the slot.
        const char* rollback;  // in the work line
    } cases[] = {
        {"another writer replaced the slot", Fault::SlotReplacedMeanwhile, true, "restoreCalls=0 restored=0"},
        {"the component shows another mesh", Fault::MeshReplacedMeanwhile, false, "restoreCalls=0 restored=0"},
        {"the write is not taken", Fault::WriteIgnored, false, "restoreCalls=0 restored=0"},
        {"the first read-back names another material", Fault::FirstReadBackWrong, false, "restoreCalls=1 restored=1"},
    };
    // Each case takes the next number and thereby a new entry, so that no back-off or work record
    // from the case before has a say.
    std::uint32_t player = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* component = component_with({{head, u"Head"}});
        // Another mesh object with the same slot and material. A comparison of the slot layout
        // would take it for the old one, so the refusal shows that the mesh itself is compared.
        UObject* same_slots = get_skinned_asset(component_with({{head, u"Head"}}));
        CustomizationEntry& entry = entry_for(++player, 1, 1, 0);  // skin colour only
        // The count before the call is the measure afterwards. It does not rely on the table being
        // empty when a case begins.
        const std::size_t leases = Table.leases.entries.size();
        bool side_effect_done = false;
        bool lie = false;
        // Made only to find the function through its class. The working copies do not exist yet,
        // but they share the function object.
        UObject* probe = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
        RC::Unreal::UFunction* write_vector = probe->GetFunctionByNameInChain(u"SetVectorParameterValue");
        RC::Unreal::UFunction* set_material = component->GetFunctionByNameInChain(u"SetMaterial");
        RC::Unreal::UFunction* get_material = component->GetFunctionByNameInChain(u"GetMaterial");
        ASSERT_TRUE(write_vector != nullptr && set_material != nullptr && get_material != nullptr);
        // The original is captured while the argument is evaluated, before the swap takes effect,
        // so the call inside reaches the real function and not this replacement again.
        NativeSwap vector_swap(write_vector, [&, original = write_vector->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            original(self, parms, f);
            if (side_effect_done) return;
            // The colour write is used as a point after the work has begun and before the material
            // is published. The flag limits the interference to the first such write.
            side_effect_done = true;
            if (c.fault == Fault::SlotReplacedMeanwhile) set_slot_material(component, 0, other);
            if (c.fault == Fault::MeshReplacedMeanwhile) E::fields(component).set<UObject*>(u"SkinnedAsset", same_slots);
        });
        NativeSwap set_swap(set_material, [&, original = set_material->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            UObject* written = E::Parms(f, parms).get<UObject*>(u"Material");
            // Working copies are recognised by their name prefix. The write of the other material
            // and the restoring of the original pass through this same function and must not be
            // disturbed.
            const bool ours = written != nullptr && written->GetName().starts_with(u"VekMP_Customization_");
            if (ours && c.fault == Fault::WriteIgnored) return;
            original(self, parms, f);
            // The false answer is armed only once the working copy has really been written, so
            // earlier reads of the slot are true.
            if (ours && c.fault == Fault::FirstReadBackWrong) lie = true;
        });
        NativeSwap get_swap(get_material, [&, original = get_material->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            original(self, parms, f);
            if (!lie) return;
            // One false answer is enough. The rollback reads the slot again and must see the
            // truth, or it would find a foreign material there and leave the slot alone.
            lie = false;
            E::Parms(f, parms).set<UObject*>(u"ReturnValue", other);
        });
        std::vector<std::u16string> lines;
        set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
        const bool settled = inspect_player_customization(Table, entry, 0, World->pawn(), component);
        // The sink holds a reference to the local list, so it is removed before the list goes out
        // of scope.
        set_main_log_sink(nullptr);
        EXPECT_FALSE(settled);
        EXPECT_TRUE(entry.work[0].incomplete);
        EXPECT_TRUE(entry.work[0].slots.empty());
        EXPECT_EQ(Table.leases.entries.size(), leases) << "the slot's leases are released";
        // In the case with the exchanged mesh the original is shown as well, because the new mesh
        // carries the same head material in slot 0.
        EXPECT_EQ(get_slot_material(component, 0), c.other_shown ? other : head);
        bool failed_line = false;
        bool work_line = false;
        for (const auto& line : lines) {
            failed_line |= line.find(u"stage=private-material-apply-readback-failed") != std::u16string::npos;
            const std::string narrow(line.begin(), line.end());
            // Both texts have to stand in one line, so the counts are those of the work event and
            // not taken from another line.
            work_line |= narrow.find("event=customization-material-work") != std::string::npos && narrow.find(c.rollback) != std::string::npos;
        }
        EXPECT_TRUE(failed_line);
        EXPECT_TRUE(work_line);
    }
}

// Work done on one mesh does not count for another mesh under the same component: it is applied
// again.
TEST_F(CustomizationMaterials, ANewMeshUnderTheComponentIsAppliedAgain) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(32, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    const auto created = Table.created_materials;
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_EQ(Table.created_materials, created);  // settled: nothing made
    // The new mesh has the same slot and the same material, and the component stays the same. Only
    // the identity of the mesh can tell the role that its work is out of date.
    E::fields(component).set<UObject*>(u"SkinnedAsset", get_skinned_asset(component_with({{head, u"Head"}})));
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // One slot, so one new recovery copy and one new working copy.
    EXPECT_EQ(Table.created_materials, created + 2);
}

// A tattoo mask path that holds no texture leaves the slot as it is.
TEST_F(CustomizationMaterials, ATattooMaskThatIsNoTextureIsNotUsed) {
    const std::u16string mask = tattoo_mask_path(2, 1);
    // The path now leads to an asset of another class. Loading succeeds, and it is the class of
    // the loaded object that must be noticed.
    E::register_asset(mask, VekSim::find_class(u"/Script/Engine.MaterialInstanceConstant"));
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(31, 1, 2, 2);  // tattoo only, preset 2 (head mask)
    std::vector<std::u16string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    const bool settled = inspect_player_customization(Table, entry, 0, World->pawn(), component);
    set_main_log_sink(nullptr);
    // The registry entry is put back to a texture before the checks, so nothing after this finds
    // the wrong class under that path.
    E::register_asset(mask, VekSim::find_class(u"/Script/Engine.Texture2D"));
    EXPECT_FALSE(settled);
    EXPECT_TRUE(entry.work[0].incomplete);
    EXPECT_EQ(get_slot_material(component, 0), head);
    bool logged = false;
    for (const auto& line : lines) logged |= line.find(u"stage=tattoo-texture-not-ready") != std::u16string::npos;
    EXPECT_TRUE(logged);
}

// A slot that cannot be read, or a component that names fewer slots than it has materials, leaves
// the role to be tried again.
TEST_F(CustomizationMaterials, UnreadableSlotsAndShortSlotListsAreRetried) {
    UObject* head = material(u"MI_Skin_Head");
    // The faults concern reading a slot, the number of materials the component reports, and the
    // parent of a newly made copy.
    enum class Fault { SlotUnreadable, FewerNamesThanMaterials, CopyOfAnotherParent };
    struct Case {
        const char* name;
        Fault fault;
        const char16_t* status;  // the role's status afterwards ("" none)
    } cases[] = {
        {"the slot's material cannot be read", Fault::SlotUnreadable, u""},
        {"one material more than slot names", Fault::FewerNamesThanMaterials, u"body-customization-material-layout-unreadable"},
        {"the material library answers with a copy of another material", Fault::CopyOfAnotherParent, u""},
    };
    // The library's functions are called on its default object, so that object is the place to
    // look the function up.
    UObject* library = UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.Default__KismetMaterialLibrary");
    ASSERT_NE(library, nullptr);
    RC::Unreal::UFunction* create = library->GetFunctionByNameInChain(u"CreateDynamicMaterialInstance");
    ASSERT_NE(create, nullptr);
    std::uint32_t player = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* component = component_with({{head, u"Head"}, {material(u"MI_Skin_Torso"), u"Torso"}});
        CustomizationEntry& entry = entry_for(++player, 1, 1, 0);
        RC::Unreal::UFunction* get_material = component->GetFunctionByNameInChain(u"GetMaterial");
        RC::Unreal::UFunction* count = component->GetFunctionByNameInChain(u"GetNumMaterials");
        ASSERT_TRUE(get_material != nullptr && count != nullptr);
        // Throws for slot 0 only. The torso slot stays readable, so the role has something to work
        // on and still has to be marked incomplete.
        NativeSwap read_swap(get_material, [&, original = get_material->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            if (c.fault == Fault::SlotUnreadable && E::Parms(f, parms).get<int32>(u"ElementIndex") == 0)
                throw RC::Unreal::FEngineError("material unreadable");
            original(self, parms, f);
        });
        // The mesh names two slots while the component now reports three materials. The third has
        // no name to classify it by, and the whole layout is rejected.
        NativeSwap count_swap(count, [&, original = count->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            original(self, parms, f);
            if (c.fault == Fault::FewerNamesThanMaterials) E::Parms(f, parms).set<int32>(u"ReturnValue", 3);
        });
        // The copy is made as usual and then given the eye material as its parent, so success of
        // the call alone is not proof of a usable copy.
        NativeSwap create_swap(create, [&, original = create->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
            original(self, parms, f);
            UObject* made = E::Parms(f, parms).get<UObject*>(u"ReturnValue");
            if (c.fault == Fault::CopyOfAnotherParent && made != nullptr) E::fields(made).set<UObject*>(u"Parent", material(u"MI_Eyes"));
        });
        EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
        // A rejected layout ends the inspection before slots are worked, so it leaves its mark in
        // the role's status text and not in the incomplete flag.
        if (c.fault != Fault::FewerNamesThanMaterials) EXPECT_TRUE(entry.work[0].incomplete);
        if (c.fault == Fault::CopyOfAnotherParent) EXPECT_TRUE(entry.work[0].slots.empty());
        if (*c.status != 0) EXPECT_EQ(entry.retry[0].status_text, c.status);
        if (c.fault == Fault::FewerNamesThanMaterials) EXPECT_EQ(get_slot_material(component, 0), head);  // nothing applied
    }
}

// The slot and parameter helpers refuse what they cannot verify: slots outside 0..255, a dead
// material, a parameter that reads back off by more than 1e-4.
TEST_F(CustomizationMaterials, SlotAndParameterHelpersRefuseWhatTheyCannotVerify) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    // No value means the slot could not be read. It differs from a value holding null, which means
    // the slot was read and is empty.
    EXPECT_FALSE(get_slot_material(component, 256).has_value());
    EXPECT_FALSE(get_slot_material(component, -1).has_value());
    UObject* gone = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    // The object still exists in memory and is merely marked as garbage. The slot keeps its head
    // material, so the refusal comes without a write.
    gone->MarkAsGarbage();
    EXPECT_FALSE(set_slot_material(component, 0, gone));
    EXPECT_EQ(get_slot_material(component, 0), head);

    UObject* working = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    E::fields(working).set<UObject*>(u"Parent", head);
    // Both writes succeed while the engine answers truthfully. The failures at the end can then
    // only come from the altered read-back.
    EXPECT_TRUE(set_scalar_parameter_verified(working, u"Tatto Color Intensity", 0.8f));
    EXPECT_TRUE(set_vector_parameter_verified(working, u"Tatto Color", {0.1f, 0.2f, 0.3f, 1.0f}));
    RC::Unreal::UFunction* scalar = working->GetFunctionByNameInChain(u"K2_GetScalarParameterValue");
    RC::Unreal::UFunction* vector = working->GetFunctionByNameInChain(u"K2_GetVectorParameterValue");
    ASSERT_TRUE(scalar != nullptr && vector != nullptr);
    NativeSwap scalar_swap(scalar, [original = scalar->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
        original(self, parms, f);
        E::Parms p(f, parms);
        // An offset of 0.01 is a hundred times the accepted 1e-4.
        p.set<float>(u"ReturnValue", p.get<float>(u"ReturnValue") + 0.01f);  // the engine rounds it
    });
    // Shifts the first float of the returned colour and leaves the other three alone, so one
    // component that is off is enough to fail the whole colour.
    NativeSwap vector_swap(vector, [original = vector->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
        original(self, parms, f);
        *static_cast<float*>(E::Parms(f, parms).value_ptr(u"ReturnValue")) += 0.01f;
    });
    EXPECT_FALSE(set_scalar_parameter_verified(working, u"Tatto Color Intensity", 0.8f));
    EXPECT_FALSE(set_vector_parameter_verified(working, u"Tatto Color", {0.1f, 0.2f, 0.3f, 1.0f}));
}

// A slot already showing a dynamic instance: the copies are made from its parent and carry its
// parameter values.
TEST_F(CustomizationMaterials, CopiesOfADynamicOriginalKeepItsParameters) {
    UObject* head = material(u"MI_Skin_Head");
    // Stands in the slot as a dynamic instance on top of the head material, with one value of its
    // own that the head material does not supply.
    UObject* original = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceDynamic"));
    E::fields(original).set<UObject*>(u"Parent", head);
    ASSERT_TRUE(set_scalar_parameter_verified(original, u"Tatto Normal Intensity", 0.33f));
    UObject* component = component_with({{head, u"Head"}});
    ASSERT_TRUE(set_slot_material(component, 0, original));
    CustomizationEntry& entry = entry_for(50, 1, 1, 0);  // skin colour only
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    UObject* working = get_slot_material(component, 0).value_or(nullptr);
    ASSERT_NE(working, nullptr);
    ASSERT_NE(working, original);
    // The copy hangs from the head material and not from the dynamic original, so layers do not
    // pile up when a slot is taken again. The value set on the original therefore has to be copied
    // over.
    EXPECT_EQ(read_object_property(working, u"Parent"), head);
    EXPECT_EQ(call_get_scalar_parameter(working, u"K2_GetScalarParameterValue", u"Tatto Normal Intensity"), 0.33f);
}

// The override list of a mesh component is cleared slot by slot, then emptied; a list of more than
// 256 entries is left alone.
TEST_F(CustomizationMaterials, OverrideListsAreClearedSlotBySlotThenEmptied) {
    UObject* component = component_with({{material(u"MI_Skin_Head"), u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    // Writing slot 1 makes the override list two entries long, with slot 0 empty. Both entries are
    // counted and written below, the empty one included.
    ASSERT_TRUE(set_slot_material(component, 1, material(u"MI_Skin_Torso")));
    RC::Unreal::UFunction* set_material = component->GetFunctionByNameInChain(u"SetMaterial");
    ASSERT_NE(set_material, nullptr);
    int writes = 0;
    NativeSwap swap(set_material, [&, original = set_material->GetNativeFunction()](UObject* self, void* parms, RC::Unreal::UFunction* f) {
        ++writes;
        original(self, parms, f);
    });
    auto& overrides = E::fields(component).ref<FScriptArray>(u"OverrideMaterials");
    ASSERT_EQ(overrides.Num(), 2);
    // Despite its name this call empties the list: a SetMaterial for each entry and then the
    // removal of the entries themselves.
    const OverrideClearResult cleared = read_override_materials(component);
    EXPECT_TRUE(cleared.array_found);
    EXPECT_EQ(cleared.found, 2);
    EXPECT_EQ(cleared.cleared, 2);
    EXPECT_TRUE(cleared.succeeded);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(overrides.Num(), 0);

    // One entry above the limit of 256. Add on such an array leaves the new memory as it is, so it
    // is set to null before anything can read it as pointers.
    overrides.Add(257, sizeof(UObject*));
    std::memset(overrides.GetData(), 0, 257 * sizeof(UObject*));
    writes = 0;
    const OverrideClearResult too_many = read_override_materials(component);
    EXPECT_EQ(too_many.found, 257);
    EXPECT_EQ(too_many.cleared, 0);
    EXPECT_FALSE(too_many.succeeded);
    // The length is checked before the first slot is cleared, so a list that is too long is not
    // left half done.
    EXPECT_EQ(writes, 0);
}

// Status words of one role are reported once per change, even when the other role's words come
// in between.
TEST_F(CustomizationMaterials, ARolesRepeatedStatusIsReportedOnce) {
    CustomizationEntry& entry = entry_for(30, 1, 1, 0);
    // Without a mesh the inspection ends at the same status each time, which gives a message to
    // repeat.
    UObject* bare = NewObject(World->pawn(), VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));  // no mesh
    std::vector<std::u16string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    // The roles alternate, so each status differs from the one directly before it. With one
    // remembered status for both roles, four lines would be written and not two.
    for (int role : {0, 1, 0, 1}) EXPECT_FALSE(inspect_player_customization(Table, entry, role, World->pawn(), bare));
    set_main_log_sink(nullptr);
    std::size_t body = 0;
    std::size_t head = 0;
    for (const auto& line : lines) {
        body += line.find(u"stage=body-customization-asset-unreadable") != std::u16string::npos;
        head += line.find(u"stage=head-customization-asset-unreadable") != std::u16string::npos;
    }
    EXPECT_EQ(body, 1u);
    EXPECT_EQ(head, 1u);
}

// A published slot found showing nothing at all is contested, not settled.
TEST_F(CustomizationMaterials, APublishedSlotFoundEmptyIsContested) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    CustomizationEntry& entry = entry_for(9, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    ASSERT_EQ(entry.work[0].slots.size(), 1u);
    // Neither an override nor the mesh's own entry: the slot reads as empty.
    auto& overrides = E::fields(component).ref<FScriptArray>(u"OverrideMaterials");
    ASSERT_GE(overrides.Num(), 1);
    // Set directly in the list, without SetMaterial, as if another writer had changed it
    // unnoticed.
    static_cast<UObject**>(overrides.GetData())[0] = nullptr;
    UObject* mesh = E::fields(component).get<UObject*>(u"SkinnedAsset");
    UScriptStruct* slot = VekSim::find_struct(u"/Script/Engine.SkeletalMaterial");
    E::Parms(slot, E::fields(mesh).ref<FScriptArray>(u"Materials").GetData()).set<UObject*>(u"MaterialInterface", nullptr);
    // Makes sure the slot really reads as empty and not as unreadable, since the two are treated
    // differently.
    ASSERT_EQ(get_slot_material(component, 0), std::optional<UObject*>(nullptr));
    // There is no material to build new copies from, so the role cannot take the slot back. In
    // SettledWorkChecks only the override is emptied; the mesh's own material shows again and is
    // taken.
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_EQ(entry.retry[0].status_text, u"body-customization-contested");
}

TEST_F(CustomizationMaterials, ContestedAndRetired) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    CustomizationEntry& entry = entry_for(9, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    ASSERT_EQ(entry.work[0].slots.size(), 1u);
    EXPECT_FALSE(Table.leases.entries.empty());
    // Another writer replaces the published material: contested, retried after the back-off.
    ASSERT_TRUE(set_slot_material(component, 0, material(u"MI_Skin_Torso")));
    // The first contest in an epoch is answered at once: the slot is taken again over the new material.
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_EQ(entry.retry[0].retry_kind, CustomizationRetryState::kContested);
    EXPECT_EQ(entry.retry[0].contest_attempts, 1u);
    EXPECT_EQ(entry.retry[0].status_text, u"body-customization-contested");
    // The new copy is built over the material the other writer put there. The last material found
    // in the slot becomes the new original, which is also what a later give-back would restore.
    EXPECT_EQ(read_object_property(get_slot_material(component, 0).value_or(nullptr), u"Parent"), material(u"MI_Skin_Torso"));
    // Replaced again within the back-off: the role waits.
    ASSERT_TRUE(set_slot_material(component, 0, head));
    // The contest just answered started a wait of 750 ms, and this call follows at once.
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_EQ(entry.retry[0].status_text, u"body-customization-retry-wait");
    EXPECT_EQ(get_slot_material(component, 0), head);

    // The component dies: the slots are released without a material call, the leases with them.
    entry.work[0].slots.push_back({0, make_verified_object_ref(head), {}, retain_rooted_object(Table.leases, head), true, {}, 0});
    // The mesh is removed and the component marked before the collection, so neither can be read
    // when the slots are retired.
    E::fields(component).set<UObject*>(u"SkinnedAsset", nullptr);
    component->MarkAsGarbage();
    E::collect_garbage();
    // Succeeds although nothing was written back. With the component gone there is nothing left to
    // restore, and holding on to the slots would pin their materials for good.
    EXPECT_TRUE(retire_customization_ownership(Table, entry.work[0], false));
    EXPECT_TRUE(entry.work[0].slots.empty());
    EXPECT_TRUE(Table.leases.entries.empty());
    // A leaving player whose slots are all given back leaves the table.
    retire_player_customization(Table, 9);
    EXPECT_EQ(Table.entries.count(9), 0u);
}

// What one inspection of a role does when the component, its mesh or its materials are not as the
// apply loop needs them.
TEST_F(CustomizationMaterials, InspectionOutcomes) {
    UObject* hands = material(u"MI_Skin_Hands_NoTattoo");
    // One material above the limit of 256.
    std::vector<std::pair<UObject*, const char16_t*>> many(257, {material(u"MI_Eyes"), u"Eyes"});
    // Two texts are compared. One is the role's own status, which goes with its back-off, and the
    // other is the last stage logged for the whole entry; a stage can be logged without the role
    // having a status.
    struct Case {
        const char* name;
        std::vector<std::pair<UObject*, const char16_t*>> slots;
        int role;
        std::uint8_t flags;
        std::uint16_t preset;
        bool foreign_actor;
        bool no_asset;
        bool result;
        const char16_t* retry_status;  // the role's status text ("" for none)
        const char16_t* logged;        // the entry's last logged customization stage ("" for none)
        bool slot0_replaced;
    };
    // The roles treat a component of another actor differently: a foreign body is not settled and
    // is to be tried again, while a foreign head counts as nothing to do. A tattoo the material
    // cannot show counts as settled too. With the skin on, the slot is still replaced for its
    // colour.
    const Case cases[] = {
        {"body of another actor", {{hands, u"Hands"}}, 0, 1, 0, true, false, false, u"", u"player-body-not-ready", false},
        {"head of another actor", {{hands, u"Hands"}}, 1, 1, 0, true, false, true, u"", u"", false},
        {"mesh without asset", {{hands, u"Hands"}}, 0, 1, 0, false, true, false, u"body-customization-asset-unreadable",
         u"body-customization-asset-unreadable", false},
        {"no material", {}, 0, 1, 0, false, false, false, u"body-customization-material-layout-unreadable",
         u"body-customization-material-layout-unreadable", false},
        {"257 materials", many, 0, 1, 0, false, false, false, u"body-customization-material-layout-unreadable",
         u"body-customization-material-layout-unreadable", false},
        {"no skin slot", {{material(u"MI_Eyes"), u"Eyes"}}, 0, 1, 0, false, false, false, u"", u"no-verified-skin-slots", false},
        {"tattoo without its switch, skin off", {{hands, u"Hands"}}, 0, 2, 2, false, false, true, u"",
         u"tattoo-static-permutation-unsupported", false},
        {"tattoo without its switch, skin on", {{hands, u"Hands"}}, 0, 3, 2, false, false, true, u"",
         u"tattoo-static-permutation-unsupported", true},
    };
    std::uint32_t player = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* component = component_with(c.slots);
        if (c.no_asset) E::fields(component).set<UObject*>(u"SkinnedAsset", nullptr);
        UObject* actor = c.foreign_actor ? NewObject(Package, VekSim::find_class(u"/Script/Engine.Actor")) : World->pawn();
        CustomizationEntry& entry = entry_for(++player, 1, c.flags, c.preset);
        EXPECT_EQ(inspect_player_customization(Table, entry, c.role, actor, component), c.result);
        EXPECT_EQ(entry.retry[c.role].status_text, c.retry_status);
        EXPECT_EQ(entry.status, c.logged);
        if (c.logged == std::u16string_view(u"no-verified-skin-slots")) {
            EXPECT_TRUE(entry.work[0].no_verified_slots);
            EXPECT_EQ(entry.retry[0].retry_kind, CustomizationRetryState::kApplyIncomplete);
        }
        if (c.retry_status == std::u16string_view(u"body-customization-material-layout-unreadable")) {
            // An unreadable layout waits under its own kind, starting at 5000 ms like incomplete
            // work.
            EXPECT_EQ(entry.retry[0].retry_kind, CustomizationRetryState::kOwnershipNotReleased);
            EXPECT_EQ(entry.retry[0].backoff_delay_ms, 5000);
        }
        // Slot 0 can be compared only where the component has a slot and a mesh to show it.
        if (!c.slots.empty() && !c.no_asset) {
            UObject* shown = get_slot_material(component, 0).value_or(nullptr);
            EXPECT_EQ(shown != c.slots[0].first, c.slot0_replaced);
            if (c.slot0_replaced) {
                // The colour was written to the copy and the tattoo map was not, so an unsupported
                // tattoo does not hold back the colour.
                EXPECT_TRUE(call_get_vector_parameter(shown, u"Change Diffuse color").has_value());
                EXPECT_EQ(call_get_texture_parameter(shown, u"Tatto Map").value_or(nullptr), nullptr);  // no tattoo written
            }
        }
        EXPECT_EQ(entry.work[c.role].tattoo_unsupported, c.logged == std::u16string_view(u"tattoo-static-permutation-unsupported"));
    }
    // A component on its way out is not inspected.
    UObject* dying = component_with({{hands, u"Hands"}});
    dying->MarkAsGarbage();
    CustomizationEntry& entry = entry_for(++player, 1, 1, 0);
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), dying));
    EXPECT_EQ(entry.retry[0].status_text, u"body-customization-component-unreadable");
    EXPECT_EQ(Table.created_materials, 2u);  // only the skin-on case above made materials
}

// Another writer that keeps replacing the published material: the role backs off, stands down on
// the 41st contest of the epoch, and starts again with a new revision.
TEST_F(CustomizationMaterials, ContestedRoleStandsDownUntilANewEpoch) {
    // With the clock in the test's hands, the waits pass without delay and the moment of the next
    // try can be compared exactly.
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    UObject* head = material(u"MI_Skin_Head");
    UObject* other = material(u"MI_Skin_Torso");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(60, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    for (int contest = 1; contest <= 40; ++contest) {
        ASSERT_TRUE(set_slot_material(component, 0, other));
        // 16 seconds is more than the longest wait of 15, so each contest falls after the back-off
        // and is answered.
        clock.advance_ms(16000);
        ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component)) << contest;
        ASSERT_EQ(entry.retry[0].contest_attempts, static_cast<std::uint32_t>(contest));
        ASSERT_NE(get_slot_material(component, 0), other);
    }
    ASSERT_TRUE(set_slot_material(component, 0, other));
    clock.advance_ms(16000);
    // The wait is over here as well, so the refusal comes from the number of contests. The slot is
    // left to the other writer.
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));  // the 41st
    EXPECT_TRUE(entry.retry[0].stood_down);
    EXPECT_EQ(entry.retry[0].status_text, u"body-customization-stood-down");
    EXPECT_EQ(get_slot_material(component, 0), other);
    const double next_retry = entry.retry[0].next_retry_ms;
    // A minute is far beyond any back-off. A role that merely waited would take the slot back now.
    clock.advance_ms(60000);
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));  // stays down
    EXPECT_EQ(get_slot_material(component, 0), other);
    EXPECT_EQ(entry.retry[0].next_retry_ms, next_retry);  // no retry is scheduled while down
    const std::uint64_t created = Table.created_materials;
    // A new revision is a new epoch: taken again at once.
    entry_for(60, 2, 1, 0);
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_FALSE(entry.retry[0].stood_down);
    // The count belongs to the epoch and starts from zero, so the new revision has its full 40
    // contests again.
    EXPECT_EQ(entry.retry[0].contest_attempts, 0u);
    // The other writer's material was in the slot when the epoch began, so it is the original the
    // new copy is built on.
    EXPECT_EQ(read_object_property(get_slot_material(component, 0).value_or(nullptr), u"Parent"), other);
    EXPECT_EQ(Table.created_materials, created + 2);
    EXPECT_TRUE(entry.retry[0].status_text.empty());

    // A contest backs the role off; a new revision in that wait starts afresh, so the next contest is
    // answered at once.
    ASSERT_TRUE(set_slot_material(component, 0, head));
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // Confirms that a wait is running. Without it, the immediate answer further down would prove
    // nothing.
    ASSERT_GT(entry.retry[0].next_retry_ms, Platform::monotonic_ms());
    entry_for(60, 3, 1, 0);
    // This inspection sees the new revision and ends the old wait. It has to come before the next
    // contest, which then counts as the first of its epoch.
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    ASSERT_TRUE(set_slot_material(component, 0, other));
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_NE(get_slot_material(component, 0), other);
}

// A mesh asset that carries another name under the same handle (renamed) starts a new epoch: a
// contest inside the back-off of the last one is answered at once.
TEST_F(CustomizationMaterials, ARenamedMeshAssetStartsANewEpoch) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    UObject* head = material(u"MI_Skin_Head");
    UObject* other = material(u"MI_Skin_Torso");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(61, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // Putting the original back over the working copy is a contest like any other, since the slot
    // no longer shows what the role published.
    ASSERT_TRUE(set_slot_material(component, 0, head));
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // The clock is not advanced in this test, so the wait that began here is still running at the
    // last inspection.
    ASSERT_GT(entry.retry[0].next_retry_ms, Platform::monotonic_ms());
    ASSERT_TRUE(set_slot_material(component, 0, other));
    // The remembered name is altered and not the asset's. The comparison sees the same difference
    // as after a renaming, while the handle stays equal.
    entry.retry[0].observed_asset_name += u" (renamed)";
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_NE(get_slot_material(component, 0), other);
}

// Native defaults asked for while the role waits out a back-off are worked at once: a give-back
// the game refused is tried again at the next inspection.
TEST_F(CustomizationMaterials, DefaultsAreWorkedAtOnceInsideABackOff) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(62, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    ASSERT_NE(get_slot_material(component, 0), head);
    // The new revision has no flags, which asks for the native materials and so for the slot to be
    // given back.
    entry_for(62, 2, 0, 0);
    RC::Unreal::UFunction* set_material = component->GetFunctionByNameInChain(u"SetMaterial");
    ASSERT_NE(set_material, nullptr);
    // A throwing SetMaterial makes the give-back fail while the slot goes on showing the working
    // copy.
    set_material->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    set_material->SetFailureMode(EFunctionFailure::None);
    ASSERT_NE(get_slot_material(component, 0), head);
    ASSERT_GT(entry.retry[0].next_retry_ms, Platform::monotonic_ms());
    // The clock has not moved since the wait was scheduled, so this try happens inside it. A
    // player who wants the defaults is not kept waiting with foreign colours.
    EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    EXPECT_EQ(get_slot_material(component, 0), head);
}

// Forgetting every player keeps an entry whose slots could not be given back, marked retired and
// wanting nothing.
TEST_F(CustomizationMaterials, ForgettingKeepsWhatCouldNotBeGivenBackMarkedRetired) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    CustomizationEntry& entry = entry_for(64, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    RC::Unreal::UFunction* set_material = component->GetFunctionByNameInChain(u"SetMaterial");
    ASSERT_NE(set_material, nullptr);
    // With SetMaterial throwing, the slot cannot be given back. Dropping the entry now would lose
    // the record of which original belongs there.
    set_material->SetFailureMode(EFunctionFailure::Throw);
    retire_all_customization_ownership(Table, true);
    set_material->SetFailureMode(EFunctionFailure::None);
    ASSERT_EQ(Table.entries.count(64), 1u);
    EXPECT_TRUE(Table.entries.at(64).retired);
    // With the flags cleared, the entry asks for nothing but the defaults, whatever the player had
    // chosen.
    EXPECT_EQ(Table.entries.at(64).packet[23], 0);
}

// A skin slot whose tattoo switch cannot be read is left out and keeps the role incomplete.
TEST_F(CustomizationMaterials, ATattooSwitchThatCannotBeReadLeavesTheRoleIncomplete) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* component = component_with({{head, u"Head"}});
    E::Parms runtime(VekSim::find_struct(u"/Script/Engine.StaticParameterSetRuntimeData"), E::fields(head).value_ptr(u"StaticParametersRuntime"));
    auto& switches = runtime.ref<FScriptArray>(u"StaticSwitchParameters");
    const int32 stride = VekSim::find_struct(u"/Script/Engine.StaticSwitchParameter")->GetPropertiesSize();
    // The list already had one entry and now has 601. The new ones are not filled in, so the
    // length must be refused before their contents are looked at.
    switches.Add(600, stride);  // more entries than a switch list may hold
    CustomizationEntry& entry = entry_for(63, 1, 2, 2);  // tattoo only, a preset with a head mask
    inspect_player_customization(Table, entry, 0, World->pawn(), component);
    // Removes the 600 entries from index 1 on and leaves the asset's own one, since the list
    // belongs to the loaded material itself.
    switches.Remove(1, 600, stride);
    EXPECT_TRUE(entry.work[0].incomplete);
    EXPECT_EQ(get_slot_material(component, 0), head);
}

// A settled work is checked slot by slot: a published slot emptied by another writer is contested;
// an unfinished work is completed; a slot the work never published is not looked at.
TEST_F(CustomizationMaterials, SettledWorkChecks) {
    UObject* head = material(u"MI_Skin_Head");
    UObject* eyes = material(u"MI_Eyes");
    struct Case {
        const char* name;
        // Runs between two inspections that are otherwise the same, so a difference in the outcome
        // comes from this change.
        std::function<void(CustomizationWork&, UObject* component)> change;
        bool contested;
    };
    const Case cases[] = {
        {"published slot emptied", [](CustomizationWork&, UObject* c) { ASSERT_TRUE(set_slot_material(c, 0, nullptr)); }, true},
        {"work left incomplete", [](CustomizationWork& w, UObject*) { w.incomplete = true; }, false},
        {"work without verified slots", [](CustomizationWork& w, UObject*) { w.no_verified_slots = true; }, false},
        {"unpublished slot showing another material",
         [eyes](CustomizationWork& w, UObject*) {
             // The index names the eye slot and the working material is one that slot does not
             // show. Taken for published, it would look contested; since it is not marked as
             // published, it must be passed over.
             OwnedMaterialSlot unpublished;
             unpublished.index = 1;
             unpublished.working = make_verified_object_ref(material(u"MI_Skin_Legs"));
             unpublished.original = make_verified_object_ref(eyes);
             w.slots.push_back(unpublished);
         },
         false},
    };
    std::uint32_t player = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UObject* component = component_with({{head, u"Head"}, {eyes, u"Eyes"}});
        CustomizationEntry& entry = entry_for(++player, 1, 1, 0);
        ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
        c.change(entry.work[0], component);
        const std::uint64_t created = Table.created_materials;
        // An emptied slot shows the mesh's own material again, which is taken again.
        EXPECT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
        // No retry kind means the second inspection finished the work without seeing a contest.
        EXPECT_EQ(entry.retry[0].retry_kind, c.contested ? CustomizationRetryState::kContested : CustomizationRetryState::kNone);
        if (c.contested) {
            EXPECT_EQ(entry.retry[0].contest_attempts, 1u);
            // The contested slot is taken anew with new materials, so the checks below, which
            // expect the old ones to be kept, do not apply.
            continue;
        }
        EXPECT_FALSE(entry.work[0].incomplete);
        EXPECT_FALSE(entry.work[0].no_verified_slots);
        EXPECT_NE(get_slot_material(component, 0), head);
        EXPECT_EQ(Table.created_materials, created);  // the published slot is kept, not made again
    }
}

TEST_F(CustomizationMaterials, RecordResetUnpinsGenerationsButKeepsTheGenerator) {
    IdentityMeshCacheRecord record;
    // Pinning puts the object into the root set and returns it, so the record holds these objects
    // alive until it is reset.
    record.private_visuals_component = pin_object_in_root_set(NewObject(Package, VekSim::find_class(u"/Script/Vek.CharacterVisualsComponent")));
    record.mutable_clone = pin_object_in_root_set(NewObject(Package, VekSim::find_class(u"/Script/CustomizableObject.CustomizableObjectInstance")));
    record.generated_mesh = pin_object_in_root_set(NewObject(Package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
    // The reset clears the record's fields, so the two pointers are kept here to look at the
    // objects afterwards. No collection runs in between, and they can still be read.
    UObject* clone = record.mutable_clone;
    UObject* mesh = record.generated_mesh;
    record.state = IdentityMeshCacheRecord::kReady;
    record.attempts = 2;
    reset_identity_visual_record(record);
    EXPECT_FALSE(clone->GetObjectItem()->IsRootSet());
    EXPECT_FALSE(mesh->GetObjectItem()->IsRootSet());
    // The component that generates the meshes is kept and stays pinned, while the clone and the
    // mesh it produced are let go. A new identity can then reuse it.
    ASSERT_NE(record.private_visuals_component, nullptr);
    EXPECT_TRUE(record.private_visuals_component->GetObjectItem()->IsRootSet());
    EXPECT_EQ(record.state, IdentityMeshCacheRecord::kIdle);
    EXPECT_EQ(record.attempts, 0);
    // 255 stands for no skin chosen, as it does for the head in an overlay record.
    EXPECT_EQ(record.skin_index, 255);
    EXPECT_EQ(record.stage, u"empty");
}

}  // namespace

namespace {

// The removal of an identity overlay from a body component.
class OverlayRemoval : public ::testing::Test {
protected:
    // Prepares a record as if an overlay were in place: a live component of the pawn, a body whose
    // slots were overridden, and a head and stage that a removal has to reset.
    void SetUp() override {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        VekMP::main_log_fold().flush_all([](const std::string&) {});
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        Body = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
        Overlay = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"IdentityHead");
        Record.overlay = Overlay;
        // The pointer and the handle have to name the same object. RemovalTargets shows that a
        // record in which they differ is treated as having no overlay.
        Record.handle = make_weak_object_handle(Overlay);
        Record.parent = Body;
        // Bit n stands for slot n, so 0b101 marks slots 0 and 2 as overridden.
        Record.overridden_slots = 0b101;
        Record.head_index = 4;
        Record.stage = u"layered-player-body-identity-head";
        // Gives slot 0 a real override, so its disappearance can be seen. Slot 2 is marked without
        // one.
        ASSERT_TRUE(set_material(Body, 0, E::load_asset(u"/Game/Assets/Characters/Humans/Materials/MI_Eyes.MI_Eyes")));
    }
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* Body = nullptr;
    UObject* Overlay = nullptr;
    IdentityOverlayRecord Record;
};

TEST_F(OverlayRemoval, GiveBackFailureWaits) {
    int calls = 0;
    // Counts the call and then refuses, as when the customization on the overlay's head cannot be
    // given back yet.
    const OverlayGiveBack refuse = [&](UObject*) { return ++calls, false; };
    EXPECT_FALSE(restore_identity_owned_sections(Pawn, Body, Record, refuse));
    EXPECT_EQ(Record.stage, u"customization-head-retirement-pending");
    EXPECT_FALSE(restore_identity_owned_sections(Pawn, Body, Record, refuse));  // within 150 ms: nothing tried
    // The second attempt came within the waiting time and did not reach the callback.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(restore_identity_owned_sections(Pawn, Body, Record, nullptr));
}

TEST_F(OverlayRemoval, ClearedAndBodyRestored) {
    UObject* seen = nullptr;
    // No default body is passed, so the body to restore has to come from the record's parent. The
    // callback keeps the overlay it was given and agrees to the removal.
    ASSERT_TRUE(restore_identity_owned_sections(Pawn, nullptr, Record, [&](UObject* overlay) { return seen = overlay, true; }));
    EXPECT_EQ(seen, Overlay);
    EXPECT_EQ(Record.stage, u"cleared");
    EXPECT_EQ(Record.head_index, 255);
    EXPECT_EQ(Record.overlay, nullptr);
    EXPECT_EQ(Record.overridden_slots, 0u);
    // The body has no mesh here, so a slot without an override reads as null and not as a mesh
    // material.
    EXPECT_EQ(get_slot_material(Body, 0), nullptr);  // the overridden slot given back
    EXPECT_TRUE(Overlay->IsGarbage() || !is_live_object(Overlay));
}

TEST_F(OverlayRemoval, VanishedOverlayAndBody) {
    Overlay->MarkAsGarbage();
    Body->MarkAsGarbage();
    // After the collection the handle no longer resolves and the parent cannot be written. The
    // removal still has to end as cleared, or the record would wait forever for objects that are
    // gone.
    E::collect_garbage();
    ASSERT_TRUE(restore_identity_owned_sections(Pawn, nullptr, Record, [](UObject*) { return true; }));
    EXPECT_EQ(Record.stage, u"cleared");
    EXPECT_FALSE(Record.hidden_sections.any());
}

TEST_F(OverlayRemoval, StageReportsOnlyChanges) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(5000);
    std::vector<std::u16string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    label_identity_head_overlay(Record, u"", u"identity-head-hide-pending");
    clock.advance_ms(2000);  // past the log's fold: a repeated line would be written again
    label_identity_head_overlay(Record, u"", u"identity-head-hide-pending");
    label_identity_armor_layer(Record, u"remote single-mesh identity", u"bound");
    set_main_log_sink(nullptr);
    // Three calls, two lines: the repeated stage is held back by the record itself, since the
    // fold's time had already passed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"identity head overlay: identity-head-hide-pending");
    EXPECT_EQ(lines[1], u"remote single-mesh identity: bound");
}

// The body's hidden sections are shown again before the overlay goes; masks of levels the mesh
// does not have are dropped.
TEST_F(OverlayRemoval, HiddenSectionsAreShownAgain) {
    UObject* mesh = NewObject(Pawn->GetOuterPrivate(), VekSim::find_class(u"/Script/Engine.SkeletalMesh"));
    // Two levels of detail, 0 and 1, so the mask set for level 5 below has no counterpart in the
    // mesh.
    E::fields(mesh).set<int32>(u"LODCount", 2);
    ASSERT_TRUE(set_skeletal_mesh_asset(Body, mesh));
    ASSERT_TRUE(show_material_section(Body, 2, false, 0));
    // Confirms that the section is hidden before the removal, so the later result is a change and
    // not the initial state.
    ASSERT_EQ(is_material_section_shown(Body, 2, 0), false);
    // Bit 2 at level 0 stands for the section just hidden on the body. The record has to match,
    // because the removal shows again what is recorded.
    Record.hidden_sections.lods[0].set(2);
    Record.hidden_sections.lods[5].set(1);
    ASSERT_TRUE(restore_identity_owned_sections(Pawn, nullptr, Record, [](UObject*) { return true; }));
    EXPECT_EQ(Record.stage, u"cleared");
    EXPECT_EQ(is_material_section_shown(Body, 2, 0), true);
    EXPECT_FALSE(Record.hidden_sections.any());
}

// A record reset again and again (each Welcome of a flood resets the local one, each new player
// brings its own) labels its stage anew each time: the line is written once a second, the next one
// with the count of those left out.
TEST_F(OverlayRemoval, StageOfRecordsResetByAFloodIsFolded) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(5000);
    std::vector<std::u16string> lines;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    for (int i = 0; i < 100; ++i) {
        // A new record has no earlier stage, so its own check for changes lets the line through
        // each time. What holds the lines back here is the fold of the log.
        IdentityOverlayRecord fresh;
        label_identity_armor_layer(fresh, u"flooded single-mesh identity", u"native-mutable-head");
        // A hundred rounds of 5 ms take 500 ms and stay within the fold's second: the first line
        // is written and 99 are held back.
        clock.advance_ms(5);
    }
    // Moves past the second, so the next line is written again and carries the number of those
    // left out.
    clock.advance_ms(1000);
    IdentityOverlayRecord fresh;
    label_identity_armor_layer(fresh, u"flooded single-mesh identity", u"native-mutable-head");
    set_main_log_sink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"flooded single-mesh identity: native-mutable-head",
                                                  u"flooded single-mesh identity: native-mutable-head (99 similar lines left out)"}));
}

}  // namespace

namespace {

// Overridden slots leave the mask only when the override reads back empty.
TEST_F(OverlayRemoval, OverriddenSlotsClearOnlyAfterAVerifiedWrite) {
    struct Case {
        const char* name;
        UObject* component;
        std::uint64_t mask;
        bool cleared;
        std::uint64_t left;
    };
    // A scene component has no material slots, so the override cannot be verified as cleared and
    // the mask keeps its bits for a later try.
    UObject* no_materials = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    // With the component gone there is nothing left to clear, and the bits are dropped as done.
    UObject* gone = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    gone->MarkAsGarbage();
    const Case cases[] = {
        {"written and read back", Body, 0b101, true, 0},
        {"nothing to clear", Body, 0, true, 0},
        {"component without material slots", no_materials, 0b11, false, 0b11},
        {"component gone", gone, 0b11, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function changes the mask in place, and the case table is constant.
        std::uint64_t mask = c.mask;
        EXPECT_EQ(clear_override_material_slots(c.component, mask), c.cleared);
        EXPECT_EQ(mask, c.left);
    }
    EXPECT_EQ(get_slot_material(Body, 0), nullptr);
}

// Who is hidden, destroyed and given back depends on what the record's handle and parent still name.
TEST_F(OverlayRemoval, RemovalTargets) {
    const auto give_back = [](UObject*) { return true; };
    // Belongs to another actor, made only for this. It can be hidden like any component, but it is
    // not the pawn's to destroy.
    UObject* outsider = NewObject(NewObject(Pawn->GetOuterPrivate(), VekSim::find_class(u"/Script/Engine.Actor")),
                                  VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
    {
        SCOPED_TRACE("an overlay that is not the actor's own is hidden and forgotten, not destroyed");
        Record.overlay = outsider;
        Record.handle = make_weak_object_handle(outsider);
        ASSERT_TRUE(restore_identity_owned_sections(Pawn, nullptr, Record, give_back));
        EXPECT_EQ(Record.stage, u"cleared");
        EXPECT_TRUE(is_live_object(outsider));
        EXPECT_EQ(read_bool_property_value(outsider, u"bVisible"), false);
        EXPECT_EQ(read_bool_property_value(outsider, u"bHiddenInGame"), true);
    }
    {
        SCOPED_TRACE("a handle that names another object is no overlay: that object is left alone");
        UObject* other = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"Other");
        // Starts from an empty record, without a parent or marked slots, so the outcome depends
        // only on the pointer and the handle that disagree.
        Record = IdentityOverlayRecord{};
        Record.overlay = Overlay;
        Record.handle = make_weak_object_handle(other);
        ASSERT_TRUE(restore_identity_owned_sections(Pawn, nullptr, Record, give_back));
        EXPECT_TRUE(is_live_object(other));
        EXPECT_NE(read_bool_property_value(other, u"bHiddenInGame"), true);
    }
    {
        SCOPED_TRACE("no parent recorded: the default body gets its slots back");
        // The first block removed this override, so slot 0 is filled again.
        ASSERT_TRUE(set_material(Body, 0, E::load_asset(u"/Game/Assets/Characters/Humans/Materials/MI_Eyes.MI_Eyes")));
        Record = IdentityOverlayRecord{};
        Record.overlay = Overlay;
        Record.handle = make_weak_object_handle(Overlay);
        Record.overridden_slots = 0b1;
        // The record has no parent, and the body passed in takes its place. With a parent recorded
        // this argument is not used, as the last block shows.
        ASSERT_TRUE(restore_identity_owned_sections(Pawn, Body, Record, give_back));
        EXPECT_EQ(get_slot_material(Body, 0), nullptr);
    }
    {
        SCOPED_TRACE("a parent that is gone loses its masks without a call");
        UObject* gone = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"));
        ASSERT_TRUE(set_material(Body, 1, E::load_asset(u"/Game/Assets/Characters/Humans/Materials/MI_Eyes.MI_Eyes")));
        Record = IdentityOverlayRecord{};
        Record.parent = gone;
        Record.hidden_sections.lods[0].set(2);
        // Bit 1 stands for slot 1, the slot filled on the body above. Falling back to the body by
        // mistake would clear it.
        Record.overridden_slots = 0b10;
        gone->MarkAsGarbage();
        ASSERT_TRUE(restore_identity_owned_sections(Pawn, Body, Record, give_back));
        EXPECT_FALSE(Record.hidden_sections.any());
        EXPECT_NE(get_slot_material(Body, 1), nullptr);  // the default body is not the target
    }
}

TEST_F(OverlayRemoval, AnUnclearedSlotKeepsTheOverlayPending) {
    // A parent without material slots never confirms the clearing, so the removal cannot get past
    // that step.
    Record.parent = NewObject(Pawn, VekSim::find_class(u"/Script/Engine.SceneComponent"));
    EXPECT_FALSE(restore_identity_owned_sections(Pawn, nullptr, Record, [](UObject*) { return true; }));
    EXPECT_EQ(Record.stage, u"identity-owned-sections-restore-pending");
    // The mask is kept whole, so a later try still knows which slots to clear.
    EXPECT_EQ(Record.overridden_slots, 0b101u);
    int calls = 0;
    EXPECT_FALSE(restore_identity_owned_sections(Pawn, nullptr, Record, [&](UObject*) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);  // within 150 ms nothing is tried again
}

}  // namespace

namespace {

// Giving back owned slots: what happened to the component decides what is written and released.
TEST_F(CustomizationMaterials, RetireOutcomes) {
    // Slot 0 of the component owned by the work; the change is made after the slot was taken.
    using Change = std::function<void(UObject* component, CustomizationWork& work)>;
    // Lengthens the override list to the given count with empty entries. The added memory is not
    // initialised by Add, so it is set to null.
    const auto pad_overrides = [](UObject* c, int32 count) {
        auto& overrides = E::fields(c).ref<FScriptArray>(u"OverrideMaterials");
        const int32 had = overrides.Num();
        overrides.Add(count - had, sizeof(UObject*));
        std::memset(static_cast<UObject**>(overrides.GetData()) + had, 0, static_cast<std::size_t>(count - had) * sizeof(UObject*));
    };
    // The reference is made while the material is alive and the material is marked as garbage
    // afterwards. The result has a proper name and handle but no longer leads to a usable object.
    const auto gone_material = [this] {
        UObject* gone = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstanceConstant"));
        const ObjectRef ref = make_verified_object_ref(gone);
        gone->MarkAsGarbage();
        return ref;
    };
    // A true result with no slots left means the record is finished, even if nothing was written.
    // A false one means the slot and its leases are kept for another try.
    struct Case {
        const char* name;
        Change change;
        bool retry_unconfigured;
        bool result;
        std::size_t slots_left;
        const char* line;             // in the main log ("" for none)
        const char16_t* slot0;        // what slot 0 shows afterwards: the original, the legs material or unchecked
        std::size_t leases_left;      // leases still held (an owned slot holds two: original and snapshot;
                                      // a slot whose original was swapped for a gone one keeps the
                                      // original's lease under its old key)
    };
    const char16_t* kHead = u"MI_Skin_Head";
    const char16_t* kLegs = u"MI_Skin_Legs";
    // What cannot be read is kept, and what is known to be replaced is let go without a write,
    // since the original has no place on another mesh. 256 materials are still worked and 257 are
    // not. With two materials the valid slots are 0 and 1, so index 2 is dropped.
    const Case cases[] = {
        {"settled: written back", [](UObject*, CustomizationWork&) {}, false, true, 0, "", kHead, 0},
        {"configured slots kept in retry-unconfigured mode", [](UObject*, CustomizationWork&) {}, true, true, 1, "", nullptr, 2},
        {"component gone", [](UObject* c, CustomizationWork&) { c->MarkAsGarbage(); }, false, true, 0, "reason=component-retired slots=1",
         nullptr, 0},
        {"mesh asset replaced",
         [this](UObject* c, CustomizationWork&) {
             // Another mesh is readable and known to differ, unlike the null asset further down,
             // which only says that nothing could be read.
             E::fields(c).set<UObject*>(u"SkinnedAsset", NewObject(Package, VekSim::find_class(u"/Script/Engine.SkeletalMesh")));
         },
         false, true, 0, "reason=mesh-asset-replaced", nullptr, 0},
        {"mesh asset of the same name in another slot",
         [](UObject*, CustomizationWork& w) { w.mesh_asset.handle += 1; }, false, true, 0, "reason=mesh-asset-replaced", nullptr, 0},
        {"component unreadable", [](UObject*, CustomizationWork& w) { w.component.handle = (WeakObjectHandle{0x80000000u} << 32) | 1u; },
         false, false, 1, "reason=component-lifetime-readback-unavailable", nullptr, 2},
        {"mesh asset renamed", [](UObject*, CustomizationWork& w) { w.mesh_asset.full_name += u"_Old"; }, false, true, 0,
         "reason=mesh-asset-replaced", nullptr, 0},
        {"mesh asset unreadable", [](UObject* c, CustomizationWork&) { E::fields(c).set<UObject*>(u"SkinnedAsset", nullptr); }, false, false, 1,
         "reason=mesh-asset-readback-unavailable", nullptr, 2},
        {"another material in the slot", [](UObject* c, CustomizationWork&) { set_slot_material(c, 0, material(u"MI_Skin_Legs")); }, false,
         true, 0, "", kLegs, 0},
        {"256 materials", [&](UObject* c, CustomizationWork&) { pad_overrides(c, 256); }, false, true, 0, "", kHead, 0},
        {"257 materials", [&](UObject* c, CustomizationWork&) { pad_overrides(c, 257); }, false, false, 1,
         "reason=live-material-count-over-limit", nullptr, 2},
        {"slot at the material count", [](UObject*, CustomizationWork& w) { w.slots[0].index = 2; }, false, true, 0,
         "customization: slot index 2 is outside the live mesh material count 2; dropping it unwritten", nullptr, 0},
        {"original gone, its snapshot written", [&](UObject*, CustomizationWork& w) { w.slots[0].original = gone_material(); }, false,
         true, 0, "restoredFromSnapshot=1", nullptr, 1},
        {"original gone, snapshot without its lease",
         [&](UObject*, CustomizationWork& w) {
             w.slots[0].original = gone_material();
             // The snapshot still exists, but without its lease it is not used as a replacement
             // for the lost original.
             w.slots[0].recovery_lease = 0;
         },
         false, false, 1, "reason=original-material-unavailable", nullptr, 2},
    };
    std::uint32_t player = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases leave leases behind. Starting from none makes the expected count belong to
        // the present case alone.
        Table.leases = {};
        UObject* head = material(u"MI_Skin_Head");
        UObject* component = component_with({{head, u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
        CustomizationEntry& entry = entry_for(++player, 1, 1, 0);
        ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
        ASSERT_EQ(entry.work[0].slots.size(), 1u);
        // The slot has been taken and is shown by now, so the change meets finished work.
        c.change(component, entry.work[0]);
        std::vector<std::u16string> lines;
        set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
        // The count only grows, and it serves as the start of the range of breadcrumbs this call
        // adds.
        const std::uint32_t crumbs_before = crash_breadcrumb_count();
        EXPECT_EQ(retire_customization_ownership(Table, entry.work[0], c.retry_unconfigured), c.result);
        set_main_log_sink(nullptr);
        // Once the component was inspected, every exit closes the inspection.
        bool inspected = false;
        for (std::uint32_t i = crumbs_before; i < crash_breadcrumb_count(); ++i)
            inspected = inspected || std::string(crash_breadcrumb_slot(i).op) == "customization-restore-inspect";
        if (inspected) {
            // A crash report names the last operation begun. An exit that left the inspection open
            // would blame it for a later crash, so the last breadcrumb has to close it for this
            // same component.
            const CrashBreadcrumb& last = crash_breadcrumb_slot(crash_breadcrumb_count() - 1);
            EXPECT_STREQ(last.op, "returned");
            EXPECT_EQ(last.primary, reinterpret_cast<std::uintptr_t>(component));
        }
        // The main log's event lines carry their own tick.
        for (const auto& line : lines)
            if (line.find(u"event=") != std::u16string::npos) EXPECT_EQ(line.rfind(u"tickMs=", 0), 0u) << std::string(line.begin(), line.end());
        EXPECT_EQ(entry.work[0].slots.size(), c.slots_left);
        if (*c.line != 0) {
            const std::u16string wanted(c.line, c.line + std::strlen(c.line));
            bool seen = false;
            for (const auto& line : lines) seen = seen || line.find(wanted) != std::u16string::npos;
            EXPECT_TRUE(seen) << c.line;
        }
        if (c.slot0 != nullptr) {
            EXPECT_EQ(get_slot_material(component, 0), material(c.slot0));
        }
        EXPECT_EQ(Table.leases.entries.size(), c.leases_left);
        if (c.slots_left == 0) {
            // An empty name shows that the record was reset along with its last slot. While a slot
            // remains, the name is needed to recognise the component again.
            EXPECT_TRUE(entry.work[0].component.full_name.empty());
        } else {
            EXPECT_FALSE(entry.work[0].component.full_name.empty());
        }
    }
}

// A record that owns nothing is cleared, except in retry-unconfigured mode.
TEST_F(CustomizationMaterials, ARecordWithoutSlotsIsClearedOutsideRetryMode) {
    UObject* component = component_with({{material(u"MI_Skin_Head"), u"Head"}});
    CustomizationWork work;
    work.component = make_verified_object_ref(component);
    // Any value other than zero will do; it shows whether the record was reset or left as it was.
    work.revision = 5;
    EXPECT_TRUE(retire_customization_ownership(Table, work, true));
    EXPECT_EQ(work.revision, 5u);
    EXPECT_TRUE(retire_customization_ownership(Table, work, false));
    EXPECT_EQ(work.revision, 0u);
    EXPECT_EQ(work.component.handle, 0u);
}

// The pass driver: a held role is worked at once when the hold ends; the stage names an unsupported
// tattoo.
TEST_F(CustomizationMaterials, DriverWorksAHeldRoleWhenItsHoldEndsAndNamesTheStage) {
    UObject* component = component_with({{material(u"MI_Skin_Head"), u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    CustomizationEntry& entry = entry_for(42, 1, 1, 0);
    // The roles are not marked for work and are not due before 5000, so neither reason can start
    // an inspection at 1000 or 1100. Only the end of the hold can.
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.next_inspection_ms[0] = entry.next_inspection_ms[1] = 5000;
    // The true argument holds the body role. No head component is passed, so the head role has
    // nothing to work on.
    restore_customization_defaults(Table, 42, World->pawn(), component, nullptr, 1000, true, false);
    EXPECT_TRUE(entry.work[0].slots.empty());
    restore_customization_defaults(Table, 42, World->pawn(), component, nullptr, 1100, false, false);
    EXPECT_FALSE(entry.work[0].slots.empty()) << "worked at once after the hold";
    // The next look follows 750 ms after the time passed in, at 1850, and no longer at the 5000
    // set above.
    EXPECT_EQ(entry.next_inspection_ms[0], 1100 + 750.0);
    // A retired entry is not driven.
    entry.retired = true;
    // Marked for work and overdue, the role would be inspected at once if the entry were not
    // retired. Both marks must still be there afterwards.
    entry.role_dirty[0] = true;
    entry.next_inspection_ms[0] = 0;
    restore_customization_defaults(Table, 42, World->pawn(), component, nullptr, 1200, false, false);
    EXPECT_EQ(entry.next_inspection_ms[0], 0.0);
    EXPECT_TRUE(entry.role_dirty[0]);
    entry.retired = false;

    // Puts the next inspection out of reach, so the calls below only work out the stage from the
    // fields set by hand.
    entry.next_inspection_ms[0] = entry.next_inspection_ms[1] = 1e18;
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.body_result = entry.head_result = true;
    entry.packet[23] = 3;
    entry.work[0].tattoo_unsupported = true;
    restore_customization_defaults(Table, 42, World->pawn(), component, nullptr, 2000, false, false);
    EXPECT_EQ(entry.status, u"partially-applied-unsupported-tattoo");
    entry.work[0].tattoo_unsupported = false;
    // The tattoo mark is gone, so a newly computed stage would have another name. That the old
    // text stays shows that none was computed.
    entry.work[1].incomplete = true;
    restore_customization_defaults(Table, 42, World->pawn(), component, nullptr, 2000, false, false);
    EXPECT_EQ(entry.status, u"partially-applied-unsupported-tattoo") << "no stage while a record is incomplete";
}

// Pending lines of one record are written at most once every 5 s.
TEST_F(CustomizationMaterials, RestorePendingIsLoggedOnceEveryFiveSeconds) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.counter_ns = 1'000'000'000;
    UObject* component = component_with({{material(u"MI_Skin_Head"), u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    CustomizationEntry& entry = entry_for(40, 1, 1, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    // Without a mesh the give-back cannot check which mesh it faces, so every call in the loop
    // ends as pending.
    E::fields(component).set<UObject*>(u"SkinnedAsset", nullptr);
    std::vector<std::string> traced;
    Table.trace = [&](std::string_view text) { traced.emplace_back(text); };
    // The line at 1000 starts the five seconds. 1600 and 5999 fall inside them, and 6000 is
    // exactly 5000 later and is written again, which makes two.
    for (double at : {1000.0, 1600.0, 5999.0, 6000.0}) {
        clock.counter_ns = static_cast<std::int64_t>(at * 1e6);
        EXPECT_FALSE(retire_customization_ownership(Table, entry.work[0], false));
    }
    // The callback refers to the local list, so it is taken out of the table before the end of the
    // test.
    Table.trace = nullptr;
    std::size_t pending = 0;
    for (const auto& line : traced) pending += line.find("event=customization-restore-pending reason=mesh-asset-readback-unavailable") == 0;
    EXPECT_EQ(pending, 2u);
}

// A leaving player: an entry whose slots were all given back leaves the table; one that keeps a
// slot stays, retired, with its revision and flags cleared and both roles to be worked again.
TEST_F(CustomizationMaterials, LeavingPlayerKeepsOnlyWhatItCouldNotGiveBack) {
    UObject* component = component_with({{material(u"MI_Skin_Head"), u"Head"}, {material(u"MI_Eyes"), u"Eyes"}});
    CustomizationEntry& entry = entry_for(41, 7, 3, 0);
    ASSERT_TRUE(inspect_player_customization(Table, entry, 0, World->pawn(), component));
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    E::fields(component).set<UObject*>(u"SkinnedAsset", nullptr);  // cannot be given back now
    retire_player_customization(Table, 41);
    ASSERT_EQ(Table.entries.count(41), 1u);
    const CustomizationEntry& kept = Table.entries.at(41);
    EXPECT_TRUE(kept.retired);
    // Starts at 1, so the zero below must have been read from the packet.
    std::uint32_t revision = 1;
    std::memcpy(&revision, kept.packet.data() + 11, 4);
    EXPECT_EQ(revision, 0u);
    EXPECT_EQ(kept.packet[23], 0);
    EXPECT_TRUE(kept.role_dirty[0]);
    EXPECT_TRUE(kept.role_dirty[1]);
    // The slot is still owned, and its record is what a later inspection needs to put the original
    // back.
    EXPECT_EQ(kept.work[0].slots.size(), 1u);
}

}  // namespace

namespace {

// The work line in the main log starts with its own tick; the event log copy leaves that to its
// writer; nothing is written when nothing was done.
TEST_F(CustomizationMaterials, WorkLineCarriesItsTickInTheMainLogOnly) {
    Platform::FakeClock clock;
    Platform::ScopedClock scoped{clock};
    clock.tick_ms = 4242;
    std::vector<std::u16string> lines;
    std::vector<std::string> traced;
    Table.trace = [&](std::string_view text) { traced.emplace_back(text); };
    CustomizationWork work;
    work.player_id = 7;
    work.role = 1;
    work.revision = 3;
    set_main_log_sink([&](std::u16string_view line) { lines.emplace_back(line); });
    // With all counts at zero there is nothing to report. The exact lists compared below contain a
    // single line each, so this call wrote to neither log.
    log_customization_material_work(Table, work, u"apply", 0, 0, 0, 0, 0);
    // The numbers stand for materials created, publish calls, slots published, restore calls and
    // slots restored, in the order in which they appear in the line.
    log_customization_material_work(Table, work, u"apply", 2, 1, 1, 0, 0);
    set_main_log_sink(nullptr);
    Table.trace = nullptr;
    const std::string text = "event=customization-material-work player=7 role=head revision=3 reason=apply created=2 "
                             "publishCalls=1 published=1 restoreCalls=0 restored=0";
    // The main log stamps the text with the fake clock's tick in front; apart from that, both logs
    // carry the same words.
    const std::string stamped = "tickMs=4242 " + text;
    EXPECT_EQ(lines, (std::vector<std::u16string>{std::u16string(stamped.begin(), stamped.end())}));
    EXPECT_EQ(traced, (std::vector<std::string>{text}));
}

}  // namespace
