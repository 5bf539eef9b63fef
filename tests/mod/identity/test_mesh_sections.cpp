// Material slots and sections of character meshes against the simulated game's mesh components:
// head masks from slot and material names, showing only the head, hiding head sections, layer
// checks, the mesh audit JSON and the head mask report.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/identity/mesh_dump.hpp"
#include "mod/identity/mesh_sections.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

using namespace RC::Unreal;
using namespace VekMP;
namespace E = RC::Unreal::Engine;

namespace {

// One material slot of a test mesh. An empty `material` leaves the slot's material pointer null,
// so that only the slot name can speak for the section.
struct Slot {
    std::u16string_view name;
    std::u16string_view material = {};  // empty: none
};

// Gives each test its own simulated world, with the local pawn, that pawn's `Mesh` component and a
// package that owns the assets made here. The raw pointers belong to the world's objects, so they
// must not be used once `World` is gone.
class MeshSections : public ::testing::Test {
protected:
    void SetUp() override {
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{5, 1});
        World->load_map();
        Pawn = World->pawn();
        Body = E::fields(Pawn).get<UObject*>(u"Mesh");
        Package = E::find_or_create_package(u"/Game/Characters/Test");
    }
    // Builds a skeletal mesh by writing its `Materials` array as raw memory: 16 bytes a slot, the
    // material pointer in bytes 0 to 7 and the slot name in bytes 8 to 15. The order of `slots` is
    // the section order, so slot i is bit i in the masks the tests compare. An empty `name` passes
    // an empty FName to NewObject.
    UObject* mesh_asset(std::initializer_list<Slot> slots, int32 lods = 2, std::u16string_view name = {}) {
        UClass* cls = VekSim::find_class(u"/Script/Engine.SkeletalMesh");
        UObject* mesh = NewObject(Package, cls, name.empty() ? FName() : FName(std::u16string(name)));
        E::fields(mesh).set<int32>(u"LODCount", lods);
        auto& array = E::fields(mesh).ref<FScriptArray>(u"Materials");
        // Add only makes room and does not initialise it, so the loop below has to write both
        // halves of each 16-byte element. The size given here must match the offsets used there.
        array.Add(static_cast<int32>(slots.size()), 16);
        int32 i = 0;
        for (const Slot& slot : slots) {
            // The index advances after use: slot 0 is written at byte 0, slot 1 at byte 16, slot 2
            // at byte 32.
            auto* element = static_cast<uint8*>(array.GetData()) + 16 * i++;
            UObject* material = nullptr;
            if (!slot.material.empty())
                material = NewObject(Package, VekSim::find_class(u"/Script/Engine.MaterialInstance"), FName(std::u16string(slot.material)));
            FName name(std::u16string(slot.name));
            std::memcpy(element, &material, 8);
            std::memcpy(element + 8, &name, 8);
        }
        return mesh;
    }
    // Puts a newly built mesh on the pawn's own component and returns that component, so a call
    // can be nested in the query under test. The component is the same one every time, so state
    // set on it directly, such as override materials, is not reset here. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    UObject* body_with(std::initializer_list<Slot> slots, int32 lods = 2) {
        EXPECT_TRUE(set_skeletal_mesh_asset(Body, mesh_asset(slots, lods)));
        return Body;
    }
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;
    UObject* Body = nullptr;
    UPackage* Package = nullptr;
};

