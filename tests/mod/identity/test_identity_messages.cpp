// Identity messages of remote players (types 33, 53, 54) and customization (type 64): the
// record fields they set, their result words and their remote-visual-trace.log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mod/identity/identity_messages.hpp"

using namespace VekMP;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns a zero-filled message with the header bytes the builders below share; whatever a builder
// doesn't set stays 0. Nothing checks the size, so it must be at least 7 for the type byte at
// offset 6 to fit.
Bytes message(std::uint8_t type, std::size_t size) {
    Bytes m(size, 0);
    std::memcpy(m.data(), "QAVO", 4);
    m[4] = 38;
    m[6] = type;
    return m;
}
// Copies the bytes of v in host order, and the number of bytes follows from the deduced type: a
// std::uint16_t at 25 fills 25 and 26. Changing a builder's parameter type therefore changes the
// layout. memcpy is needed because offsets such as 7 and 11 are not aligned, and the caller must
// keep at + sizeof v within the message.
template <class T>
void put(Bytes& m, std::size_t at, T v) {
    std::memcpy(m.data() + at, &v, sizeof v);
}

// The player sits at 7..10, the sequence at 11..14 and the version at 25..26; bytes 15..22 and
// 27..34 stay 0. An index above 0 needs flags 1 to be accepted.
Bytes armor(std::uint32_t player, std::uint32_t sequence, std::uint8_t index, std::uint8_t flags, std::uint16_t version = 1) {
    Bytes m = message(33, 35);
    put(m, 7, player);
    put(m, 11, sequence);
    m[23] = index;
    m[24] = flags;
    put(m, 25, version);
    return m;
}
// Same offsets as armor(), but the message ends right after the version: 25 + 2 = 27 bytes. Here
// the accepted flags value is 0, also for a nonzero index.
Bytes skin(std::uint32_t player, std::uint32_t sequence, std::uint8_t index, std::uint8_t flags = 0, std::uint16_t version = 1) {
    Bytes m = message(53, 27);
    put(m, 7, player);
    put(m, 11, sequence);
    m[23] = index;
    m[24] = flags;
    put(m, 25, version);
    return m;
}
// Two index bytes push the flags to 25 and the version to 26..27, one further than in armor() and
// skin(). The accepted version is 5 here, while the other builders default to 1.
Bytes body_head(std::uint32_t player, std::uint32_t sequence, std::uint8_t body, std::uint8_t head, std::uint8_t flags = 0,
                std::uint16_t version = 5) {
    Bytes m = message(54, 28);
    put(m, 7, player);
    put(m, 11, sequence);
    m[23] = body;
    m[24] = head;
    m[25] = flags;
    put(m, 26, version);
    return m;
}
// The color bytes 24..26 are fixed at 10, 20 and 30, which is where the skinR, skinG and skinB
// values in the expected log lines come from. The preset fills 27..28 and the version 29..30, the
// end of the message.
Bytes customization(std::uint32_t player, std::uint32_t revision, std::uint8_t flags, std::uint16_t preset,
                    std::uint16_t version = 1) {
    Bytes m = message(64, 31);
    put(m, 7, player);
    put(m, 11, revision);
    m[23] = flags;
    m[24] = 10;
    m[25] = 20;
    m[26] = 30;
    put(m, 27, preset);
    put(m, 29, version);
    return m;
}

class IdentityMessages : public ::testing::Test {
protected:
    // Each call makes a new context whose trace appends to this fixture's lines. The view is
    // copied into a std::string, so a line outlives the call that wrote it. The lambda holds this,
    // so a copy of it may be kept no longer than the fixture lives.
    IdentityMessageContext context() {
        IdentityMessageContext c;
        c.trace = [this](std::string_view line) { lines.emplace_back(line); };
        c.local_player_id = 1;
        return c;
    }
    // Grows over all calls of a test, so tests clear it before they check a line by its position.
    std::vector<std::string> lines;
    // GoogleTest builds a new fixture for each test, so every test starts with an untouched
    // record.
    RemoteIdentityState record;
};

