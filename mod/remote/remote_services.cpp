#include "mod/remote/remote_services.hpp"

#include "modhost/unreal.hpp"

namespace VekMP {

void update_remote_proxy(VekNativeMod&, RC::Unreal::UObject*) {}
void run_remote_animation_pass(VekNativeMod&) {}
void log_remote_locomotion_heartbeat(VekNativeMod&, bool) {}
void update_remote_melee_overlay(VekNativeMod&) {}
void update_remote_appearance_visual(VekNativeMod&) {}
void update_remote_identity_head_visual(VekNativeMod&) {}
void update_remote_customization(VekNativeMod&) {}
void play_local_defeated_push(VekNativeMod&) {}
void end_local_knockback_loop(VekNativeMod&) {}
void present_scripted_animation(VekNativeMod&) {}
void tick_anim_asset_preload_slots() {}
void load_remote_bow_visual_class() {}
void append_anim_feed_trace(VekNativeMod&, std::u16string_view, RC::Unreal::UObject*, RC::Unreal::UFunction*) {}
void feed_remote_anim_instance(VekNativeMod&, RC::Unreal::UObject*) {}

RC::Unreal::UObject* load_object_by_soft_path(std::u16string_view path) {
    try {
        RC::Unreal::FSoftObjectPath soft(path);
        return soft.TryLoad();
    } catch (...) {
        return nullptr;
    }
}

std::vector<ScriptedPropSet>& scripted_prop_sets() {
    static auto* sets = new std::vector<ScriptedPropSet>();
    return *sets;
}

ScriptedPropReleaseQueue& scripted_prop_release_queue() {
    static auto* queue = new ScriptedPropReleaseQueue();
    return *queue;
}

void request_scripted_prop_release(std::uint32_t player_id, std::uint32_t revision) {
    auto& queue = scripted_prop_release_queue();
    std::lock_guard guard(queue.mutex);
    queue.pairs.emplace_back(player_id, revision);
}

void destroy_scripted_props(ScriptedPropSet& set) { set.props.clear(); }

}  // namespace VekMP