// The name rules on plain strings, which need no world. Tokens come out in lower case and are
// split at spaces, underscores and dots. A generic name is empty or a word such as Material or
// Slot with a number; one meaningful word, as in `Material_Face`, makes it a real name.
TEST(SlotNames, TokensGenericNamesAndBodyParts) {
    EXPECT_EQ(split_alnum_tokens(u"Head Armor_02.x"), (std::vector<std::u16string>{u"head", u"armor", u"02", u"x"}));
    EXPECT_TRUE(is_generic_slot_name(u"Material_03"));
    EXPECT_TRUE(is_generic_slot_name(u"Slot 2"));
    EXPECT_TRUE(is_generic_slot_name(u""));
    EXPECT_FALSE(is_generic_slot_name(u"Material_Face"));
    EXPECT_EQ(last_name_component(u"MaterialInstance /Game/A/MI_Face_Skin.MI_Face_Skin"), u"MI_Face_Skin");
    EXPECT_EQ(last_name_component(u"Plain"), u"Plain");
    // A separator at the very end has nothing behind it, so the whole text comes back instead of
    // an empty name.
    EXPECT_EQ(last_name_component(u"Ends/"), u"Ends/");
    // The flags add up: `face_armor` has a word of both kinds and so also gets the flag for the
    // mixture. `headgear` gets the same flags without a separator, while `armband` gets none, so a
    // body part inside a longer word does not count by itself. Teeth belong to the head area but
    // are no head or face word, which matters for the mask's validity below.
    struct Case {
        std::u16string_view name;
        std::uint32_t flags;
    } cases[] = {{u"headband", kHeadAreaWord | kHeadOrFaceWord},
                 {u"body_skin", kBodyWord},
                 {u"face_armor", kHeadAreaWord | kHeadOrFaceWord | kBodyWord | kHeadAndBodyWords},
                 {u"armband", 0},
                 {u"headgear", kHeadAreaWord | kHeadOrFaceWord | kBodyWord | kHeadAndBodyWords},
                 {u"Teeth_Upper", kHeadAreaWord}};
    for (const auto& c : cases) EXPECT_EQ(classify_body_part_name(c.name), c.flags) << std::string(c.name.begin(), c.name.end());
}

TEST_F(MeshSections, HeadMasksFromSlotAndMaterialNames) {
    // Bit i stands for slot i. Head, hair and teeth are slots 0, 2 and 3, which gives 0b1101, and
    // the body in slot 1 leaves its bit clear.
    HeadSectionMask mask = compute_head_section_mask(body_with({{u"Head_01"}, {u"Body"}, {u"Hair"}, {u"Teeth"}}));
    EXPECT_TRUE(mask.valid);
    EXPECT_TRUE(mask.named_head_or_face);
    EXPECT_EQ(mask.head_sections.to_ulong(), 0b1101ul);
    EXPECT_EQ(mask.material_count, 4);

    // `Material_03` says nothing about the body part, so the material's name decides, and
    // `MI_Face_Skin` makes slot 0 a head section. The separate count shows that the material name
    // was the source.
    mask = compute_head_section_mask(body_with({{u"Material_03", u"MI_Face_Skin"}, {u"Body"}}));
    EXPECT_TRUE(mask.valid);
    EXPECT_EQ(mask.head_sections.to_ulong(), 0b01ul);
    EXPECT_EQ(mask.material_named_head_count, 1);

    // The separator makes the difference. `HeadArmor` is one token and still counts as head, while
    // `Head Armor` gives the tokens head and armor, counts as mixed and leaves no head section at
    // all, so the mask is not valid.
    mask = compute_head_section_mask(body_with({{u"HeadArmor"}, {u"Body"}}));
    EXPECT_TRUE(mask.valid);
    EXPECT_EQ(mask.head_sections.to_ulong(), 0b01ul);
    mask = compute_head_section_mask(body_with({{u"Head Armor"}, {u"Body"}}));
    EXPECT_FALSE(mask.valid);
    EXPECT_EQ(mask.mixed_section_count, 1);
    EXPECT_EQ(mask.head_section_count, 0);

    EXPECT_FALSE(compute_head_section_mask(body_with({{u"Hair"}, {u"Teeth"}, {u"Body"}})).valid);  // no head or face word
    EXPECT_FALSE(compute_head_section_mask(body_with({{u"Head"}, {u"Hair"}})).valid);             // all head

    // The slot classifier takes both spellings of tongue as well as a ponytail. Slots 0 to 3 give
    // 0b01111 and the boots in slot 4 stay out.
    HeadSlotMask slots = classify_head_material_slot(body_with({{u"Tounge_Mat"}, {u"Tongue"}, {u"Face"}, {u"Ponytail"}, {u"Boots"}}));
    EXPECT_TRUE(slots.valid);
    EXPECT_EQ(slots.head_sections.to_ulong(), 0b01111ul);
}

