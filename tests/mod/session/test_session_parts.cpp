// Registry, JSON field readers, inbox, script request queues, device identity and join secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/sha256.hpp"
#include "mod/session/device_identity.hpp"
#include "mod/session/join_secret.hpp"
#include "mod/session/json_fields.hpp"
#include "mod/session/player_registry.hpp"
#include "mod/session/script_requests.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "session_test_support.hpp"

using namespace VekMP;
using vektest::TempDir;

// ---- registry ----------------------------------------------------------------------------------

TEST(PlayerRegistry, FixedRenderDelayHoldsForRecordsHeldAndMadeLater) {
    PlayerRegistry reg;
    // The reference is kept across the next call, so the new delay has to be written into the
    // stored record itself and not into a copy or a replacement.
    RemotePlayerState& early = *reg.find_or_create_player_state(3);
    early.render_delay_ms = early.target_delay_ms = 80.0;  // adapted before the options were read
    reg.set_start_render_delay(150.0);
    EXPECT_EQ(early.render_delay_ms, 150.0);
    EXPECT_EQ(early.target_delay_ms, 150.0);
    // Without the call above a new record starts at 55 ms, as SelectionRules checks; here the
    // registry has to remember 150 and use it for id 8, which did not exist at the time of the
    // call.
    const RemotePlayerState& later = *reg.find_or_create_player_state(8);
    EXPECT_EQ(later.render_delay_ms, 150.0);
    EXPECT_EQ(later.target_delay_ms, 150.0);
}

TEST(PlayerRegistry, SelectionRules) {
    // One registry is carried through the whole test, so the order of the steps matters: each
    // selection or removal starts from what the steps before it left behind.
    PlayerRegistry reg;
    // What is written through a peek before the first use is replaced by the defaults then.
    reg.peek_selected_player_state().gait_name = "written early";
    EXPECT_FALSE(reg.local_record_filled()) << "a peek does not initialise";
    EXPECT_EQ(reg.selected_player_state().gait_name, "Idle");
    reg.selected_player_state().gait_name = "written later";
    EXPECT_EQ(reg.selected_player_state().gait_name, "written later") << "defaults only on the first use";
    // Selecting with creation first makes id 11 current, so that the refused call with id 0 has a
    // selection to clear. False here means that no remote record was selected, not that nothing
    // changed.
    ASSERT_TRUE(reg.select_player_state(11, true));
    EXPECT_FALSE(reg.select_player_state(0, true));
    EXPECT_EQ(reg.selected_player_id(), 0u) << "id 0 clears the selection";
    reg.remove_player_state(11);
    EXPECT_FALSE(reg.select_player_state(0, true));
    EXPECT_EQ(reg.selected_player_id(), 0u);
    // The addresses are compared, not the contents: with nothing selected, callers read and write
    // the local record itself.
    EXPECT_EQ(&reg.selected_player_state(), &reg.local_record());
    EXPECT_TRUE(reg.local_record_filled());
    EXPECT_EQ(reg.local_record().player_id, 0u);

    ASSERT_TRUE(reg.select_player_state(5, true));
    // Record 5 is current before this call. The failed lookup drops that selection, so code that
    // ignores the false result works on the local record and not on player 5. The record of player
    // 5 itself stays in the map.
    EXPECT_FALSE(reg.select_player_state(7, false)) << "unknown id without creation";
    EXPECT_EQ(reg.selected_player_id(), 0u) << "a failed selection leaves nothing selected";
    EXPECT_EQ(&reg.selected_player_state(), &reg.local_record());

    ASSERT_TRUE(reg.select_player_state(9, true));
    const RemotePlayerState& nine = reg.selected_player_state();
    EXPECT_EQ(nine.player_id, 9u);
    // No start delay was set on this registry, so both delays hold the built-in 55.
    EXPECT_EQ(nine.render_delay_ms, 55.0);
    EXPECT_EQ(nine.target_delay_ms, 55.0);
    EXPECT_EQ(nine.last_sequence, -1.0);
    EXPECT_EQ(nine.anim_state, 1);
    EXPECT_EQ(nine.gait_name, "Idle");
    // The checks below read slots other than the first as well, such as projectile 3 and queue
    // entry 3, because the defaults have to reach the later array elements too.
    EXPECT_EQ(nine.ranged_shots[0].weapon_kind, 7);
    EXPECT_EQ(nine.spell_projectiles[3].scale, 24.0f);
    EXPECT_EQ(nine.ranged_state[39], 7);
    EXPECT_EQ(nine.bow_release_queue[3][45], 0x80);
    // The length 4 is passed because the message bytes are not a C string; without it the
    // constructor would read on until it met a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(nine.state_sync.data()), 4), "QAVO");
    EXPECT_EQ(nine.state_sync[6], 27);
    EXPECT_EQ(nine.weapon_loadout[25], 1);
    // The stored message copies start as messages of their type with these body values.
    const auto word = [](const std::uint8_t* at, std::size_t size) {
        // The value starts at zero, so a field shorter than eight bytes leaves the upper bytes
        // clear: bytes 07 00 read with size 2 give 7. This holds on a little-endian host, and size
        // may not exceed 8. The copy also allows odd offsets such as 51, where a cast pointer
        // would be misaligned.
        std::uint64_t v = 0;
        std::memcpy(&v, at, size);
        return v;
    };
    const auto real = [](const std::uint8_t* at) {
        float f = 0;
        std::memcpy(&f, at, 4);
        return f;
    };
    // Aim start and the release queue hold copies of the ranged message, so all of them must start
    // with the same type byte and the same float at offset 75.
    for (const auto* ranged : {&nine.ranged_state, &nine.aim_start_state, &nine.bow_release_queue[0], &nine.bow_release_queue[3]}) {
        EXPECT_EQ((*ranged)[6], 41);
        EXPECT_EQ(real(ranged->data() + 75), 1.0f);
    }
    EXPECT_EQ(nine.ranged_sync[6], 48);
    EXPECT_EQ(word(nine.ranged_sync.data() + 51, 2), 7u);
    EXPECT_EQ(word(nine.ranged_sync.data() + 53, 4), 0x00800000u);
    EXPECT_EQ(real(nine.ranged_sync.data() + 79), 1.0f);
    EXPECT_EQ(nine.state_sync[52], 1);
    EXPECT_EQ(nine.state_sync[53], 64);
    EXPECT_EQ(word(nine.state_sync.data() + 55, 4), 0x674149A3u);
    EXPECT_EQ(nine.scripted_message[6], 63);
    EXPECT_EQ(word(nine.scripted_message.data() + 23, 8), 1u);
    // The deferred visual copy starts with the same type byte and body values as the cast message,
    // so one set of checks serves both.
    for (const auto* cast : {&nine.spell_cast_state, &nine.deferred_visual_state}) {
        EXPECT_EQ((*cast)[6], 21);
        EXPECT_EQ((*cast)[41], 1);
        EXPECT_EQ(word(cast->data() + 42, 2), 64u);
        EXPECT_EQ(real(cast->data() + 68), 1.0f);
    }
    EXPECT_EQ(nine.weapon_loadout[6], 19);
    EXPECT_EQ(word(nine.weapon_loadout.data() + 29, 4), 0x674149A3u);

    reg.remove_player_state(0);
    EXPECT_EQ(reg.selected_player_id(), 9u) << "id 0 is never a key: removing it changes nothing";
    reg.remove_player_state(5);
    EXPECT_EQ(reg.selected_player_id(), 9u) << "removing another id keeps the selection";
    // This removes the selected record, so the selection has to fall back to 0 in the same step;
    // otherwise it would still refer to a record that is gone.
    reg.remove_player_state(9);
    EXPECT_EQ(reg.selected_player_id(), 0u);
    EXPECT_EQ(&reg.selected_player_state(), &reg.local_record());
    reg.remove_player_state(0);
    // The two lookups differ for id 0: the plain one finds no remote record, while the creating
    // one hands back the local record and adds nothing to the map.
    EXPECT_EQ(reg.find_player_state(0), nullptr);
    EXPECT_EQ(reg.find_or_create_player_state(0), &reg.local_record());
}