TEST_F(IdentityMessages, ArmorAppearanceResultsAndLines) {
    // The cases vary the message armor(7, 1, 3, 1), which would be accepted for player 7. Index 0
    // with flags 1 and index 3 with flags 0 both fail because the flag has to agree with whether
    // the index is nonzero.
    struct Case {
        Bytes m;
        std::string_view result;
    } cases[] = {
        {armor(7, 1, 0, 1), "flag-armor-mismatch"}, {armor(7, 1, 3, 0), "flag-armor-mismatch"},
        {armor(7, 1, 25, 1), "armor-index-range"},  {armor(7, 1, 3, 3), "flag-mask"},
        {armor(7, 1, 3, 1, 2), "catalog-version"},  {armor(8, 1, 3, 1), "context-mismatch"},
        {armor(0, 1, 3, 1), "zero-player"},
    };
    for (const auto& c : cases) {
        // A record per case keeps the cases independent; remote_known staying false shows that a
        // refused message doesn't count as a first appearance.
        RemoteIdentityState fresh;
        EXPECT_EQ(apply_remote_armor_appearance(fresh, 7, c.m, context()), c.result);
        EXPECT_FALSE(fresh.remote_known);
    }
    EXPECT_EQ(lines.size(), 6u);  // the zero player writes no line
    // player comes from the message and contextPlayer from the argument. The applied index of 255
    // is the start value, meaning that no armor is shown yet.
    EXPECT_EQ(lines[0],
              "event=appearance-packet player=7 result=flag-armor-mismatch sequence=1 lastSequence=0 armorIndex=0 "
              "currentArmorIndex=0 appliedArmorIndex=255 flags=1 contextPlayer=7");

    lines.clear();
    ASSERT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 5, 3, 1), context()), "accepted");
    // The line shows the record as it was before the message: lastSequence=0 and
    // currentArmorIndex=0, although the record holds 5 and 3 once the call returns.
    EXPECT_EQ(lines[0],
              "event=appearance-packet player=7 result=accepted sequence=5 lastSequence=0 armorIndex=3 currentArmorIndex=0 "
              "appliedArmorIndex=255 flags=1 contextPlayer=7");
    EXPECT_TRUE(record.remote_known);
    EXPECT_EQ(record.remote_sequence, 5u);
    EXPECT_EQ(record.remote_armor_catalog_index, 3);
    EXPECT_TRUE(record.dirty);
    EXPECT_EQ(record.stage, u"received");
    EXPECT_TRUE(record.appearance_rebind_pending);
    EXPECT_EQ(record.appearance_rebind_armor_index, 3);
    EXPECT_EQ(record.appearance_rebind_stage, u"appearance-change-received");
    EXPECT_TRUE(record.equipment_hide_before_swap_pending);
    EXPECT_EQ(record.equipment_hide_stage, u"appearance-change-received");

    // The same sequence again: stale, the line shows the stored sequence.
    lines.clear();
    EXPECT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 5, 4, 1), context()), "stale-sequence");
    EXPECT_NE(lines[0].find(" lastSequence=5 "), std::string::npos);
    // The stale message carried index 4, so a stored 3 shows that it wrote nothing.
    EXPECT_EQ(record.remote_armor_catalog_index, 3);

    // Repeating the armor that is shown only moves the sequence.
    record.applied_catalog_index = 3;
    // Clears the marks left by the first accepted message; otherwise the checks for false below
    // couldn't tell whether the repeat set them again.
    record.dirty = false;
    record.appearance_rebind_pending = false;
    EXPECT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 6, 3, 1), context()), "accepted");
    EXPECT_EQ(record.remote_sequence, 6u);
    EXPECT_FALSE(record.dirty);
    EXPECT_FALSE(record.appearance_rebind_pending);

    // The same armor while the proxy shows none of it (a new proxy): applied again.
    record.applied_catalog_index = kNoCatalogIndex;
    EXPECT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 7, 3, 1), context()), "accepted");
    EXPECT_TRUE(record.dirty);
    EXPECT_TRUE(record.appearance_rebind_pending);

    // Sequences are ordered as plain unsigned numbers: 2 does not follow 4294967290.
    record.remote_sequence = 4294967290u;
    EXPECT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 2, 4, 1), context()), "stale-sequence");
    // 4294967295 is the highest value a 32-bit sequence can have, and it is still accepted because
    // it is greater than the stored 4294967290.
    EXPECT_EQ(apply_remote_armor_appearance(record, 7, armor(7, 4294967295u, 4, 1), context()), "accepted");
}