// The hidden set holds one bit mask for each level of detail, with a bit for each section the call
// has hidden. Here only the body, section 1, is hidden, so both levels hold 0b0010.
TEST_F(MeshSections, ShowOnlyHeadHidesTheRestAndVerifies) {
    body_with({{u"Head_01"}, {u"Body"}, {u"Hair"}, {u"Teeth"}});
    HiddenSectionSet hidden;
    ASSERT_TRUE(show_only_head_sections(Body, hidden));
    EXPECT_EQ(hidden.lods[0].to_ulong(), 0b0010ul);
    EXPECT_EQ(hidden.lods[1].to_ulong(), 0b0010ul);
    // The arguments after the component are the section and then the level of detail: this asks
    // for the body at level 0, the next line for the head at level 1.
    EXPECT_EQ(is_material_section_shown(Body, 1, 0), false);
    EXPECT_EQ(is_material_section_shown(Body, 0, 1), true);
    const HeadSectionMask mask = compute_head_section_mask(Body);
    // The last argument selects the layout that is checked. With only the head shown, the check
    // passes for true and must fail for false, otherwise it would accept either state.
    EXPECT_TRUE(verify_section_visibility(Body, mask, true));
    EXPECT_FALSE(verify_section_visibility(Body, mask, false));

    // All head sections: nothing is hidden.
    body_with({{u"Head"}, {u"Hair"}});
    // `hidden` still holds 0b0010 for both levels from the call above. The failing call has to
    // empty it, or a caller would later restore sections that this call never hid.
    EXPECT_FALSE(show_only_head_sections(Body, hidden));
    EXPECT_FALSE(hidden.any());
    // An out-of-range level-of-detail count makes every section operation fail.
    body_with({{u"Head_01"}, {u"Body"}}, 9);
    EXPECT_FALSE(get_num_lods(Body).has_value());
    EXPECT_FALSE(show_only_head_sections(Body, hidden));
    EXPECT_FALSE(hide_head_sections(Body, hidden));
}

// The engine answers the queries accept: 1..8 levels of detail, 1..256 slot names.
TEST_F(MeshSections, QueryBounds) {
    // Only the first entry spells out the pair type; the others take it from there. Each limit is
    // tried on both sides: 0 and 1 at the bottom, 8 and 9 at the top.
    for (const auto& [lods, taken] : {std::pair{0, false}, {1, true}, {8, true}, {9, false}}) {
        SCOPED_TRACE(lods);
        body_with({{u"Head_01"}, {u"Body"}}, lods);
        EXPECT_EQ(get_num_lods(Body).has_value(), taken);
    }
    for (const auto& [count, taken] : {std::pair{256, true}, {257, false}}) {
        SCOPED_TRACE(count);
        // Starts from a mesh without slots and adds all of them in one step, because the count is
        // a loop value and cannot be written as a slot list.
        UObject* mesh = mesh_asset({});
        auto& array = E::fields(mesh).ref<FScriptArray>(u"Materials");
        array.Add(count, 16);
        for (int32 i = 0; i < count; ++i) {
            FName name(u"Slot");
            // Clears the material pointer. The added memory is not initialised, and a stray value
            // here would be read as a material object.
            std::memset(static_cast<uint8*>(array.GetData()) + 16 * i, 0, 8);
            std::memcpy(static_cast<uint8*>(array.GetData()) + 16 * i + 8, &name, 8);
        }
        ASSERT_TRUE(set_skeletal_mesh_asset(Body, mesh));
        const auto names = get_material_slot_names(Body);
        EXPECT_EQ(names.has_value(), taken);
        // The size is compared only when there is an answer: at 257 slots the result is empty and
        // must not be dereferenced.
        if (names) EXPECT_EQ(names->size(), static_cast<std::size_t>(count));
    }
}