// The per-player loops walk the listed ids: lookups in that order take the listed records, and a
// record removed or made after the listing is looked up in the map again.
TEST(PlayerRegistry, ListedWalkFollowsRemovalAndRecreation) {
    PlayerRegistry reg;
    // The ids are made out of order, while the listing gives them as 2, 4, 6. The loop below
    // therefore looks them up in listed order, the case the shortcut serves.
    for (std::uint32_t id : {4u, 2u, 6u}) reg.find_or_create_player_state(id);
    for (std::uint32_t id : reg.list_remote_player_ids()) {
        ASSERT_TRUE(reg.select_player_state(id, false));
        EXPECT_EQ(reg.selected_player_state().player_id, id);
        EXPECT_EQ(reg.find_player_state(id)->player_id, id);
    }
    // The ids are copied into a vector of the test's own, so the last check compares against the
    // state before the removal.
    const std::vector<std::uint32_t> listed = reg.list_remote_player_ids();
    // Id 2 is the first one listed, which makes 4 the next in order. Removing 4 now means that a
    // lookup trusting the listing would go straight to the freed record.
    ASSERT_TRUE(reg.select_player_state(2, false));
    reg.remove_player_state(4);
    EXPECT_EQ(reg.find_player_state(4), nullptr) << "removed after the listing";
    EXPECT_FALSE(reg.select_player_state(4, false));
    RemotePlayerState* again = reg.find_or_create_player_state(4);
    // 99 differs from the default of 55, so the later lookup shows that it reached the new record
    // and not just one with the same id.
    again->render_delay_ms = 99.0;
    ASSERT_TRUE(reg.select_player_state(2, false));
    ASSERT_EQ(reg.find_player_state(4), again) << "made again after the listing";
    EXPECT_EQ(reg.find_player_state(4)->render_delay_ms, 99.0);
    // The listing is built again with the same ids 2, 4, 6, although the record behind 4 is
    // another one.
    EXPECT_EQ(reg.list_remote_player_ids(), listed);
}

