// The mount trial on the simulated game: a world, the trial's logs in a scratch folder, a fake
// clock, and frames of the game and the trial 20 ms apart.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_wrappers.hpp"
#include "mod/world/mounts/mount_spawn_trial.hpp"
#include "mod/world/mounts/mount_state.hpp"
#include "mod/world/state/script_events.hpp"
#include "modhost/hooks.hpp"
#include "platform/time/time.hpp"
#include "sim/content/content.hpp"
#include "sim/sim_world.hpp"

namespace VekTest::Mounts {

namespace fs = std::filesystem;
using namespace RC::Unreal;
namespace E = RC::Unreal::Engine;
using namespace VekMP;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The path of a soft class property (its value holds the path after the 8-byte weak pointer).
inline FSoftObjectPath* soft_path(UObject* object, const char16_t* name) {
    return reinterpret_cast<FSoftObjectPath*>(
        static_cast<uint8*>(object->GetPropertyByNameInChain(name)->ContainerPtrToValuePtr<void>(object)) + 8);
}

constexpr const char16_t* kMountDefinition = u"/Script/Angelscript.SpawnAIAgentDefinition_ScavengerAdult_Rideable";

// The class default object of the rideable scavenger's spawn definition.
inline UObject* definition_defaults() { return static_cast<UClass*>(VekSim::find_class(kMountDefinition))->GetDefaultObject(); }

class MountTrial : public ::testing::Test {
public:
    void SetUp() override {
        char pattern[] = "/tmp/vek-mount-trial-XXXXXX";
        Folder = ::mkdtemp(pattern);
        World = std::make_unique<VekSim::SimWorld>(VekSim::WorldOptions{});
        Hook::RegisterBeginPlayPostCallback([](AActor* actor) { match_npc_birth_to_mount_request(actor); });
        World->load_map();
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        set_mount_spawn_log_sink([](std::u16string_view line) { mount_spawn_log(line); });
    }
    void TearDown() override {
        Pawn = nullptr;
        Policy = nullptr;
        set_mount_spawn_log_sink({});
        mount_work() = MountWork{};
        mount_trial_requests() = MountTrialRequests{};
        std::error_code ignored;
        fs::remove_all(Folder, ignored);
    }
    // One game frame and one pass of the trial, 20 ms apart.
    void frame(bool connected = true) {
        Clock.advance_ms(20);
        World->tick(0.02f);
        run_mount_spawn_trial(Pawn != nullptr ? Pawn : World->pawn(), connected, Folder, Policy);
    }
    void frames(int n, bool connected = true) {
        for (int i = 0; i < n; ++i) frame(connected);
    }
    std::string spawn_log() const { return read_file(Folder / "mount-spawn.log"); }
    UObject* mount() const { return resolve_object_reference(mount_work().trial.mount); }

    Platform::FakeClock Clock;
    Platform::ScopedClock Installed{Clock};
    fs::path Folder;
    std::unique_ptr<VekSim::SimWorld> World;
    UObject* Pawn = nullptr;                     // the local pawn the trial is given, when not the world's
    MultiplayerWorldPolicy* Policy = nullptr;  // the world policy the cleanup hands the objects to
};

}  // namespace VekTest::Mounts