// What counts as a head section: a named slot is judged by its own name only (its material's name
// is looked at only for a generic slot name); a slot with a body word is never a head slot; a
// component with more materials than slot names has no slot mask; hidden sections are shown
// again before only the head is shown.
TEST_F(MeshSections, HeadSectionEdgeCases) {
    // `Accessory` is not generic, so the face in its material's name is ignored and bit 2 stays
    // clear.
    EXPECT_EQ(compute_head_section_mask(body_with({{u"Head_01"}, {u"Body"}, {u"Accessory", u"MI_Face_Skin"}})).head_sections.to_ulong(),
              0b001ul);
    EXPECT_EQ(classify_head_material_slot(body_with({{u"Face"}, {u"Head Armor"}, {u"Body"}})).head_sections.to_ulong(), 0b001ul);

    body_with({{u"Face"}, {u"Body"}});
    auto& overrides = E::fields(Body).ref<FScriptArray>(u"OverrideMaterials");
    // Three override entries against two slot names: the component now has more materials than
    // names, and the third one could not be judged by name. The entries are set to null because
    // Add leaves their memory uninitialised.
    overrides.Add(3, sizeof(UObject*));
    std::memset(overrides.GetData(), 0, 3 * sizeof(UObject*));
    EXPECT_FALSE(classify_head_material_slot(Body).valid);

    // With three slots, the three override entries from above, if still in place, no longer
    // outnumber the slot names, so a mask can be built again.
    body_with({{u"Head_01"}, {u"Body"}, {u"Hair"}});
    // Hides the hair, section 2, at level of detail 1 only. The checks below therefore ask about
    // level 1: the hair must be visible again there, and the body hidden.
    ASSERT_TRUE(show_material_section(Body, 2, false, 1));
    HiddenSectionSet hidden;
    EXPECT_TRUE(show_only_head_sections(Body, hidden));
    EXPECT_EQ(is_material_section_shown(Body, 2, 1), true);
    EXPECT_EQ(is_material_section_shown(Body, 1, 1), false);
}

// The reverse of showing only the head: the same four slots now put 0b1101 in the hidden set and
// the body stays visible.
TEST_F(MeshSections, HideHeadSectionsAndWholeComponents) {
    body_with({{u"Head_01"}, {u"Body"}, {u"Hair"}, {u"Teeth"}});
    HiddenSectionSet hidden;
    ASSERT_TRUE(hide_head_sections(Body, hidden));
    EXPECT_EQ(hidden.lods[0].to_ulong(), 0b1101ul);
    EXPECT_EQ(is_material_section_shown(Body, 1, 0), true);
    EXPECT_EQ(is_material_section_shown(Body, 2, 0), false);
    // The engine function's own call counter shows whether a second request reaches the engine.
    // The result alone could not tell, since the sections look the same either way.
    const auto calls = static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SkinnedMeshComponent:ShowMaterialSection"))
                           ->GetCallCount();
    ASSERT_TRUE(hide_head_sections(Body, hidden));  // already hidden: nothing is called again
    EXPECT_EQ(static_cast<UFunction*>(UObjectGlobals::FindObject(nullptr, nullptr, u"/Script/Engine.SkinnedMeshComponent:ShowMaterialSection"))
                  ->GetCallCount(),
              calls);

    // Refreshing shows the sections named in the set again and empties the set. It is given a
    // copy, so `hidden` keeps its bits.
    HiddenSectionSet restore = hidden;
    refresh_component_materials(Body, restore);
    EXPECT_FALSE(restore.any());
    EXPECT_EQ(is_material_section_shown(Body, 2, 0), true);

    EXPECT_TRUE(hide_component(Body));
    EXPECT_EQ(read_bool_property_value(Body, u"bVisible"), false);
    // No component counts as success: there is nothing left to hide.
    EXPECT_TRUE(hide_component(nullptr));
}