TEST(PlayerRegistry, CapRefusesFurtherRecords) {
    PlayerRegistry reg;
    // The ids run from 1 because 0 would give the local record and use up no place.
    for (std::uint32_t id = 1; id <= kMaxRemotePlayers; ++id) ASSERT_NE(reg.find_or_create_player_state(id), nullptr);
    // The generation is taken before the selections below, so the later comparison shows that
    // neither selecting a record nor a refused creation changes it.
    const std::uint64_t generation = reg.generation();
    ASSERT_TRUE(reg.select_player_state(3, false));
    EXPECT_EQ(reg.find_or_create_player_state(1000), nullptr);
    EXPECT_FALSE(reg.select_player_state(1001, true));
    EXPECT_EQ(reg.selected_player_id(), 0u);
    EXPECT_EQ(reg.size(), kMaxRemotePlayers);
    // Both ways of creating are counted: id 1000 through the direct call and id 1001 through the
    // selection.
    EXPECT_EQ(reg.refused_records(), 2u);
    EXPECT_EQ(reg.generation(), generation) << "nothing changed";
    reg.remove_player_state(3);
    EXPECT_NE(reg.find_or_create_player_state(1000), nullptr) << "room again after a leave";
}

// Departed ids are remembered within a count and an age: departures of ever new ids, or of one id
// over and over, hold bounded memory, and the newest departures stay.
TEST(PlayerRegistry, DepartedIdsAreBoundedByCountAndAge) {
    DepartedPlayers departed;
    // All entries carry the same time, so age cannot remove any of them and only the count limit
    // is at work. The ids kept are the last kMax ones, from 100000 - kMax + 1 up to 100000.
    for (std::uint32_t id = 1; id <= 100000; ++id) departed.insert(id, 1000);
    EXPECT_EQ(departed.size(), DepartedPlayers::kMax);
    EXPECT_EQ(departed.count(100000), 1u);
    EXPECT_EQ(departed.count(100000 - DepartedPlayers::kMax + 1), 1u);
    EXPECT_EQ(departed.count(100000 - DepartedPlayers::kMax), 0u);
    // Id 7 had already been pushed out, so it comes in as a new entry; the repeats after that must
    // not grow the set beyond its limit.
    for (int i = 0; i < 100000; ++i) departed.insert(7, 2000);
    EXPECT_EQ(departed.count(7), 1u);
    EXPECT_EQ(departed.size(), DepartedPlayers::kMax);
    // The latest entries are from time 2000 and so are kAgeMs + 1 old now, one past the limit. The
    // insert itself drops them, with no separate clean-up call.
    departed.insert(8, 2000 + DepartedPlayers::kAgeMs + 1);  // everything before has aged out
    EXPECT_EQ(departed.size(), 1u);
    EXPECT_EQ(departed.count(8), 1u);
}

TEST(PlayerRegistry, ListingAndOwnerSearches) {
    PlayerRegistry reg;
    for (std::uint32_t id : {42u, 3u, 17u, 8u}) reg.find_or_create_player_state(id);
    EXPECT_EQ(reg.list_remote_player_ids(), (std::vector<std::uint32_t>{3, 8, 17, 42}));
    // The listing follows every record made or removed after an earlier listing.
    reg.find_or_create_player_state(5);
    EXPECT_EQ(reg.list_remote_player_ids(), (std::vector<std::uint32_t>{3, 5, 8, 17, 42}));
    reg.remove_player_state(42);
    // An id without a record is ignored, so the listing stays as it was apart from 42.
    reg.remove_player_state(1000);
    EXPECT_EQ(reg.list_remote_player_ids(), (std::vector<std::uint32_t>{3, 5, 8, 17}));
    // One record goes and one comes between two listings, so the count is 4 both times. A listing
    // refreshed only when the size differs would still show 5 and miss 42.
    reg.remove_player_state(5);
    reg.find_or_create_player_state(42);
    EXPECT_EQ(reg.list_remote_player_ids(), (std::vector<std::uint32_t>{3, 8, 17, 42}));
    reg.find_player_state(17)->ranged_shots[31].shot_id = 900;  // inactive slot still counts
    reg.find_player_state(8)->spell_projectiles[0].projectile_id = 77;
    EXPECT_EQ(reg.find_ranged_shot_owner(900), 17u);
    // The answer 0 means no owner, which is unambiguous because no remote record has id 0.
    // Searching for 0 must not stop at an unused slot and name its player.
    EXPECT_EQ(reg.find_ranged_shot_owner(0), 0u);
    EXPECT_EQ(reg.find_ranged_shot_owner(901), 0u);
    EXPECT_EQ(reg.find_spell_projectile_owner(77), 8u);
    EXPECT_EQ(reg.find_spell_projectile_owner(0), 0u) << "id 0 is an empty slot's";
    reg.local_record().spell_projectiles[0].projectile_id = 55;
    EXPECT_EQ(reg.find_spell_projectile_owner(55), 0u) << "the local record is not searched";
    // Only the address of this variable matters; it stands for an actor and is not read through.
    int actor = 0;
    // None of the records has a proxy yet, so a plain pointer comparison would match null against
    // them. Null has to be answered with false.
    EXPECT_FALSE(reg.is_remote_proxy_actor(nullptr));
    EXPECT_EQ(reg.find_anim_instance_owner(nullptr), 0u) << "records without an instance";
    EXPECT_FALSE(reg.is_remote_proxy_actor(&actor));
    reg.find_player_state(42)->proxy_actor = &actor;
    EXPECT_TRUE(reg.is_remote_proxy_actor(&actor));
    // The id is hashed low byte first, so 1 goes in as 01 00 00 00. The lowest byte of the second
    // expected value shows it: it is 0x64, while the order 00 00 00 01 would give 0x42. The casts
    // cut both sides alike where size_t is narrower.
    EXPECT_EQ(PlayerIdHash{}(0), static_cast<std::size_t>(0x4d25767f9dce13f5ull)) << "FNV-1a of four zero bytes";
    EXPECT_EQ(PlayerIdHash{}(1), static_cast<std::size_t>(0xad2aca7747985764ull));
}

