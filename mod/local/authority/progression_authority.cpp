/*
 * Keeps the pawn's stats, skills and guild equal to the canonical progression record. Canonical
 * values are copied into targets with pending bits; the correction pass writes them through a
 * ProgressionWriter and clears a bit once its write is confirmed, so failures repeat on later
 * passes. The mutations do the actual work on the ability system and store what succeeded in the
 * session and the binding. A new pawn or ability system queues the whole record again, and the
 * magician level check queues its own part on a mismatch. Item grants use what the corrections
 * leave of the write budget.
 */
#include "mod/local/authority/progression_authority.hpp"

#include <algorithm>
#include <cmath>

#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/items/catalogue/item_tables.hpp"
#include "mod/local/ability_system.hpp"
#include "mod/local/authority/progression_rows.hpp"
#include "mod/local/wire_send.hpp"
#include "mod/session/server_session.hpp"
#include "modhost/unreal.hpp"

namespace VekMP {

// Allocated once and not destroyed, so the reference stays valid for the whole life of the
// process, static destruction included.
ProgressionGrantRequests& progression_grant_requests() {
    static auto* g = new ProgressionGrantRequests();
    return *g;
}

using namespace RC::Unreal;

namespace {

// One allowance per full pass, shared by stats, skills and the item grants that follow them.
// Failed writes use it up too.
constexpr int kBudget = 16;
// The maxima, written before anything else.
constexpr int kMaxima[] = {21, 36, 15, 41, 47, 1, 4, 57};

bool has(std::uint64_t mask, int kind) { return ((mask >> kind) & 1u) != 0; }
void set_bit(std::uint64_t& mask, int kind) { mask |= 1ull << kind; }
void clear_bit(std::uint64_t& mask, int kind) { mask &= ~(1ull << kind); }
// Skills span two 64-bit words: index 70 is bit 6 of word 1. The callers keep the index within 0
// to 70.
bool skill_bit(const std::uint64_t words[2], int i) { return ((words[i / 64] >> (i % 64)) & 1u) != 0; }
void put_skill(std::uint64_t words[2], int i, bool on) {
    if (on) words[i / 64] |= 1ull << (i % 64);
    else words[i / 64] &= ~(1ull << (i % 64));
}

// Each byte becomes one code unit without decoding, which is right for ASCII keys and stage names.
std::u16string widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

void result(ServerSession& session, std::u16string text) { session.authority_result = std::move(text); }

}  // namespace

bool queue_mana_pair(ServerSession& session, float mana, float max_mana, bool forced) {
    // Non-finite input and a maximum of 0 or less are refused before the record changes. A
    // max_mana that is not a number would also defeat the clamping below.
    if (!std::isfinite(mana) || !std::isfinite(max_mana) || max_mana <= 0.0f) return false;
    LocalProgression& p = session.progression;
    const float max = std::min(max_mana, 100000.0f);
    // The current value is limited by the already limited maximum: 250 mana with a maximum of 200
    // is stored as 200 of 200.
    const float cur = std::clamp(mana, 0.0f, max);
    // Compared with the stored value before it is overwritten. A difference of up to 0.01 counts
    // as unchanged and queues no write by itself.
    const bool max_changed = !has(p.presentStatMask, kStatMaxMana) || std::fabs(p.stats[kStatMaxMana] - max) > 0.01f;
    const bool mana_changed = !has(p.presentStatMask, kStatMana) || std::fabs(p.stats[kStatMana] - cur) > 0.01f;
    p.stats[kStatMaxMana] = max;
    p.stats[kStatMana] = cur;
    // An existing secondary maximum is kept, while the secondary current value follows each
    // update.
    if (!has(p.secondary_stat_mask, kStatMaxMana)) p.secondary_stats[kStatMaxMana] = max;
    p.secondary_stats[kStatMana] = cur;
    for (int kind : {kStatMana, kStatMaxMana}) {
        set_bit(p.presentStatMask, kind);
        set_bit(p.secondary_stat_mask, kind);
    }
    session.local_cast.maxMana = max;
    session.local_cast.mana = cur;
    // forced queues a write even for equal numbers, for when the live value may have drifted
    // although the record has not.
    if (max_changed || forced) {
        p.stat_targets[kStatMaxMana] = max;
        set_bit(p.pendingStatMask, kStatMaxMana);
    }
    if (mana_changed || forced) {
        p.stat_targets[kStatMana] = cur;
        set_bit(p.pendingStatMask, kStatMana);
    }
    return max_changed || mana_changed || forced;
}

void queue_mana_correction(ServerSession& session, float mana, float max_mana, std::string_view stage, bool forced) {
    if (queue_mana_pair(session, mana, max_mana, forced) && !stage.empty())
        session.local_cast.magic_stage = u"mana-correction-" + widen(stage);
}

bool set_authoritative_health(ServerSession& session, float& combat_health, float& combat_max_health, float health,
                              float max_health) {
    LocalProgression& p = session.progression;
    if (!queue_health_pair(p, health, max_health)) return false;
    // Read back from the record instead of the arguments, so the combat state, the deferred health
    // and the life flag all hold the values that were queued.
    const float cur = p.stats[kStatHealth], max = p.stats[kStatMaxHealth];
    AuthoritativeHealth& deferred = session.authoritative_health;
    deferred.pending = true;
    deferred.health = cur;
    deferred.maxHealth = max;
    combat_health = cur;
    combat_max_health = max;
    // Life follows directly from the stored health: exactly 0 means not alive.
    session.local_life.local_life_alive = cur > 0.0f;
    return true;
}

void requeue_vital_pairs(ServerSession& session, float& combat_health, float& combat_max_health, std::string_view stage) {
    LocalProgression& p = session.progression;
    if (has(p.presentStatMask, kStatHealth) || has(p.presentStatMask, kStatMaxHealth)) {
        // One half of the pair is enough; the other comes from the combat state.
        const float health = has(p.presentStatMask, kStatHealth) ? p.stats[kStatHealth] : combat_health;
        const float max_health = has(p.presentStatMask, kStatMaxHealth) ? p.stats[kStatMaxHealth] : combat_max_health;
        set_authoritative_health(session, combat_health, combat_max_health, health, max_health);
    }
    if (has(p.presentStatMask, kStatMana) || has(p.presentStatMask, kStatMaxMana)) {
        // A missing maximum falls back to the cast state and then to 100, and a missing current
        // value means full mana. A record holding just 40 mana, with no cast maximum, gives 40 of
        // 100.
        const float max = has(p.presentStatMask, kStatMaxMana) ? p.stats[kStatMaxMana]
                          : session.local_cast.maxMana > 0    ? session.local_cast.maxMana
                                                              : 100.0f;
        const float cur = has(p.presentStatMask, kStatMana) ? p.stats[kStatMana] : max;
        // Unforced, so a pair already recorded with the same values queues nothing here. Both
        // callers mark the present stats as pending beforehand; this call adds a missing half.
        queue_mana_correction(session, cur, max, stage, false);
    }
}

void requeue_canonical_attributes(ServerSession& session, float& combat_health, float& combat_max_health, std::string_view stage) {
    LocalProgression& p = session.progression;
    // Kinds without a present bit keep their old target, and they are not made pending by the mask
    // below either.
    for (int kind = 0; kind < 59; ++kind)
        if (has(p.presentStatMask, kind)) p.stat_targets[kind] = p.stats[kind];
    p.pendingStatMask |= p.presentStatMask;
    requeue_vital_pairs(session, combat_health, combat_max_health, stage);
}

namespace {

// The ordered runes, then the armors, one write each while the budget lasts; the weapon table
// request taken; its rows four at a time; the mana potions at most 100 per call.
void apply_grants(ProgressionGrants& g, ProgressionWriter& writer, int& writes, ServerSession* session) {
    GrantProgress& done = g.progress;
    const auto grant_rows = [&](std::atomic<std::int32_t>& pending, std::uint32_t& completed, const auto& rows) {
        for (std::size_t row = 0; row < rows.size(); ++row) {
            const std::int32_t bit = static_cast<std::int32_t>(1u << row);
            if ((pending.load() & bit) == 0) continue;
            // False means the budget ran out with a requested row still waiting. True means the
            // table was gone through, even if some grants failed.
            if (writes >= kBudget) return false;
            ++writes;
            if (writer.grant_item(rows[row].class_name, 1, false)) {
                completed |= 1u << row;
                // The bit is cleared after success and atomically, so a failed row is asked for
                // again on the next pass and bits set meanwhile are kept.
                pending.fetch_and(~bit);
            }
        }
        return true;
    };
    // Armors start once the rune table has been gone through with budget to spare, so a long rune
    // request delays them to a later pass.
    if (writes < kBudget && grant_rows(g.requests.runeMask, done.completedRuneMask, kRuneItems) && writes < kBudget)
        grant_rows(g.requests.armorMask, done.completedArmorMask, kArmorItems);
    if (!done.weaponGrantActive) {
        // Takes one request and puts the rest back: a counter of 3 becomes 2. Adding instead of
        // storing keeps requests that arrive between the two steps. No further request is taken
        // while a table is in progress.
        const std::int32_t taken = g.requests.weaponRequests.exchange(0);
        if (taken > 0) {
            g.requests.weaponRequests.fetch_add(taken - 1);
            done.weaponGrantActive = true;
            done.weaponGrantCursor = 0;
        }
    }
    if (writes >= kBudget) return;
    if (done.weaponGrantActive) {
        // With 14 writes already spent, two rows are granted in this pass and the cursor carries
        // on from there in the next.
        const int rows = std::min(kBudget - writes, 4);
        for (int i = 0; i < rows && done.weaponGrantCursor < kMeleeItems.size(); ++i) {
            ++writes;
            // The cursor moves on whether or not the grant succeeds, so a failing weapon is
            // counted and passed over instead of holding up the table.
            const bool ok = writer.grant_item(kMeleeItems[done.weaponGrantCursor++].class_name, 1, false);
            ++(ok ? done.completedWeaponGrantCount : done.failedWeaponGrantCount);
        }
        if (done.weaponGrantCursor >= kMeleeItems.size()) {
            done.weaponGrantActive = false;
            if (session != nullptr) {
                result(*session, u"grant-test-weapons-complete");
                session->services().log("authoritative melee weapon catalog grant completed on GameThread");
            }
        }
        if (writes >= kBudget) return;
    }
    // Of 250 requested potions, 100 are granted now and 150 go back. If the grant fails, the 100
    // are added back as well and the request is whole again.
    const std::int32_t potions = g.requests.manaPotions.exchange(0);
    if (potions > 0) {
        const std::int32_t now = std::min(potions, 100);
        if (potions > now) g.requests.manaPotions.fetch_add(potions - now);
        if (writer.grant_item(u"ItFo_Potion_Mana_03", now, true)) done.completedManaPotionCount += static_cast<std::uint32_t>(now);
        else g.requests.manaPotions.fetch_add(now);
    }
}

}  // namespace

namespace {

int apply_corrections(LocalProgression& p, ProgressionWriter& writer, bool pairs_only) {
    int writes = 0;
    const auto write_stat = [&](int kind) {
        ++writes;
        // A failed write leaves its bit set and is tried again on a later pass, though it has cost
        // one write.
        if (writer.write_stat(kind, p.stat_targets[kind])) clear_bit(p.pendingStatMask, kind);
    };
    if (pairs_only) {
        // Both maxima go first. A current value follows when its maximum is no longer pending, so
        // it is not written beneath a limit that is still out of date. At most four writes happen
        // here, so no budget check is needed.
        for (int kind : {kStatMaxHealth, kStatMaxMana})
            if (has(p.pendingStatMask, kind)) write_stat(kind);
        if (has(p.pendingStatMask, kStatHealth) && !has(p.pendingStatMask, kStatMaxHealth)) write_stat(kStatHealth);
        if (has(p.pendingStatMask, kStatMana) && !has(p.pendingStatMask, kStatMaxMana)) write_stat(kStatMana);
        return writes;
    }
    for (int kind : kMaxima) {
        if (writes >= kBudget) return writes;
        if (has(p.pendingStatMask, kind)) write_stat(kind);
    }
    for (int kind = 0; kind < 59; ++kind) {
        if (writes >= kBudget) return writes;
        // The maxima had their turn above; skipping them here keeps one that just failed from
        // being tried twice in a pass.
        if (!has(p.pendingStatMask, kind) || std::find(std::begin(kMaxima), std::end(kMaxima), kind) != std::end(kMaxima)) continue;
        // Health waits until its maximum has been written, on a later pass if need be; mana is
        // held back in the same way.
        if (kind == kStatHealth && has(p.pendingStatMask, kStatMaxHealth)) continue;
        if (kind == kStatMana && has(p.pendingStatMask, kStatMaxMana)) continue;
        write_stat(kind);
    }
    for (int i = 0; i < 71; ++i) {
        if (writes >= kBudget) return writes;
        if (!skill_bit(p.pending_skill_mask, i)) continue;
        ++writes;
        // The target bit tells whether to learn or unlearn, while the pending bit only says that
        // the skill has work to do.
        if (writer.write_skill(i, skill_bit(p.skill_targets, i))) put_skill(p.pending_skill_mask, i, false);
    }
    // The guild comes after the skills and needs budget left over, but its write is not added to
    // the count.
    if (writes < kBudget && p.guild_pending && writer.write_guild(p.guild_target)) p.guild_pending = false;
    return writes;
}

}  // namespace

int apply_pending_corrections(LocalProgression& p, ProgressionWriter& writer, bool pairs_only, ProgressionGrants* grants,
                              ServerSession* session) {
    int writes = apply_corrections(p, writer, pairs_only);
    // The grants follow a full pass (a weapon table request is taken even with the budget spent).
    if (!pairs_only && grants != nullptr) apply_grants(*grants, writer, writes, session);
    // apply_grants raises the same counter, so the result includes grant writes, apart from the
    // mana potions.
    return writes;
}

bool apply_set_stat_mutation(ServerSession& session, ProgressionBinding& binding, UObject* pawn, int kind, float value) {
    if (!is_live_object(pawn) || kind < 0 || kind >= 59 || !std::isfinite(value)) {
        result(session, u"set-stat-invalid-input");
        return false;
    }
    const StatRow& row = kStatRows[static_cast<std::size_t>(kind)];
    // The row's range applies to whatever the server sent, and everything below, the stored record
    // included, uses the limited value.
    const float clamped = std::clamp(value, row.minimum, row.maximum);
    UObject* set = find_array_object_by_name(find_ability_system_component(pawn), u"SpawnedAttributes", row.attribute_set);
    if (!is_live_object(set)) {
        result(session, u"set-stat-attribute-set-not-ready");
        return false;
    }
    if (!try_set_attribute_base_value(set, row.attribute, clamped)) {
        result(session, u"set-stat-write-failed");
        return false;
    }
    // The base value is written but the current value is read. An active effect that changes the
    // attribute can therefore make the check fail although the write was accepted, and the stat
    // then stays pending.
    const std::optional<float> read = read_attribute_current_value(set, row.attribute);
    const bool ok = read && std::fabs(*read - clamped) <= 0.01f;
    // Recorded before the result is tested, so the binding also shows a mismatch or a missing
    // read-back.
    if (kind == kStatMagicianLevel) {
        binding.magicianLevelExpected = clamped;
        binding.magicianLevelReadback = read.value_or(0.0f);
        binding.magicianLevelReadbackValid = read.has_value();
        binding.magicianLevelMatches = ok;
    }
    if (!ok) {
        result(session, u"set-stat-readback-failed");
        return false;
    }
    // The record changes after confirmation only, so a failed write leaves the canonical value as
    // it was.
    session.progression.stats[kind] = clamped;
    set_bit(session.progression.presentStatMask, kind);
    result(session, u"set-stat-ok:" + widen(row.key));
    return true;
}

bool apply_set_skill_mutation(ServerSession& session, ProgressionBinding& binding, UObject* pawn, int index, bool learned) {
    if (!is_live_object(pawn) || index < 0 || index >= 71) {
        result(session, u"set-skill-invalid-input");
        return false;
    }
    const EffectRow& row = kSkillRows[static_cast<std::size_t>(index)];
    // Nothing is done when this pawn's state is known and already as wanted. After a rebind the
    // known bits are clear, so the first request for each skill reaches the ability system.
    if (!(skill_bit(binding.knownSkillWords, index) && skill_bit(binding.appliedSkillWords, index) == learned)) {
        UObject* asc = find_ability_system_component(pawn);
        UClass* effect = resolve_prefixed_class(row.effect_class, true);
        if (!is_live_object(asc) || effect == nullptr) {
            result(session, u"set-skill-effect-not-ready");
            return false;
        }
        bool ok;
        if (learned) {
            // The old effect is removed first so that learning twice does not leave two of them.
            // The result is ignored, since there may have been none to remove.
            remove_gameplay_effect_by_source(asc, effect);
            ok = apply_gameplay_effect_to_self(asc, effect);
        } else {
            ok = remove_gameplay_effect_by_source(asc, effect);
        }
        if (!ok) {
            result(session, u"set-skill-effect-failed");
            return false;
        }
    }
    // The known and applied bits change together after success; after a failure the next attempt
    // does the work again.
    put_skill(binding.knownSkillWords, index, true);
    put_skill(binding.appliedSkillWords, index, learned);
    put_skill(session.progression.skills, index, learned);
    result(session, (learned ? u"learn-skill-ok:" : u"unlearn-skill-ok:") + widen(row.key));
    return true;
}

bool apply_set_guild_mutation(ServerSession& session, UObject* pawn, std::uint8_t guild) {
    if (!is_live_object(pawn) || guild >= 14) {
        result(session, u"set-guild-invalid-input");
        return false;
    }
    UObject* state = find_character_state(pawn);
    if (!is_live_object(state)) {
        result(session, u"set-guild-character-state-not-ready");
        return false;
    }
    UObject* state_asc = read_object_property(state, u"AbilitySystemComponent");
    UObject* pawn_asc = call_ufunction_returning_object(pawn, u"GetAbilitySystemComponent");
    // If the pawn and its character state share one ability system, the pawn's is treated as
    // absent, so the effect is not applied to the same object twice.
    const bool state_live = is_live_object(state_asc), pawn_live = is_live_object(pawn_asc) && pawn_asc != state_asc;
    if (!state_live && !pawn_live) {
        result(session, u"set-guild-ability-system-not-ready");
        return false;
    }
    // Every guild's effect is removed, not just the recorded one, because the live pawn may carry
    // a guild that the record does not know of.
    for (const EffectRow& row : kGuildRows) {
        if (row.effect_class.empty()) continue;
        if (UClass* effect = resolve_prefixed_class(row.effect_class, true)) {
            if (state_live) remove_gameplay_effect_by_source(state_asc, effect);
            if (pawn_live) remove_gameplay_effect_by_source(pawn_asc, effect);
        }
    }
    const EffectRow& chosen = kGuildRows[guild];
    UClass* effect = nullptr;
    // A guild without an effect class leaves effect null, and that null is what the character
    // state receives below.
    if (!chosen.effect_class.empty()) {
        effect = resolve_prefixed_class(chosen.effect_class, true);
        if (effect == nullptr) {
            result(session, u"set-guild-effect-not-found");
            return false;
        }
        if (state_live && !apply_gameplay_effect_to_self(state_asc, effect)) {
            result(session, u"set-guild-state-effect-failed");
            return false;
        }
        // The character state's ability system decides success when it is live; the result on the
        // pawn's own is not checked.
        if (pawn_live) apply_gameplay_effect_to_self(pawn_asc, effect);
    }
    if (!set_true_guild(state, effect)) {
        result(session, u"set-guild-state-write-failed");
        return false;
    }
    // Stored after the state write has succeeded. On an earlier failure guildId keeps its old
    // value, and the correction pass leaves the guild pending.
    session.progression.guildId = guild;
    result(session, u"set-guild-ok:" + widen(chosen.key));
    return true;
}

bool update_progression_target(ServerSession& session, ProgressionBinding& b, UObject* pawn, float& combat_health,
                               float& combat_max_health) {
    if (!is_live_object(pawn)) return false;
    UObject* asc = find_ability_system_component(pawn);
    // Both must match. A pawn whose ability system appears after the first step therefore counts
    // as a new target and gets its state queued again.
    if (pawn == b.pawn && asc == b.abilitySystem) return false;
    b.pawn = pawn;
    b.abilitySystem = is_live_object(asc) ? asc : nullptr;
    // Nothing is known about skills on the new target. Without this, bits from the old pawn would
    // make the skill mutation skip effects the new one lacks.
    b.knownSkillWords[0] = b.knownSkillWords[1] = b.appliedSkillWords[0] = b.appliedSkillWords[1] = 0;
    ++b.targetGeneration;
    b.magicianLevelReadback = 0;
    b.magicianLevelReadbackValid = b.magicianLevelMatches = false;
    LocalProgression& p = session.progression;
    // Before the first progression arrives there is nothing to queue, but the change of target is
    // still reported to the caller.
    if (p.progression_received) {
        p.stat_targets = p.stats;
        p.pendingStatMask |= p.presentStatMask;
        requeue_vital_pairs(session, combat_health, combat_max_health, "pawn-rebind");
        p.skill_targets[0] = p.skills[0];
        p.skill_targets[1] = p.skills[1];
        // All 71 skills are queued, including those not learned, so that leftover effects are
        // removed. At 16 writes a pass this alone takes at least five passes.
        for (int i = 0; i < 71; ++i) put_skill(p.pending_skill_mask, i, true);
        p.guild_target = p.guildId;
        p.guild_pending = true;
        session.services().log("player progression target changed; authoritative state queued");
    }
    return true;
}

void verify_live_magician_level(ServerSession& session, ProgressionBinding& b, UObject* pawn) {
    // Cleared first, so that each early return below leaves the read-back marked as invalid
    // instead of showing an older result.
    b.magicianLevelReadbackValid = b.magicianLevelMatches = false;
    LocalProgression& p = session.progression;
    if (!is_live_object(pawn) || !has(p.presentStatMask, kStatMagicianLevel)) return;
    b.magicianLevelExpected = p.stats[kStatMagicianLevel];
    UObject* set = find_array_object_by_name(find_ability_system_component(pawn), u"SpawnedAttributes", u"AttributeSet_Mana");
    if (!is_live_object(set)) return;
    const std::optional<float> value = read_attribute_current_value(set, u"MagicianLevel");
    if (!value) return;
    b.magicianLevelReadback = *value;
    b.magicianLevelReadbackValid = true;
    b.magicianLevelMatches = std::fabs(*value - b.magicianLevelExpected) <= 0.01f;
    if (b.magicianLevelMatches) return;
    // Only the target and its pending bit are set; the write itself happens in a later correction
    // pass.
    p.stat_targets[kStatMagicianLevel] = b.magicianLevelExpected;
    set_bit(p.pendingStatMask, kStatMagicianLevel);
    // The related skills are found by key, so their position in the table does not matter.
    for (std::string_view key : {"c0", "camateur", "c1", "c2", "c3", "c4", "c5", "c6"}) {
        for (int j = 0; j < 71; ++j) {
            if (kSkillRows[static_cast<std::size_t>(j)].key != key) continue;
            // Clearing the known bit makes the skill mutation run its effect again. Otherwise a
            // matching applied bit would end it early and leave the live level wrong.
            put_skill(b.knownSkillWords, j, false);
            put_skill(p.skill_targets, j, skill_bit(p.skills, j));
            put_skill(p.pending_skill_mask, j, true);
        }
    }
    result(session, u"live-magician-level-mismatch-retry");
}

bool send_progression_mutation(ServerSession& session, std::uint16_t value, std::uint8_t flag, float amount) {
    if (!session.connected || session.player_id == 0 || !session.peer_connected()) return false;
    // Request numbers skip 0 when the counter wraps. The number is used up even if the send below
    // fails.
    if (++session.progression.lastRequestId == 0) session.progression.lastRequestId = 1;
    OutgoingRecord<MessageType::ProgressionMutation> m;
    m.put(7, session.player_id).put(11, session.progression.lastRequestId).put(19, value).put(21, std::uint8_t{3});
    // A non-finite amount goes out as 0 and the request is still sent.
    m.put(22, flag).put(23, std::isfinite(amount) ? amount : 0.0f);
    return send_reliable_counted(session, m.bytes.data(), m.bytes.size());
}

}  // namespace VekMP