// Builds one head overlay that meets every condition: owned by the pawn, carrying the expected
// mesh, attached to the body, following the body's pose and showing only its head section. The
// checks then change a wanted value or one property of the overlay at a time and expect the
// binding to fail.
TEST_F(MeshSections, LayerBinding) {
    body_with({{u"Head_01"}, {u"Body"}, {u"Hair"}});
    UObject* head_mesh = mesh_asset({{u"Face"}, {u"Body"}});
    UObject* overlay = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"IdentityHead");
    ASSERT_TRUE(set_skeletal_mesh_asset(overlay, head_mesh));
    E::fields(overlay).set<UObject*>(u"AttachParent", Body);
    ASSERT_TRUE(set_leader_pose_component(overlay, Body));
    HiddenSectionSet hidden;
    // Hides section 1, the body, of the overlay's mesh. The head overlay check depends on this, as
    // the refresh further down shows.
    ASSERT_TRUE(show_only_head_sections(overlay, hidden));
    EXPECT_TRUE(is_layer_component_of(overlay, Pawn, head_mesh));
    EXPECT_TRUE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
    // The same arguments that pass as a head overlay must fail as an armor layer, so one component
    // cannot be taken for both in this state.
    EXPECT_FALSE(is_armor_layer_bound(overlay, Pawn, Body, head_mesh));
    EXPECT_FALSE(is_head_overlay_bound(overlay, Pawn, overlay, head_mesh));  // another leader
    EXPECT_FALSE(is_layer_component_of(overlay, Pawn, mesh_asset({{u"Face"}})));
    // A second character serves twice: as the wrong owner here, and further down its mesh is the
    // wrong pose leader. It is asserted because that later use reads a field from it.
    UObject* elsewhere = World->spawn_actor(VekSim::find_class(u"/Script/Engine.Character"), {300, 0, 0}, {0, 0, 0});
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_FALSE(is_layer_component_of(overlay, elsewhere, head_mesh));  // another owner
    // Attached elsewhere, or following another leader's pose: not bound.
    E::fields(overlay).set<UObject*>(u"AttachParent", nullptr);
    EXPECT_FALSE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
    E::fields(overlay).set<UObject*>(u"AttachParent", Body);
    ASSERT_TRUE(set_leader_pose_component(overlay, E::fields(elsewhere).get<UObject*>(u"Mesh")));
    EXPECT_FALSE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
    ASSERT_TRUE(set_leader_pose_component(overlay, Body));
    // Confirms that attachment and leader are both back in place. Without it, the failure expected
    // next could come from the changes above and not from the sections.
    ASSERT_TRUE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
    // Sections shown as for an armor layer: not a head overlay.
    HiddenSectionSet shown = hidden;
    refresh_component_materials(overlay, shown);
    EXPECT_FALSE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
    E::fields(overlay).set_bool(u"bHiddenInGame", true);
    EXPECT_FALSE(is_head_overlay_bound(overlay, Pawn, Body, head_mesh));
}

TEST_F(MeshSections, MeshAuditIsValidJsonForHostileNames) {
    EXPECT_EQ(dump_character_mesh_json(nullptr), "{\"mesh\":null}");
    // A quote, a backslash, a line break and a closing tag in one asset name. The text must escape
    // them so that it parses, and parsing must give back exactly the same characters.
    UObject* hostile = mesh_asset({{u"Head"}}, 1, u"SK_\"Evil\\\n</x>");
    ASSERT_TRUE(set_skeletal_mesh_asset(Body, hostile));
    const std::string text = dump_character_mesh_json(Body);
    // The ordered type keeps the keys as they were written. The default one sorts them, and then
    // the check for `mode` as the first key would say nothing about the text.
    const auto json = nlohmann::ordered_json::parse(text);  // throws on invalid JSON
    EXPECT_EQ(json.begin().key(), "mode");
    EXPECT_EQ(json["mode"], "local-read");
    EXPECT_NE(json["mesh"].get<std::string>().find("SK_\"Evil\\\n</x>"), std::string::npos);
    EXPECT_EQ(json["skinnedAsset"], json["mesh"]);
    EXPECT_EQ(json["leaderPoseComponent"], "");
    EXPECT_EQ(json["bVisible"]["found"], true);
    // The audit only reads: nothing is set, and for `bPauseAnims` the value before equals the
    // value after.
    EXPECT_EQ(json["bVisible"]["set"], false);
    // The sim's skeletal mesh component has "bPauseAnims" (the remote proxies pause it).
    EXPECT_EQ(json["bPauseAnims"], (nlohmann::ordered_json{{"found", true}, {"before", false}, {"set", false}, {"after", false}}));
    EXPECT_EQ(json["GlobalAnimRateScale"]["value"], 1);
    // The raw text is searched because the number of digits is the point: a third must appear as
    // 0.333333. The checks after this one still use `json`, which was parsed before the rate
    // changed.
    E::fields(Body).set<float>(u"GlobalAnimRateScale", 1.0f / 3.0f);
    EXPECT_NE(dump_character_mesh_json(Body).find("\"GlobalAnimRateScale\":{\"found\":true,\"value\":0.333333}"), std::string::npos)
        << "six significant digits";
    EXPECT_EQ(json["AnimationMode"]["found"], false);
    // The local character's mesh runs the game's animation instance.
    EXPECT_NE(json["animInstance"].get<std::string>().find("ThalozAnimInstance"), std::string::npos);
    EXPECT_FALSE(json.contains("exception"));
}