TEST(PlayerRegistry, ProxyCheckFollowsRecordsMadeOrRemovedAfterTheLastListing) {
    PlayerRegistry reg;
    int first = 0, second = 0;
    reg.find_or_create_player_state(7)->proxy_actor = &first;
    EXPECT_TRUE(reg.is_remote_proxy_actor(&first));  // lists the records
    // A record made after that listing is searched with its proxy, a removed one no longer (its
    // record is freed: a stale list would read it).
    reg.find_or_create_player_state(9)->proxy_actor = &second;
    EXPECT_TRUE(reg.is_remote_proxy_actor(&second));
    // The variable whose address is searched for is still alive; only the record that named it is
    // gone, and that alone must turn the answer to false.
    reg.remove_player_state(7);
    EXPECT_FALSE(reg.is_remote_proxy_actor(&first));
    EXPECT_TRUE(reg.is_remote_proxy_actor(&second));
    // A proxy written after the listing is read from the record itself.
    reg.find_player_state(9)->proxy_actor = &first;
    EXPECT_TRUE(reg.is_remote_proxy_actor(&first));
    EXPECT_FALSE(reg.is_remote_proxy_actor(&second));
}

// ---- JSON fields and inbox -----------------------------------------------------------------------

TEST(JsonFields, PatternSearchRules) {
    EXPECT_EQ(json_number_field(R"({"a": -1.5e3})", "a"), -1500.0);
    EXPECT_FALSE(json_number_field(R"({"a":"1"})", "a").has_value());
    EXPECT_EQ(json_number_field(R"({"n":{"x":1},"x":2})", "x"), 1.0) << "first occurrence, also nested";
    // Blanks are allowed on both sides of the colon, and a fraction needs no digit before its
    // point.
    EXPECT_EQ(json_number_field(R"({"x" :  .25})", "x"), 0.25);
    EXPECT_EQ(json_number_field(R"({"x":7.})", "x"), 7.0);
    EXPECT_FALSE(json_number_field(R"({"x":1e999})", "x").has_value()) << "overflow gives nothing";
    // The key is matched together with its quotes, so a longer key that ends in the same letter
    // does not count.
    EXPECT_FALSE(json_number_field(R"({"xx":1})", "x").has_value());
    EXPECT_EQ(json_object_number_field(R"({"position":{"x":1,"y":2}})", "position", "y"), 2.0);
    // The text searched for c is only {"a":{"b":1, because the brace that closes a is taken as the
    // end of o. Fields placed after a nested object are therefore not found by this reader.
    EXPECT_FALSE(json_object_number_field(R"({"o":{"a":{"b":1},"c":3}})", "o", "c").has_value())
        << "the body ends at the first closing brace";
    EXPECT_EQ(json_string_field(R"({"type" : "WELCOME"})", "type"), "WELCOME");
    // Escapes are not decoded. The raw value is a\"b, and reading stops at the quote behind the
    // backslash, which leaves the letter and one backslash.
    EXPECT_EQ(json_string_field(R"({"t":"a\"b"})", "t"), "a\\") << "ends at the first quote";
    EXPECT_FALSE(json_string_field(R"({"t":5})", "t").has_value());
    // The number after the first t does not fit the string pattern, so the search goes on to the
    // second t instead of giving up.
    EXPECT_EQ(json_string_field(R"({"t":5,"t":"later"})", "t"), "later")
        << "the first occurrence that matches the whole pattern";
}

TEST(JsonFields, InboxReadsTheFileOrAnEmptyText) {
    TempDir dir;
    // The starting text differs from an empty one, so the test can tell that the callback ran with
    // "" for the missing file from its not having run at all.
    std::string seen = "unset";
    auto apply = [&](const std::string& text) {
        seen = text;
        // The reader passes this result on as its own, so false for an empty text is the decision
        // of the callback.
        return !text.empty();
    };
    EXPECT_FALSE(read_inbox_remote_snapshot(dir.path(), apply));
    EXPECT_EQ(seen, "");
    std::filesystem::create_directories(dir.path() / "inbox");
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before it is read below.
    std::ofstream(dir.path() / "inbox" / "remote_snapshot.json") << R"({"sequence":4})";
    EXPECT_TRUE(read_inbox_remote_snapshot(dir.path(), apply));
    EXPECT_EQ(seen, R"({"sequence":4})");
}

// ---- script request queues -------------------------------------------------------------------------