TEST_F(IdentityMessages, SkinAndBodyHeadChanges) {
    // A count planted in the mesh cache, so that its return to 0 after the accepted skin shows
    // that the cache was reset.
    record.identity_mesh_cache[4].attempts = 3;
    // Four refusals: index 33 is one above the highest, then flags 1, version 2 and another
    // player. All use sequence 1, and so does the accepted message after them, so a refusal must
    // not store its sequence or that one would be stale.
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(7, 1, 33)));
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(7, 1, 2, 1)));
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(7, 1, 2, 0, 2)));
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(8, 1, 2)));
    ASSERT_TRUE(apply_remote_skin_change(record, 7, skin(7, 1, 2)));
    EXPECT_EQ(record.remote_skin_catalog_index, 2);
    EXPECT_EQ(record.stage, u"skin-change-received");
    EXPECT_EQ(record.identity_mesh_cache[4].attempts, 0u);
    // The same skin with a higher sequence still invalidates everything.
    record.dirty = false;
    record.applied_skin_catalog_index = 2;
    ASSERT_TRUE(apply_remote_skin_change(record, 7, skin(7, 2, 2)));
    EXPECT_TRUE(record.dirty);
    // 255 is kNoCatalogIndex: the proxy counts as showing no skin, even though the message
    // repeated skin 2. A repeated armor or body and head leaves the record clean instead.
    EXPECT_EQ(record.applied_skin_catalog_index, 255);
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(7, 2, 3)));  // stale
    record.remote_skin_sequence = 4294967290u;
    EXPECT_FALSE(apply_remote_skin_change(record, 7, skin(7, 3, 3)));  // no wrap-around
    EXPECT_TRUE(apply_remote_skin_change(record, 7, skin(7, 4294967291u, 3)));

    // Body 155 and head 77 are each one above the highest index; the other two refusals are
    // version 4 and flags 1. As with the skins, the accepted message that follows reuses their
    // sequence.
    EXPECT_FALSE(apply_remote_body_head_change(record, 7, body_head(7, 1, 155, 1)));
    EXPECT_FALSE(apply_remote_body_head_change(record, 7, body_head(7, 1, 1, 77)));
    EXPECT_FALSE(apply_remote_body_head_change(record, 7, body_head(7, 1, 1, 1, 0, 4)));
    EXPECT_FALSE(apply_remote_body_head_change(record, 7, body_head(7, 1, 1, 1, 1)));
    // Sequence 1 is accepted although the stored skin sequence is 4294967291 by now: body and head
    // messages are ordered by a sequence of their own.
    ASSERT_TRUE(apply_remote_body_head_change(record, 7, body_head(7, 1, 10, 3)));
    EXPECT_EQ(record.stage, u"body-change-received");
    EXPECT_EQ(record.remote_body_catalog_index, 10);
    EXPECT_EQ(record.remote_head_catalog_index, 3);
    record.dirty = false;
    // A body and head message carries no armor index, so this planted 9 has to survive the next
    // two accepted messages.
    record.appearance_rebind_armor_index = 9;
    ASSERT_TRUE(apply_remote_body_head_change(record, 7, body_head(7, 2, 10, 3)));  // nothing changed
    EXPECT_EQ(record.remote_body_head_sequence, 2u);
    EXPECT_FALSE(record.dirty);
    // Body 10 stays and only the head goes from 3 to 4, so the stage names the head. When the body
    // changes, the stage names the body.
    ASSERT_TRUE(apply_remote_body_head_change(record, 7, body_head(7, 3, 10, 4)));
    EXPECT_EQ(record.stage, u"head-change-received");
    EXPECT_EQ(record.appearance_rebind_stage, u"head-change-received");
    EXPECT_EQ(record.appearance_rebind_armor_index, 9);  // armor fields untouched
    EXPECT_EQ(record.applied_head_catalog_index, 255);
    record.remote_body_head_sequence = 4294967290u;
    EXPECT_FALSE(apply_remote_body_head_change(record, 7, body_head(7, 4, 11, 4)));  // no wrap-around
    EXPECT_EQ(record.remote_body_catalog_index, 10);

    // The highest indices are accepted; a repeated sequence is not.
    RemoteIdentityState edge;
    EXPECT_TRUE(apply_remote_skin_change(edge, 7, skin(7, 1, 32)));
    EXPECT_TRUE(apply_remote_body_head_change(edge, 7, body_head(7, 1, 154, 76)));
    EXPECT_FALSE(apply_remote_body_head_change(edge, 7, body_head(7, 1, 12, 4)));
    EXPECT_EQ(edge.remote_body_catalog_index, 154);
    EXPECT_EQ(edge.remote_head_catalog_index, 76);
    // A first body/head message changes the body even when its index equals the record's start value.
    RemoteIdentityState first;
    ASSERT_TRUE(apply_remote_body_head_change(first, 7, body_head(7, 1, 0, 5)));
    EXPECT_EQ(first.stage, u"body-change-received");

    mark_authoritative_identity_received(record);
    EXPECT_EQ(record.nameplate.stage, u"authoritative-identity-received");
    EXPECT_FALSE(record.nameplate.applied);
}