TEST_F(MeshSections, HeadMaskReportOncePerSituation) {
    body_with({{u"Head_01", u"MI_Head"}, {u"Body"}});
    std::vector<std::u16string> reports;
    auto log = [&](std::u16string_view text) { reports.emplace_back(text); };
    // The second call is the same in every argument and must stay silent. A repair that is tried
    // again and again would otherwise fill the log with one identical report.
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 1, u"repair-transaction-failed", log);
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 1, u"repair-transaction-failed", log);
    ASSERT_EQ(reports.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(reports[0].rfind(u"identity-head-mask-diagnostic: repair-transaction-failed binding=", 0), 0u);
    EXPECT_NE(reports[0].find(u" materials=2 lods=2"), std::u16string::npos);
    EXPECT_NE(reports[0].find(u"\n  0 slot=Head_01 material=MI_Head parent=<unavailable>"), std::u16string::npos);
    // The report has a part for the head component even when none is given, with -1 for both
    // counts so that it cannot be read as a mesh with zero materials.
    EXPECT_NE(reports[0].find(u"\n mesh=<unavailable> materials=-1 lods=-1"), std::u16string::npos);
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 2, u"repair-transaction-failed", log);
    EXPECT_EQ(reports.size(), 2u);
    // Generations 100 to 227 are 128 new situations, enough to push out the two reported before.
    // The total is then 2 + 128 + 1 = 131, the last being the first situation reported anew.
    for (std::uint32_t generation = 100; generation < 228; ++generation)
        log_identity_head_mask_diagnostic(Body, nullptr, 3, generation, u"s", log);
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 1, u"repair-transaction-failed", log);  // forgotten by now
    EXPECT_EQ(reports.size(), 131u);
}

}  // namespace

namespace {

// Turns each UTF-16 unit into one byte, so the result is UTF-8 for ASCII names only. Use it with
// names of that kind.
std::string to_utf8_name(UObject* object) {
    const std::u16string name = full_name_or_none(object);
    return std::string(name.begin(), name.end());
}

// The audit leaves out an animation instance a component does not run.
TEST_F(MeshSections, MeshAuditWithoutAnAnimationInstance) {
    UObject* plain = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"PlainMesh");
    ASSERT_TRUE(set_skeletal_mesh_asset(plain, mesh_asset({{u"Head"}})));
    const auto json = nlohmann::ordered_json::parse(dump_character_mesh_json(plain));
    EXPECT_FALSE(json.contains("animInstance"));
    EXPECT_EQ(json["mode"], "local-read");
    // The two mesh properties are named each on its own.
    UObject* other = mesh_asset({{u"Body"}});
    // Writes one property directly, past the function that sets the mesh, so that the two differ.
    // If the audit read both keys from one source, they would still be equal here.
    E::fields(plain).set<UObject*>(u"SkeletalMesh", other);
    const auto split = nlohmann::ordered_json::parse(dump_character_mesh_json(plain));
    EXPECT_EQ(split["mesh"], to_utf8_name(other));
    EXPECT_NE(split["skinnedAsset"], split["mesh"]);
    // A component without the flags: none found, none read.
    UObject* text = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.TextRenderComponent"), u"TextProbe");
    const auto flags = nlohmann::ordered_json::parse(dump_character_mesh_json(text));
    EXPECT_EQ(flags["bPauseAnims"], (nlohmann::ordered_json{{"found", false}, {"before", nullptr}, {"set", false}, {"after", nullptr}}));
}