TEST(ScriptRequestQueues, CapAtThirtyTwoAndStaySeparate) {
    // The queues are reached through free functions and outlive a single test, so requests left by
    // other tests are taken out before anything is counted.
    area_notification_queue().take_all();
    chapter_notification_queue().take_all();
    // The texts run from "0" to "32". A full queue refuses the newest request and keeps the
    // oldest, which is why the last one held is "31".
    for (int i = 0; i < 33; ++i) {
        AreaNotificationRequest r;
        r.first_text = std::to_string(i);
        r.show = true;
        queue_area_notification_request(std::move(r));
    }
    // The area queue is full at this point, so this request gets through only if the two queues
    // have separate limits.
    queue_chapter_notification_request(AreaNotificationRequest{"res", "chapter", "", 5, false});
    auto area = area_notification_queue().take_all();
    ASSERT_EQ(area.size(), 32u);
    EXPECT_EQ(area.front().first_text, "0");
    EXPECT_EQ(area.back().first_text, "31");
    EXPECT_TRUE(area_notification_queue().take_all().empty());
    // Taking everything also frees the places, so a queue that was full accepts requests again.
    queue_area_notification_request(AreaNotificationRequest{"r", "again", "", 1, true});
    EXPECT_EQ(area_notification_queue().take_all().size(), 1u);
    const auto chapter = chapter_notification_queue().take_all();
    ASSERT_EQ(chapter.size(), 1u);
    EXPECT_EQ(chapter[0].first_text, "chapter");
}

// ---- device identity ---------------------------------------------------------------------------------

namespace {

struct IdentityEnv {
    TempDir dir;
    // The stores are shared and belong to this struct, not to a provider. Each opening makes a new
    // provider over the same store, so a second DeviceIdentity finds the keys of the first, as a
    // later run would.
    std::shared_ptr<Platform::MemoryKeyStorageProvider::Store> tpm_store = Platform::MemoryKeyStorageProvider::make_store();
    std::shared_ptr<Platform::MemoryKeyStorageProvider::Store> sw_store = Platform::MemoryKeyStorageProvider::make_store();
    bool tpm_present = false;
    Platform::MemoryKeyStorageProvider::Faults tpm_faults;
    std::shared_ptr<Platform::RegistryStore> registry =
        std::make_shared<Platform::RegistryStore>(dir.path() / "registry.txt");

    // The callbacks capture this object, so it must outlive the identities made from it and stay
    // where it is. They read tpm_present and the faults when called, not when env() runs.
    DeviceIdentityEnvironment env() {
        DeviceIdentityEnvironment e;
        // The return type is spelled out because the two returns have different types, a null
        // pointer and a pointer to the memory provider. Null stands for a machine without a
        // platform provider.
        e.open_tpm_provider = [this]() -> std::unique_ptr<Platform::KeyStorageProvider> {
            if (!tpm_present) return nullptr;
            return std::make_unique<Platform::MemoryKeyStorageProvider>(tpm_store, true, tpm_faults);
        };
        e.open_software_provider = [this] {
            return std::make_unique<Platform::MemoryKeyStorageProvider>(sw_store, false);
        };
        e.registry = registry;
        return e;
    }
    std::string registration() {
        const auto v = registry->read_value("Software\\VekMP\\Security", "DeviceIdentityV1", 192);
        std::string text;
        // The value is UTF-16, and the low byte of each unit is enough for its ASCII text. The
        // condition leaves out the last unit, the NUL: "v1" is stored as 6 bytes, i takes 0 and 2,
        // and at 4 the test 6 < 6 ends the loop.
        for (std::size_t i = 0; i + 2 < v.data.size(); i += 2) text += static_cast<char>(v.data[i]);
        return text;
    }
    void register_text(const std::u16string& text) {
        registry->write_value("Software\\VekMP\\Security", "DeviceIdentityV1", Platform::RegistryValueType::string,
                              Platform::RegistryStore::encode_string(text));
    }
};

}  // namespace

TEST(DeviceIdentity, SoftwareFallbackWithoutPlatformProvider) {
    IdentityEnv e;
    DeviceIdentity id(e.env());
    EXPECT_FALSE(device_identity_ready(id));
    ASSERT_TRUE(open_device_identity(id));
    EXPECT_TRUE(device_identity_ready(id));
    EXPECT_FALSE(device_identity_hardware_backed(id));
    EXPECT_EQ(device_identity_key_id(id), derive_device_key_id(device_identity_public_key(id)));
    // The stored text has three parts, a version, the provider kind and the key id. The kind tells
    // a later run which provider holds the key.
    EXPECT_EQ(e.registration(), "v1|software|" + device_identity_key_id(id));

    // A later run opens the same key through the registration.
    DeviceIdentity again(e.env());
    // The id is derived from the public key, so equal ids mean that the stored key was opened and
    // no second one was made.
    ASSERT_TRUE(open_device_identity(again));
    EXPECT_EQ(device_identity_key_id(again), device_identity_key_id(id));
    close_device_identity(again);
    EXPECT_FALSE(device_identity_ready(again));
    EXPECT_TRUE(device_identity_key_id(again).empty());
}

TEST(DeviceIdentity, PlatformProviderFirstWhenPresent) {
    IdentityEnv e;
    e.tpm_present = true;
    DeviceIdentity id(e.env());
    ASSERT_TRUE(open_device_identity(id));
    EXPECT_TRUE(device_identity_hardware_backed(id));
    EXPECT_EQ(e.registration(), "v1|tpm|" + device_identity_key_id(id));
    // The software provider is not used as a second home for the key once the platform key works.
    EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.sw_store), 0u);

    // A platform key that fails to finalise is deleted and the software provider takes over.
    IdentityEnv f;
    f.tpm_present = true;
    f.tpm_faults.fail_finalize = true;
    DeviceIdentity fallback(f.env());
    ASSERT_TRUE(open_device_identity(fallback));
    EXPECT_FALSE(device_identity_hardware_backed(fallback));
    EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*f.tpm_store), 0u);
}