// Every accepted change that alters the look forgets what was resolved and shown for it and asks
// the proxy for a rebind and an equipment hide with the change's stage.
TEST_F(IdentityMessages, AcceptedChangesForgetTheResolvedLook) {
    // Brings the three kinds of change into one shape. The armor call returns a result word, so
    // its lambda compares that with "accepted", while the others return bool already. Armor is
    // also the one case whose record stage, "received", differs from the stage given to the rebind
    // and the hide.
    struct Case {
        const char* name;
        std::function<bool(RemoteIdentityState&)> apply;
        std::u16string_view stage;
        std::u16string_view rebind_stage;
        bool mesh_cache_reset;
    };
    const Case cases[] = {
        {"armor", [this](RemoteIdentityState& r) { return apply_remote_armor_appearance(r, 7, armor(7, 9, 5, 1), context()) == "accepted"; },
         u"received", u"appearance-change-received", false},
        {"skin", [](RemoteIdentityState& r) { return apply_remote_skin_change(r, 7, skin(7, 9, 4)); }, u"skin-change-received",
         u"skin-change-received", true},
        {"body", [](RemoteIdentityState& r) { return apply_remote_body_head_change(r, 7, body_head(7, 9, 11, 3)); }, u"body-change-received",
         u"body-change-received", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteIdentityState r;
        r.remote_player_appearance_known = true;
        // The body case sends body 11 with head 3, so only the body differs from what is stored
        // here.
        r.remote_body_catalog_index = 10;
        r.remote_head_catalog_index = 3;
        // The armor case sends 5. With the stored and applied index it would be a plain repeat,
        // which moves the sequence and leaves the rest alone.
        r.remote_armor_catalog_index = r.applied_catalog_index = 2;
        // Only the address of this int is used, to have a pointer that isn't null. It is no
        // UObject, so the code under test may clear the pointer but must never follow it.
        int asset = 0;
        r.appearance_asset = reinterpret_cast<RC::Unreal::UObject*>(&asset);
        r.resolved_catalog_index = r.resolved_body_catalog_index = r.resolved_head_catalog_index = 2;
        r.asset_path = u"/Game/Old.Old";
        r.mutable_requested_catalog_index = r.mutable_ready_catalog_index = 2;
        r.appearance_retry_at_ms = 5000;
        r.material_overrides_before_clear = r.material_overrides_cleared = 3;
        r.material_override_array_found = r.material_override_clear_succeeded = true;
        r.appearance_rebind_armor_index = r.equipment_hide_armor_index = 2;
        r.identity_mesh_cache[6].attempts = 2;
        r.applied_body_catalog_index = 10;
        r.applied_head_catalog_index = 3;
        r.applied_skin_catalog_index = 2;
        // Sequence 9 is above the 0 a new record starts with. A failure here ends the whole test,
        // not just this case, since the checks below mean nothing without an accepted change.
        ASSERT_TRUE(c.apply(r));
        // Each change forgets only what it shows anew.
        const bool body_change = c.stage == u"body-change-received", skin_change = c.stage == u"skin-change-received";
        EXPECT_EQ(r.applied_body_catalog_index, body_change ? kNoCatalogIndex : 10);
        // The head is forgotten along with the body although its index, 3, didn't change.
        EXPECT_EQ(r.applied_head_catalog_index, body_change ? kNoCatalogIndex : 3);
        EXPECT_EQ(r.applied_skin_catalog_index, skin_change ? kNoCatalogIndex : 2);
        EXPECT_TRUE(r.dirty);
        EXPECT_EQ(r.appearance_asset, nullptr);
        // The resolved indices for armor, body and head are dropped together, whichever of the
        // three changes arrived.
        EXPECT_EQ(r.resolved_catalog_index, kNoCatalogIndex);
        EXPECT_EQ(r.resolved_body_catalog_index, kNoCatalogIndex);
        EXPECT_EQ(r.resolved_head_catalog_index, kNoCatalogIndex);
        EXPECT_TRUE(r.asset_path.empty());
        EXPECT_EQ(r.mutable_requested_catalog_index, kNoCatalogIndex);
        EXPECT_EQ(r.mutable_ready_catalog_index, kNoCatalogIndex);
        // The retry time of 5000 set for the old look must not carry over to the new one.
        EXPECT_EQ(r.appearance_retry_at_ms, 0);
        EXPECT_EQ(r.stage, c.stage);
        EXPECT_TRUE(r.appearance_rebind_pending);
        EXPECT_EQ(r.appearance_rebind_stage, c.rebind_stage);
        EXPECT_TRUE(r.equipment_hide_before_swap_pending);
        EXPECT_EQ(r.equipment_hide_stage, c.rebind_stage);
        // Skin and body changes reset the mesh cache; an armor change keeps the 2 attempts counted
        // so far.
        EXPECT_EQ(r.identity_mesh_cache[6].attempts, c.mesh_cache_reset ? 0u : 2u);
        const bool armor_change = !c.mesh_cache_reset;
        // Only an armor change takes the armor index into the rebind and hide and clears the override counts.
        EXPECT_EQ(r.appearance_rebind_armor_index, armor_change ? 5 : 2);
        EXPECT_EQ(r.equipment_hide_armor_index, armor_change ? 5 : 2);
        EXPECT_EQ(r.material_overrides_before_clear, armor_change ? 0u : 3u);
        EXPECT_EQ(r.material_overrides_cleared, armor_change ? 0u : 3u);
        EXPECT_EQ(r.material_override_array_found, !armor_change);
        EXPECT_EQ(r.material_override_clear_succeeded, !armor_change);
    }
    // A skin is known once accepted; a nameplate is written again after an identity change.
    RemoteIdentityState r;
    // Index 0 is an accepted skin, unlike armor index 0 with its flag set, and it marks the skin
    // as known like any other.
    ASSERT_TRUE(apply_remote_skin_change(r, 7, skin(7, 1, 0)));
    EXPECT_TRUE(r.remote_skin_known);
    EXPECT_EQ(r.remote_skin_sequence, 1u);
    // Planted as if a nameplate had been written and another attempt scheduled, so that the reset
    // of all three fields shows.
    r.nameplate.applied = true;
    r.nameplate.next_attempt = 900;
    r.nameplate.published_text = u"Bob [ID: 7]";
    mark_authoritative_identity_received(r);
    EXPECT_FALSE(r.nameplate.applied);
    EXPECT_EQ(r.nameplate.next_attempt, 0);
    EXPECT_TRUE(r.nameplate.published_text.empty());
}

// A newer customization makes its entry work again: not retired, both roles dirty, no result.
TEST_F(IdentityMessages, NewerCustomizationReopensItsEntry) {
    // Starts out null: the first accepted message creates the table, and the caller owns it
    // through this pointer.
    std::unique_ptr<CustomizationStateTable> table;
    ASSERT_EQ(apply_customization_packet(table, customization(7, 1, 1, 0), context()), "accepted");
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(table->trace);  // the materials' lines go to the same event log
    lines.clear();
    // Calls the table's own trace directly, to show that it reaches the same lines as the context
    // passed in with the packet.
    table->trace("event=probe");
    ASSERT_EQ(lines, std::vector<std::string>{"event=probe"});
    // The reference is held across the next calls, so the checks rely on player 7's entry being
    // updated in place rather than erased and inserted again.
    CustomizationEntry& entry = table->entries.at(7);
    // From here to the status, each field gets the opposite of what a reopened entry should hold.
    entry.retired = true;
    entry.role_dirty[0] = entry.role_dirty[1] = false;
    entry.body_result = entry.head_result = true;
    entry.status = u"applied";
    ASSERT_EQ(apply_customization_packet(table, customization(7, 2, 1, 0), context()), "accepted");
    EXPECT_FALSE(entry.retired);
    EXPECT_TRUE(entry.role_dirty[0]);
    EXPECT_TRUE(entry.role_dirty[1]);
    EXPECT_FALSE(entry.body_result);
    EXPECT_FALSE(entry.head_result);
    EXPECT_TRUE(entry.status.empty());
    // The stored packet includes the header, so the offsets of customization() apply to it: byte
    // 24 is the first color byte.
    EXPECT_EQ(entry.packet[24], 10);  // the message is kept whole
    // A stale one leaves the entry as it is.
    entry.retired = true;
    ASSERT_EQ(apply_customization_packet(table, customization(7, 1, 3, 0), context()), "stale-revision");
    EXPECT_TRUE(entry.retired);
    // The stale message had flags 3; the 1 still stored at byte 23 belongs to revision 2.
    EXPECT_EQ(entry.packet[23], 1);
}

TEST_F(IdentityMessages, CustomizationTable) {
    std::unique_ptr<CustomizationStateTable> table;
    // Flags 1 with preset 3 is refused, while flags 3 with preset 5 is accepted further down: a
    // nonzero preset needs the flag of value 2. A refused message doesn't create the table either.
    EXPECT_EQ(apply_customization_packet(table, customization(7, 1, 1, 3), context()), "invalid-payload");
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(lines[0],
              "event=customization-packet player=7 result=invalid-payload revision=1 tattooEnabled=0 preset=3 skinEnabled=1 "
              "skinR=10 skinG=20 skinB=30 flags=1 catalogVersion=1 localPlayer=1");
    // In order: an unknown flag, revision 0, player 0, preset 12 and catalog version 2. All of
    // them give the same result word, unlike the armor refusals, which name their reason.
    for (auto bad : {customization(7, 1, 4, 0), customization(7, 0, 0, 0), customization(0, 1, 0, 0),
                     customization(7, 1, 2, 12), customization(7, 1, 0, 0, 2)})
        EXPECT_EQ(apply_customization_packet(table, bad, context()), "invalid-payload");
    Bytes wrong_type = customization(7, 1, 0, 0);
    // Everything else in this message is valid, so the refusal comes from the type byte alone.
    wrong_type[6] = 63;
    EXPECT_EQ(apply_customization_packet(table, wrong_type, context()), "invalid-payload");

    lines.clear();
    EXPECT_EQ(apply_customization_packet(table, customization(7, 4294967280u, 2, 0), context()), "accepted");  // tattoo cleared
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->entries.at(7).revision(), 4294967280u);
    // Revisions wrap, unlike the sequences of the other messages: from 4294967280 to 2 is a step
    // of 18 in 32-bit unsigned arithmetic, so 2 counts as newer.
    EXPECT_EQ(apply_customization_packet(table, customization(7, 2, 3, 5), context()), "accepted");  // wraps
    EXPECT_EQ(table->entries.at(7).revision(), 2u);
    EXPECT_EQ(apply_customization_packet(table, customization(7, 2, 3, 5), context()), "stale-revision");
    // Three calls wrote four lines since the clear, so the number of lines doesn't equal the
    // number of packets. The stale result is in the last one.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "event=customization-packet player=7 result=stale-revision revision=2 haveRevision=2 preset=5 skinR=10 skinG=20 skinB=30");

    // Player 7 already holds one entry, so 1023 more fill the table: ids 100 to 1122, which leaves
    // 5000 unknown. The ASSERT matters for the loop itself, because an id that isn't added would
    // keep the size below the limit and the loop running.
    for (std::uint32_t id = 100; table->entries.size() < CustomizationStateTable::kMaxEntries; ++id)
        ASSERT_EQ(apply_customization_packet(table, customization(id, 1, 0, 0), context()), "accepted");
    lines.clear();
    // The 1025th player's message is dropped and its line says so.
    EXPECT_EQ(apply_customization_packet(table, customization(5000, 1, 0, 0), context()), "table-full");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("player=5000 result=table-full "), std::string::npos);
    EXPECT_EQ(table->entries.count(5000), 0u);
    // Revision 3 follows the stored 2, and updating an existing entry needs no free place in the
    // full table.
    EXPECT_EQ(apply_customization_packet(table, customization(7, 3, 0, 0), context()), "accepted");  // known players go on
}

}  // namespace