// What one head mask report holds: the body's and the head component's slots (at most 256 listed,
// names cut), a dead head as unavailable; each situation (meshes, head index, generation) once
// among the last 128.
TEST_F(MeshSections, HeadMaskReportContents) {
    std::vector<std::u16string> reports;
    auto log = [&](std::u16string_view text) { reports.emplace_back(text); };
    // Both names are longer than their limits: a slot name is cut to 128 characters, a material
    // name to at most 512.
    const std::u16string long_slot(200, u's');
    const std::u16string long_material(600, u'y');
    body_with({{long_slot, long_material}, {u"Body"}});
    UObject* head = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"HeadOverlayProbe");
    ASSERT_TRUE(set_skeletal_mesh_asset(head, mesh_asset({{u"Face"}, {u"Hair"}, {u"Body"}})));
    log_identity_head_mask_diagnostic(Body, head, 5, 1, u"probe", log);
    ASSERT_EQ(reports.size(), 1u);
    const std::u16string& report = reports[0];
    // The 128 characters must be followed directly by the next label, which shows the cut is
    // exact. The searches for 129 and 513 in a row show that the full names are nowhere else in
    // the report either.
    EXPECT_NE(report.find(u"slot=" + long_slot.substr(0, 128) + u" material="), std::u16string::npos);
    EXPECT_EQ(report.find(long_slot.substr(0, 129)), std::u16string::npos);
    EXPECT_EQ(report.find(long_material.substr(0, 513)), std::u16string::npos);
    EXPECT_NE(report.find(u"\n mesh=" + full_name_or_none(head) + u" materials=3 lods=2"), std::u16string::npos);
    // Another head index is another situation.
    log_identity_head_mask_diagnostic(Body, head, 6, 1, u"probe", log);
    EXPECT_EQ(reports.size(), 2u);

    // A head that is gone is named unavailable.
    UObject* gone = VekSim::create_component(Pawn, VekSim::find_class(u"/Script/Engine.SkeletalMeshComponent"), u"GoneProbe");
    // The pointer is not null but the object is marked as garbage. It must be reported like a
    // missing head, without its name or counts being read.
    gone->MarkAsGarbage();
    log_identity_head_mask_diagnostic(Body, gone, 7, 1, u"probe", log);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[2].find(u"\n mesh=<unavailable> materials=-1"), std::u16string::npos);

    // 300 materials: 256 listed.
    UObject* many = mesh_asset({});
    auto& array = E::fields(many).ref<FScriptArray>(u"Materials");
    array.Add(300, 16);
    for (int32 i = 0; i < 300; ++i) {
        FName name(u"Slot");
        std::memset(static_cast<uint8*>(array.GetData()) + 16 * i, 0, 8);
        std::memcpy(static_cast<uint8*>(array.GetData()) + 16 * i + 8, &name, 8);
    }
    ASSERT_TRUE(set_skeletal_mesh_asset(Body, many));
    // Head index 5 and generation 1 were used in the first report of this test, but the meshes
    // differ, so this is a new situation and is reported.
    log_identity_head_mask_diagnostic(Body, nullptr, 5, 1, u"probe", log);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_NE(reports[3].find(u"\n  255 slot="), std::u16string::npos);
    EXPECT_EQ(reports[3].find(u"\n  256 slot="), std::u16string::npos);

    // The last 128 situations are remembered: the first two of 130 are forgotten, the third is not.
    body_with({{u"Head_01"}, {u"Body"}});
    // 130 situations with room for 128: generations 1 and 2 drop out, 3 to 130 remain.
    for (std::uint32_t generation = 1; generation <= 130; ++generation) log_identity_head_mask_diagnostic(Body, nullptr, 3, generation, u"s", log);
    const std::size_t seen = reports.size();
    // Generation 3 has to be asked before 2. Reporting 2 again takes up a place, and 3 is then the
    // oldest entry and the next to go.
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 3, u"s", log);
    EXPECT_EQ(reports.size(), seen);
    log_identity_head_mask_diagnostic(Body, nullptr, 3, 2, u"s", log);
    EXPECT_EQ(reports.size(), seen + 1);
}

}  // namespace