TEST(DeviceIdentity, RegistrationProblemsDisableTheIdentity) {
    {
        IdentityEnv e;
        e.register_text(u"v1|tpm|0123456789ABCDEF0123456789ABCDEF");
        DeviceIdentity id(e.env());
        EXPECT_FALSE(open_device_identity(id)) << "upper-case identifier is invalid";
        EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.sw_store), 0u);
    }
    {
        IdentityEnv e;
        DeviceIdentity first(e.env());
        ASSERT_TRUE(open_device_identity(first));
        // The text is well formed and names a provider that does hold a key, so only the
        // comparison with the id derived from that key can refuse it.
        e.register_text(u"v1|software|0123456789abcdef0123456789abcdef");
        DeviceIdentity id(e.env());
        EXPECT_FALSE(open_device_identity(id)) << "identifier no longer matches the key";
        EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.sw_store), 1u) << "no new key";
    }
    {
        IdentityEnv e;
        e.tpm_present = true;
        e.tpm_faults.exportable = true;
        DeviceIdentity id(e.env());
        // This still succeeds because a refused platform key is not fatal during creation: it is
        // removed and a software key is made instead.
        EXPECT_TRUE(open_device_identity(id));
        EXPECT_FALSE(device_identity_hardware_backed(id)) << "an exportable platform key is refused";
        EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.tpm_store), 0u) << "and deleted";
    }
}

TEST(DeviceIdentity, ProofSignatureVerifiesAndRefusesBadChallenges) {
    IdentityEnv e;
    DeviceIdentity id(e.env());
    ASSERT_TRUE(open_device_identity(id));
    Bytes32 nonce{};
    // One non-zero byte is needed, since an all-zero nonce is refused, as shown further down.
    nonce[5] = 9;
    Bytes64 sig{};
    ASSERT_TRUE(sign_device_proof(id, 38, 77, nonce, vektest::kServerId, "Alice", sig));
    // The digest is worked out again from the same inputs and checked with the public key alone,
    // which ties the signature to each of the fields passed here.
    const Bytes32 digest = device_proof_digest(38, 77, nonce, device_identity_public_key(id),
                                               device_identity_key_id(id), vektest::kServerId, "Alice");
    EXPECT_TRUE(Platform::verify_p256_signature(device_identity_public_key(id), digest, sig));
    EXPECT_NE(digest, device_proof_digest(38, 77, nonce, device_identity_public_key(id), device_identity_key_id(id),
                                          vektest::kServerId, "Alicf"));
    // The challenge id is 0 here. The buffer still holds the valid signature from above, so
    // finding it zeroed afterwards proves that a refusal clears it.
    EXPECT_FALSE(sign_device_proof(id, 38, 0, nonce, vektest::kServerId, "Alice", sig));
    EXPECT_EQ(sig, Bytes64{});
    // The call before left the buffer at zero, so it is made non-zero again; otherwise the last
    // check would pass without any clearing.
    sig[0] = 1;
    EXPECT_FALSE(sign_device_proof(id, 38, 77, Bytes32{}, vektest::kServerId, "Alice", sig));
    EXPECT_EQ(sig, Bytes64{}) << "the output is cleared";
}

// A provider whose keys cannot be opened for another reason than a missing key.
class BrokenOpenProvider : public Platform::KeyStorageProvider {
public:
    bool hardware_backed() const override { return true; }
    Platform::KeyStoreStatus open_key(std::string_view, std::unique_ptr<Platform::StoredKey>&) override {
        return Platform::KeyStoreStatus::failed;
    }
    Platform::KeyStoreStatus create_key(std::string_view, std::unique_ptr<Platform::StoredKey>&) override {
        return Platform::KeyStoreStatus::failed;
    }
};

// A platform key store holding one key whose public blob is the one given.
class FixedBlobProvider : public Platform::KeyStorageProvider {
public:
    explicit FixedBlobProvider(std::vector<std::uint8_t> blob) : blob_(std::move(blob)) {}
    bool hardware_backed() const override { return true; }
    // The name is ignored, so the search finds an existing platform key at once and the result
    // depends on the blob alone.
    Platform::KeyStoreStatus open_key(std::string_view, std::unique_ptr<Platform::StoredKey>& out) override {
        out = std::make_unique<Key>(blob_);
        return Platform::KeyStoreStatus::ok;
    }
    Platform::KeyStoreStatus create_key(std::string_view, std::unique_ptr<Platform::StoredKey>&) override {
        return Platform::KeyStoreStatus::failed;
    }

private:
    struct Key : Platform::StoredKey {
        explicit Key(std::vector<std::uint8_t> blob) : blob(std::move(blob)) {}
        // Every property reads as 0 and setting one fails, yet the good blob is accepted below.
        // The other cases are thus refused because of their blob and not because of a property.
        std::optional<std::uint32_t> get_property(std::string_view) const override { return 0u; }
        bool set_property(std::string_view, std::uint32_t) override { return false; }
        bool finalize() override { return true; }
        std::optional<std::vector<std::uint8_t>> export_public_blob() const override { return blob; }
        std::optional<std::array<std::uint8_t, 64>> sign_digest(const std::array<std::uint8_t, 32>&) const override {
            return std::nullopt;
        }
        bool remove() override { return true; }
        std::vector<std::uint8_t> blob;
    };
    std::vector<std::uint8_t> blob_;
};

TEST(DeviceIdentity, APublicBlobOfAnotherKindOrAZeroKeyIsRefused) {
    // The blob is a header of 8 bytes, the magic and the coordinate length 32, followed by the 64
    // key bytes. Byte 40 is therefore the first byte of the second coordinate.
    std::vector<std::uint8_t> good(Platform::kEcdsaP256PublicBlobSize, 0);
    const std::uint32_t magic = Platform::kEcdsaP256PublicBlobMagic;
    std::memcpy(good.data(), &magic, 4);
    good[4] = 32;
    good[40] = 5;  // a non-zero key
    std::vector<std::uint8_t> other_magic = good;
    // Flipping one bit changes the magic and leaves the length and the key as they were, so this
    // case fails on the magic alone.
    other_magic[0] ^= 1;
    std::vector<std::uint8_t> zero_key = good;
    // Byte 40 was the only non-zero key byte, so clearing it leaves a correct header in front of
    // 64 zero bytes.
    zero_key[40] = 0;
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"a P-256 blob", good}, {"another magic", other_magic}, {"an all-zero key", zero_key}};
    for (const auto& [what, blob] : cases) {
        IdentityEnv e;
        DeviceIdentityEnvironment env = e.env();
        // The blob is copied into the callback under a new name, because a structured binding
        // cannot be captured directly before C++20. The replaced callback also makes tpm_present
        // irrelevant.
        env.open_tpm_provider = [b = blob] { return std::make_unique<FixedBlobProvider>(b); };
        DeviceIdentity id(env);
        EXPECT_EQ(open_device_identity(id), blob == good) << what;
    }
}

// The search stops at the first failure: a broken platform key store or a missing software
// provider leaves the identity closed instead of trying the next kind.
TEST(DeviceIdentity, AFailedStepEndsTheSearch) {
    {
        IdentityEnv e;
        DeviceIdentityEnvironment env = e.env();
        // This provider exists but fails, unlike a null provider, which means none is present and
        // lets the software one take over.
        env.open_tpm_provider = [] { return std::make_unique<BrokenOpenProvider>(); };
        DeviceIdentity id(env);
        EXPECT_FALSE(open_device_identity(id)) << "the platform key could not be opened";
        EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.sw_store), 0u);
    }
    {
        IdentityEnv e;
        e.tpm_present = true;
        DeviceIdentityEnvironment env = e.env();
        // The platform provider works here, yet no key may be created in it: the missing software
        // provider has to be noticed before the first key is made.
        env.open_software_provider = [] { return std::unique_ptr<Platform::KeyStorageProvider>(); };
        DeviceIdentity id(env);
        EXPECT_FALSE(open_device_identity(id)) << "no software provider";
        EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*e.tpm_store), 0u) << "no platform key made";
    }
}

// The registration text must end with its NUL and fit the 192-byte read; a value that cannot be
// read whole is invalid, not absent (no new key is made over it).
TEST(DeviceIdentity, ARegistrationWithoutItsNulOrTooLongIsInvalid) {
    IdentityEnv e;
    DeviceIdentity first(e.env());
    ASSERT_TRUE(open_device_identity(first));
    // The extra x takes the place of the NUL. A reader that drops the last unit without looking
    // would be left with exactly the valid registration of the first identity and would wrongly
    // open it.
    const std::string text = "v1|software|" + device_identity_key_id(first) + "x";
    auto bytes = Platform::RegistryStore::encode_string(std::u16string(text.begin(), text.end()));
    bytes.resize(bytes.size() - 2);  // no NUL: the last unit would be cut off as if it were one
    e.registry->write_value("Software\\VekMP\\Security", "DeviceIdentityV1", Platform::RegistryValueType::string, bytes);
    DeviceIdentity id(e.env());
    EXPECT_FALSE(open_device_identity(id));

    IdentityEnv g;
    g.register_text(std::u16string(100, u'a'));  // 202 bytes with its NUL
    DeviceIdentity other(g.env());
    EXPECT_FALSE(open_device_identity(other));
    EXPECT_EQ(Platform::MemoryKeyStorageProvider::key_count(*g.sw_store), 0u);
}

// The proof digest's layout: label, version and challenge id big-endian, nonce, public key, then
// the key id, server id and player name each behind its length byte.
TEST(DeviceIdentity, ProofDigestLayout) {
    // The nonce and the key have their one non-zero byte at opposite ends, so swapping the two
    // fields or reversing their bytes would change the digest.
    Bytes32 nonce{};
    nonce[0] = 7;
    Bytes64 key{};
    key[63] = 9;
    std::string bytes(kDeviceProofLabel);
    // The lengths are given because these pieces may hold zero bytes, at which a plain C string
    // would end. 0x0102 is written as 01 02, and 0x0103 below as six zero bytes, then 01 03.
    bytes += std::string("\x01\x02", 2);
    bytes += std::string("\x00\x00\x00\x00\x00\x00\x01\x03", 8);
    bytes.append(reinterpret_cast<const char*>(nonce.data()), 32);
    bytes.append(reinterpret_cast<const char*>(key.data()), 64);
    // The length bytes keep neighbouring fields apart: without them "id" and "srv" would hash like
    // "ids" and "rv". Each is a literal of its own because an escape takes in every hex digit that
    // follows, so "\x05Alice" would begin with \x05A.
    bytes += std::string("\x02", 1) + "id" + std::string("\x03", 1) + "srv" + std::string("\x05", 1) + "Alice";
    Sha256 h;
    h.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto expected = h.finish();
    const Bytes32 digest = device_proof_digest(0x0102, 0x0103, nonce, key, "id", "srv", "Alice");
    EXPECT_EQ(std::memcmp(digest.data(), expected.data(), 32), 0);
}

// ---- join secret ---------------------------------------------------------------------------------------

namespace {

std::string protect_hex(const Platform::DataProtector& p, const std::string& password, const std::string& server_id) {
    // The server id is part of the entropy, so a blob made for one server cannot be opened with
    // the id of another.
    const auto blob = p.protect(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                                std::string(kJoinSecretEntropyPrefix) + server_id);
    return vektest::hex_of(blob->data(), blob->size());
}

}  // namespace

TEST(JoinSecret, ReadsOnceRemovesTheVariableAndDerivesTheKey) {
    TempDir dir;
    Platform::DataProtector protector(dir.path());
    ::unsetenv(kJoinSecretVariable);
    EXPECT_FALSE(read_join_secret(vektest::kServerId, protector).has_value());

    std::string hex = protect_hex(protector, "hunter22", vektest::kServerId);
    // The cast keeps the argument of toupper in the range it accepts, as plain char may be signed.
    // Digits are unchanged by it.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case
    ::setenv(kJoinSecretVariable, hex.c_str(), 1);
    const auto key = read_join_secret(vektest::kServerId, protector);
    EXPECT_EQ(std::getenv(kJoinSecretVariable), nullptr);
    ASSERT_TRUE(key);
    // The result is the derived key and not the password, and it depends on both the password and
    // the server id.
    EXPECT_EQ(*key, *derive_join_key("hunter22", vektest::kServerId));
    // The first call removed the variable, so a caller has to keep the key it was given.
    EXPECT_FALSE(read_join_secret(vektest::kServerId, protector).has_value()) << "a second read finds nothing";
}

TEST(JoinSecret, RefusalsStillRemoveTheVariable) {
    TempDir dir;
    Platform::DataProtector protector(dir.path());
    const std::string good = protect_hex(protector, "pw", vektest::kServerId);
    struct Case {
        std::string value;
        std::string server_id;
        const char* why;
    };
    // A blob whose hex has a pair "X0" (X not 0) written as "(X-1)g": the same byte if g were a digit.
    std::string with_g;
    // A blob may happen to contain no fitting pair, so the password is protected again until one
    // turns up, at most 100 times.
    for (int attempt = 0; attempt < 100 && with_g.empty(); ++attempt) {
        const std::string hex = protect_hex(protector, "pw", vektest::kServerId);
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            // A pair "00" is skipped because its first digit cannot be made one smaller.
            if (hex[i + 1] != '0' || hex[i] == '0') continue;
            with_g = hex;
            // "30" becomes "2g": with g counted as 16 that is 2 * 16 + 16 = 48, the same byte
            // 0x30. For "a0" the digit below a is 9, which does not come just before it in the
            // character set and so needs its own case.
            with_g[i] = hex[i] == 'a' ? '9' : static_cast<char>(hex[i] - 1);
            with_g[i + 1] = 'g';
            break;
        }
    }
    ASSERT_FALSE(with_g.empty());
    // The over-long value is padded to an even length with valid digits, so only its size is
    // wrong. The last three blobs decrypt properly and are refused for the password inside them.
    const std::vector<Case> cases = {
        {good.substr(1), vektest::kServerId, "odd length"},
        {good + "0", vektest::kServerId, "odd length: a whole blob and one more character"},
        {with_g, vektest::kServerId, "g is no hexadecimal digit"},
        {protect_hex(protector, "pw", ""), "", "no server id, also for a blob made without one"},
        {"g" + good.substr(1), vektest::kServerId, "not hexadecimal"},
        {good, "", "no server id"},
        {good, "0123456789abcdef0123456f", "other server id (entropy)"},
        {good + std::string(4098 - good.size(), '0'), vektest::kServerId, "4098 characters"},
        {protect_hex(protector, std::string(129, 'a'), vektest::kServerId), vektest::kServerId, "129-byte password"},
        {protect_hex(protector, "tab\there", vektest::kServerId), vektest::kServerId, "control byte"},
        {protect_hex(protector, "del\x7f", vektest::kServerId), vektest::kServerId, "DEL byte"},
    };
    for (const auto& c : cases) {
        ::setenv(kJoinSecretVariable, c.value.c_str(), 1);
        EXPECT_FALSE(read_join_secret(c.server_id, protector).has_value()) << c.why;
        // The variable has to be gone after every refusal, even one decided by the server id
        // alone, so removal cannot wait until the value has been accepted.
        EXPECT_EQ(std::getenv(kJoinSecretVariable), nullptr) << c.why;
    }
    // 128 bytes of password pass.
    ::setenv(kJoinSecretVariable, protect_hex(protector, std::string(128, 'a'), vektest::kServerId).c_str(), 1);
    // This is the upper limit itself, next to the 129 bytes refused above; a check that is off by
    // one would fail one of the two.
    EXPECT_TRUE(read_join_secret(vektest::kServerId, protector).has_value());
}
