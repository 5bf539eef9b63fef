/*
 * Builds a test level from a JSON list of actors and reports on what became of them. Parsing
 * settles each entry's kind, name and position and keeps its JSON, from which place later reads
 * the options for that kind. Placing creates the objects and records them in Objects, and the
 * report and the fire switch work from that record. Some kinds also leave frame callbacks or a
 * spawn hook behind that go on working after place returns. The driver verbs reach the level
 * through g_level, so the registered level has to outlive the run of the script.
 */
#include "sim/level.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <memory>

#include "sim/content/door_content.hpp"
#include "sim/content/lever_content.hpp"
#include "sim/driver.hpp"
#include <sstream>
#include <stdexcept>

namespace VekSim {

namespace {

std::u16string widen(const std::string& text) {
    std::u16string out;
    // Each byte becomes one code unit, which is exact for ASCII; a multi-byte UTF-8 character
    // turns into several units. Going through unsigned char avoids sign extension, so byte 0xE9
    // gives 0x00E9 and not 0xFFE9.
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
}

// Not a full inverse of widen: units from 128 up become '?'. Names stored for the report and for
// matching levers to doors pass through here, so names that have to be told apart should be ASCII.
std::string level_narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

// The array must hold object pointers, because the slot is sized and written as one. GetData is
// read after Add, which may have moved the storage.
void level_append(UObject* owner, std::u16string_view array, UObject* value) {
    auto& list = E::fields(owner).ref<FScriptArray>(array);
    const int32 index = list.Add(1, sizeof(UObject*));
    static_cast<UObject**>(list.GetData())[index] = value;
}

// Appends stem_0, stem_1 and so on: a count of 3 with the stem Point gives Point_0, Point_1 and
// Point_2. A count of zero or less adds nothing. The array must hold FName elements.
void append_names(UObject* owner, std::u16string_view array, int count, std::u16string_view stem) {
    auto& list = E::fields(owner).ref<FScriptArray>(array);
    for (int i = 0; i < count; ++i) {
        const int32 index = list.Add(1, sizeof(FName));
        static_cast<FName*>(list.GetData())[index] = FName(std::u16string(stem) + u"_" + widen(std::to_string(i)), FNAME_Add);
    }
}

int count_of(UObject* owner, std::u16string_view array) { return E::fields(owner).ref<FScriptArray>(array).Num(); }

// A non-actor object of the level; rooted like the game's own references keep it.
UObject* level_object(SimWorld& world, std::u16string_view cls, const std::u16string& name) {
    UObject* object = NewObject(world.level(), find_class(cls), FName(name));
    object->GetObjectItem()->SetRootSet();
    return object;
}

// The raw pointer may refer to freed memory once the object is collected, so it is only compared
// until the weak pointer has confirmed it. Callers check this before they touch placed.object or
// its details.
bool live(const ScriptedLevel::Placed& placed) {
    UObject* object = placed.weak.Get();
    return object != nullptr && object == placed.object && !object->IsGarbage();
}

std::u16string name_of(const nlohmann::json& spec, const std::string& fallback) {
    return widen(spec.value("name", fallback));
}

ScriptedLevel* g_level = nullptr;
// Keeps the names of characters from "spawn-npc" apart: LateNpc_0, LateNpc_1 and so on.
int g_late_npcs = 0;

void add_character_extras(AActor* character, bool owner_only) {
    UObject* mesh = E::fields(character).get<UObject*>(u"Mesh");
    UObject* capsule = E::fields(character).get<UObject*>(u"CapsuleComponent");
    // Both parts are needed as attachment parents, so a character that lacks either gets no extras
    // at all.
    if (mesh == nullptr || capsule == nullptr) return;
    UObject* health_bar = create_component(character, find_class(u"/Script/UMG.WidgetComponent"), u"EnemyHealthBar");
    auto bar = E::fields(health_bar);
    // Hung on the capsule, 110 units above its origin, so the bar follows the character itself and
    // not the animated body mesh.
    bar.set<UObject*>(u"AttachParent", capsule);
    bar.set_vector(u"RelativeLocation", {0, 0, 110});
    bar.set_bool(u"bHiddenInGame", true);
    bar.set_bool(u"bVisible", false);
    bar.set_bool(u"bOwnerNoSee", true);
    UObject* decoration = create_component(character, find_class(u"/Script/Engine.StaticMeshComponent"), u"BodyDecoration");
    E::fields(decoration).set<UObject*>(u"AttachParent", mesh);
    // The socket name ties the decoration to one point of the body mesh, so it follows that part
    // of the body and not the mesh's origin.
    E::fields(decoration).set<FName>(u"AttachSocketName", FName(u"spine_03"));
    if (owner_only) E::fields(mesh).set_bool(u"bOnlyOwnerSee", true);
}

}  // namespace

ScriptedLevel ScriptedLevel::load_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read level " + path);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

ScriptedLevel ScriptedLevel::parse(const std::string& text) {
    ScriptedLevel level;
    // With exceptions switched off, broken JSON comes back as a discarded value, which is not an
    // object. The check below therefore reports a syntax error and a wrong shape in the same way.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("actors") || !document["actors"].is_array())
        throw std::invalid_argument("level: expected {\"actors\": [...]}");
    int n = 0;
    for (const auto& spec : document["actors"]) {
        if (!spec.is_object() || !spec.contains("kind") || !spec["kind"].is_string()) throw std::invalid_argument("level: actor without a kind");
        Entry entry;
        entry.kind = spec["kind"].get<std::string>();
        // The counter advances for named entries too, so a generated name shows the entry's place
        // in the list: an unnamed door in third place is called door_2.
        entry.name = name_of(spec, entry.kind + "_" + std::to_string(n++));
        // Kinds such as "game-mode" would bring a '-' into generated names. The change applies to
        // given names as well, so north-gate is stored and reported as north_gate.
        for (char16_t& c : entry.name) {
            if (c == u'-') c = u'_';
        }
        entry.at = {spec.value("x", 0.0), spec.value("y", 0.0), spec.value("z", 0.0)};
        // The whole JSON entry is kept because the options differ by kind and are read only when
        // the object is placed.
        entry.spec = spec;
        level.Entries.push_back(std::move(entry));
    }
    return level;
}

void ScriptedLevel::place(SimWorld& world) {
    for (Placed& placed : Objects) {
        // Objects from an earlier call were rooted and would never be collected if they stayed so.
        // The live check comes first because a dead entry's pointer must not be followed.
        if (placed.object != nullptr && live(placed)) placed.object->GetObjectItem()->UnsetRootSet();
    }
    Objects.clear();
    std::vector<std::pair<UObject*, std::string>> drives;  // levers and the names of their doors
    for (const Entry& entry : Entries) {
        const nlohmann::json& spec = entry.spec;
        Placed placed;
        placed.kind = entry.kind;
        placed.name = level_narrow(entry.name);
        // Actors begin play once their components are set up, as the game's do.
        auto spawn = [&](std::u16string_view cls) { return world.spawn_actor(find_class(cls), entry.at, {}, entry.name, false); };
        const std::string& k = entry.kind;
        if (k == "save") {
            // Created under the world and not the level, so level_object does not fit here and the
            // object is rooted by hand.
            placed.object = NewObject(world.world(), find_class(u"/Script/Vek.PersistentDataSubsystem"), FName(entry.name));
            placed.object->GetObjectItem()->SetRootSet();
        } else if (k == "game-mode") {
            placed.object = spawn(u"/Script/Vek.VekGameModeCooperative");
        } else if (k == "quest") {
            placed.object = level_object(world, u"/Script/Vek.Quest", entry.name);
            E::fields(placed.object).set<uint8>(u"State", static_cast<uint8>(spec.value("state", 1)));
        } else if (k == "quest-subsystem") {
            placed.object = level_object(world, u"/Script/Vek.QuestSubsystem", entry.name);
            for (int i = 0; i < spec.value("quests", 2); ++i) {
                // The quests have the subsystem as their outer and are listed in its ticking
                // array; the report prints the length of that array as "ticking".
                UObject* q = NewObject(placed.object, find_class(u"/Script/Vek.Quest"));
                level_append(placed.object, u"TickingQuestsWhenInStateRunning", q);
            }
        } else if (k == "spawning-manager") {
            placed.object = spawn(u"/Script/Vek.SpawningManager");
            for (int i = 0; i < spec.value("requests", 2); ++i) {
                UObject* request = NewObject(placed.object, find_class(u"/Script/Vek.SpawningRequest"));
                // The request stands in as its own item and spawning definition, since all that is
                // needed is a pointer that is not null. The report counts a request as armed while
                // m_SpawningDefinition is set.
                E::fields(request).set<UObject*>(u"m_ItemDefinition", request);
                E::fields(request).set<UObject*>(u"m_SpawningDefinition", request);
                level_append(placed.object, u"m_SpawningRequests", request);
            }
        } else if (k == "world-settings") {
            placed.object = spawn(u"/Script/Vek.ThalozWorldSettings");
            UObject* spawning = NewObject(placed.object, find_class(u"/Script/Vek.SpawningManagerConfig"), FName(u"SpawningConfig"));
            // The ull suffix makes the JSON lookup return an unsigned 64-bit value, the width of
            // the field it is written to.
            E::fields(spawning).set<uint64>(u"m_AIBudget", spec.value("budget", 40ull));
            E::fields(spawning).set<float>(u"m_SpawnAreaRadius", 5000.0f);
            UObject* points = NewObject(placed.object, find_class(u"/Script/Vek.SpawnpointManagerConfig"), FName(u"SpawnpointConfig"));
            append_names(points, u"m_AISpawnpointConfigs", spec.value("spawnpoints", 3), u"Point");
            append_names(points, u"m_AIAmbientSpawnpointConfigs", spec.value("ambient", 2), u"Ambient");
            E::fields(placed.object).set<UObject*>(u"SpawningManagerConfig", spawning);
            E::fields(placed.object).set<UObject*>(u"SpawnpointManagerConfig", points);
            // What the two detail pointers refer to depends on the kind. Here they are the
            // spawning and the spawn point settings, and report reads them back in the same roles,
            // so both places have to change together.
            placed.detail = spawning;
            placed.detail2 = points;
        } else if (k == "world-point") {
            placed.object = spawn(u"/Script/Vek.WorldPointScript");
            append_names(placed.object, u"m_CreaturesToSpawn", spec.value("creatures", 2), u"Creature");
            append_names(placed.object, u"m_EventsToCall", 1, u"Event");
        } else if (k == "npc-state") {
            placed.object = level_object(world, u"/Script/Vek.ThalozNPCState", entry.name);
            E::fields(placed.object).set<uint8>(u"SpawnState", static_cast<uint8>(spec.value("spawnState", 9)));
            // Written only when the entry asks for it; otherwise the field keeps the value the
            // object was constructed with.
            if (spec.contains("significance"))
                E::fields(placed.object).set<float>(u"ForcedSignificanceOverride", spec.value("significance", 0.0f));
        } else if (k == "npc") {
            placed.object = spawn(u"/Script/Vek.AIAgentCharacter");
        } else if (k == "ambient-npc") {
            placed.object = spawn(u"/Script/Vek.AmbientCharacter");
        } else if (k == "item") {
            placed.object = spawn(u"/Script/Vek.ItemVisualWorld");
        } else if (k == "container") {
            placed.object = spawn(u"/Script/Vek.InteractiveObjectActor");
            UObject* modules = create_component(placed.object, find_class(u"/Script/Vek.DataModuleComponent"), u"DataModules");
            E::fields(placed.object).set<UObject*>(u"m_DataModuleComponent", modules);
            // The container module's class is loaded a few seconds into the run.
            FWeakObjectPtr weak_modules = modules;
            // The flag is shared because the callback is copied when it is handed to on_frame, and
            // the try made here and those on later frames must agree on whether the module was
            // added.
            auto added = std::make_shared<bool>(false);
            auto add_module = [weak_modules, added](uint64) {
                UObject* owner = weak_modules.Get();
                // Searched by name on each call, because the class may not exist yet when the
                // container is placed. The owner is held weakly, so the callback does nothing once
                // the component is gone.
                UObject* cls = UObjectGlobals::FindObject(UClass::StaticClass(), nullptr, u"/Script/Vek.DataModule_Container");
                if (*added || owner == nullptr || cls == nullptr) return;
                level_append(owner, u"m_DataModules", NewObject(owner, static_cast<UClass*>(cls)));
                *added = true;
            };
            // Tries at once, and only when the class is not loaded yet does it leave a callback
            // that tries again on later frames.
            add_module(0);
            if (!*added) on_frame(add_module);
        } else if (k == "chest") {
            // A chest is a plain actor recognisable only by its object name, hence the
            // Interactive_Chest_ prefix. The report still prints the entry's name without it.
            placed.object = world.spawn_actor(find_class(u"/Script/Engine.Actor"), entry.at, {}, u"Interactive_Chest_" + entry.name, false);
        } else if (k == "fire") {
            placed.object = spawn(u"/Script/Vek.InteractiveObjectActor");
            UObject* usable = create_component(placed.object, find_class(u"/Script/Vek.InteractiveComponent"), u"Interaction");
            UObject* fire = create_component(placed.object, find_class(u"/Script/Vek.FireVisualComponent"), u"Fire");
            // The usable part points at the fire visual, and the actor points at the usable part,
            // so the flame can be reached from the actor through two links.
            E::fields(usable).set<UObject*>(u"m_FireVisualComponent", fire);
            E::fields(placed.object).set<UObject*>(u"m_InteractiveComponent", usable);
            E::fields(fire).set_bool(u"m_Lit", spec.value("lit", false));
            E::fields(fire).set_bool(u"m_Refuse", spec.value("refuse", false));
            // Detail is the flame, whose m_Lit is flipped by toggle_fire, and detail2 is the
            // usable part; the report reads "lit" from the first and "usable" from the second.
            placed.detail = fire;
            placed.detail2 = usable;
        } else if (k == "door") {
            const std::string cls = spec.value("class", "IO_XT_Door");
            // Only these four classes are accepted, so a misspelt name stops the level with a
            // message that quotes it.
            if (cls != "IO_XT_Door" && cls != "IO_Prison_Door" && cls != "First_Zone_Door" && cls != "MainDoor_Entrance_OldCamp") {
                throw std::invalid_argument("level: unknown door class " + cls);
            }
            const std::u16string c = widen(cls);
            // The old camp's main door lies one folder higher than the others. For IO_XT_Door the
            // full path becomes /Game/InteractiveObjects/Doors/IO_XT_Door.IO_XT_Door_C.
            const std::u16string folder = cls == "MainDoor_Entrance_OldCamp" ? u"/Game/InteractiveObjects/" : u"/Game/InteractiveObjects/Doors/";
            placed.object = spawn(folder + c + u"." + c + u"_C");
            DoorOptions options;
            options.step = spec.value("step", 0);
            options.stuck = spec.value("stuck", false);
            options.at = entry.at;
            options.keeps_step = spec.value("keeps", false);
            options.lock = widen(spec.value("lock", std::string("None")));
            options.actor_lock = widen(spec.value("actorLock", std::string()));
            options.unusable_after_use = spec.value("unusableAfterUse", false);
            build_door(static_cast<AActor*>(placed.object), options);
        } else if (k == "lever" || k == "winch") {
            // A lever or winch; "drives" names the door it moves.
            placed.object = spawn(k == "lever" ? u"/Game/InteractiveObjects/Interactive_Lever_OrcLever.Interactive_Lever_OrcLever_C"
                                               : u"/Game/InteractiveObjects/Interactive_Winch.Interactive_Winch_C");
            build_lever(static_cast<AActor*>(placed.object), entry.at, nullptr);
            // Only the door's name is noted here, because the door may come later in the list than
            // its lever.
            if (spec.contains("drives")) drives.emplace_back(placed.object, spec.at("drives").get<std::string>());
        } else if (k == "region") {
            // A story region volume: its trait's story action runs when the pawn comes within "radius".
            placed.object = world.spawn_actor(find_class(u"/Script/Vek.RegionVolume"), entry.at, {}, entry.name, false);
            const std::u16string trait = widen(spec.value("trait", std::string("RegionTrait_Story_ChangeToChapter1")));
            // The trait object is created under the volume, and "trait" has to name an existing
            // class, since the class path is put together from it.
            UObject* handler = NewObject(placed.object, find_class(u"/Script/Angelscript." + trait), FName(trait));
            placed.detail = handler;
            const double radius = spec.value("radius", 150.0);
            FWeakObjectPtr weak_handler = handler;
            const E::FVector at = entry.at;
            // Remembers the last frame's answer so that the story action runs on the step from
            // outside to inside and not on each frame spent there. Leaving and coming back runs it
            // again.
            auto inside = std::make_shared<bool>(false);
            // The callback keeps this plain pointer after place returns, so the world must live as
            // long as frames are run.
            SimWorld* in = &world;
            on_frame([weak_handler, at, radius, inside, in](uint64) {
                UObject* trait_object = weak_handler.Get();
                AActor* pawn = in->pawn();
                UObject* root = pawn != nullptr ? root_component(pawn) : nullptr;
                // Without a pawn the remembered answer stays as it was, so a pawn that is removed
                // and restored inside the region does not count as entering again.
                if (trait_object == nullptr || root == nullptr) return;
                const E::FVector p = E::fields(root).get_vector(u"RelativeLocation");
                const double dx = p.X - at.X, dy = p.Y - at.Y, dz = p.Z - at.Z;
                // The distance is taken in three dimensions and the edge counts as inside: with a
                // radius of 150, a pawn 90 away in X and 120 in Y is at exactly 150 and enters.
                const bool now_inside = std::sqrt(dx * dx + dy * dy + dz * dz) <= radius;
                if (now_inside && !*inside) {
                    E::call_function(trait_object, u"BP_HandleCharacterEnteringRegion", [pawn](E::Parms& parms) { parms.set<UObject*>(u"Character", pawn); });
                }
                *inside = now_inside;
            });
        } else if (k == "story") {
            placed.object = spawn(u"/Script/Vek.GameStory");
            make_main_story(placed.object);
        } else if (k == "ambient-spawner") {
            placed.object = spawn(u"/Script/Vek.AmbientItemSpawner");
        } else if (k == "plain") {
            placed.object = spawn(u"/Script/Engine.Actor");
        } else if (k == "character-extras") {
            // The game's components on every character spawned in play: a health bar widget,
            // hidden until the character is hurt, a decoration mesh on its body, and body mesh
            // flags that show the body to its owner only.
            placed.object = spawn(u"/Script/Engine.Actor");
            const bool owner_only = spec.value("ownerOnly", true);
            // The world has one such hook, so a second entry of this kind replaces the first. The
            // flag is captured by value because the hook is used after this call has ended.
            world.on_character_spawned = [owner_only](AActor* character) { add_character_extras(character, owner_only); };
        } else {
            throw std::invalid_argument("level: unknown kind " + k);
        }
        // Filled in here for all kinds, after the branches above have set the object; live depends
        // on it.
        placed.weak = placed.object;
        // The spawns above pass false to hold back the start of play, and this call completes them
        // once components and options are in place. Quests, character states and other objects
        // that are not actors skip it.
        if (placed.object->IsA(find_class(u"/Script/Engine.Actor"))) world.finish_spawning(static_cast<AActor*>(placed.object));
        Objects.push_back(placed);
    }
    // Runs after all entries are placed, so a lever can name a door listed after it. The match is
    // on the stored name, in which '-' has become '_', and a name without a door leaves the lever
    // unconnected.
    for (const auto& [lever, door_name] : drives) {
        for (const Placed& placed : Objects) {
            if (placed.name == door_name && placed.kind == "door") E::fields(lever).set<UObject*>(u"SimDrives", placed.object);
        }
    }
}

// Prints one line for each placed object in list order: the common fields, then those of its kind.
// An object that is gone ends its line after alive=0, since none of its fields can be read.
void ScriptedLevel::report(std::ostream& out) const {
    for (const Placed& placed : Objects) {
        out << "sim level " << placed.kind << " " << placed.name << " alive=" << (live(placed) ? 1 : 0);
        if (!live(placed)) {
            out << "\n";
            continue;
        }
        auto f = E::fields(placed.object);
        if (placed.object->IsA(find_class(u"/Script/Engine.Actor"))) {
            out << " hidden=" << f.get_bool(u"bHidden") << " collision=" << f.get_bool(u"bActorEnableCollision")
                << " tick=" << f.get_bool(u"bTickEnabled");
        }
        const std::string& k = placed.kind;
        if (k == "save") {
            out << " save=" << f.get_bool(u"bAllowSaveLoad") << " autosave=" << f.get_bool(u"m_IsAutosaveAllowedInCurrentMap");
        } else if (k == "game-mode") {
            out << " autosave=" << f.get_bool(u"m_CanAutosave");
        } else if (k == "quest") {
            out << " state=" << static_cast<int>(f.get<uint8>(u"State"));
        } else if (k == "quest-subsystem") {
            out << " ticking=" << count_of(placed.object, u"TickingQuestsWhenInStateRunning");
        } else if (k == "spawning-manager") {
            // Separates requests that exist from those that can still spawn: two requests, one
            // with its spawning definition cleared, print requests=2 armed=1.
            int armed = 0;
            auto& list = f.ref<FScriptArray>(u"m_SpawningRequests");
            for (int32 i = 0; i < list.Num(); ++i) {
                UObject* request = static_cast<UObject**>(list.GetData())[i];
                if (request != nullptr && E::fields(request).get<UObject*>(u"m_SpawningDefinition") != nullptr) ++armed;
            }
            out << " requests=" << list.Num() << " armed=" << armed;
        } else if (k == "world-settings") {
            out << " budget=" << E::fields(placed.detail).get<uint64>(u"m_AIBudget")
                << " spawnpoints=" << count_of(placed.detail2, u"m_AISpawnpointConfigs")
                << " ambient=" << count_of(placed.detail2, u"m_AIAmbientSpawnpointConfigs");
        } else if (k == "world-point") {
            out << " creatures=" << count_of(placed.object, u"m_CreaturesToSpawn");
        } else if (k == "npc-state") {
            out << " removed=" << f.get_bool(u"bRemovedFromWorld");
        } else if (k == "door") {
            UObject* mesh = f.get<UObject*>(u"m_SkeletalMeshComponent");
            UObject* anim = mesh != nullptr ? E::fields(mesh).get<UObject*>(u"AnimScriptInstance") : nullptr;
            // The step, graph state and yaw come from the animation instance on the door's mesh; a
            // door without one prints only the common fields.
            if (anim != nullptr) {
                out << " step=" << E::fields(anim).get<int32>(u"m_State") << " graph="
                    << level_narrow(E::fields(anim).get<FName>(u"SimGraphState").ToString())
                    << " yaw=" << static_cast<int>(std::lround(E::fields(mesh).get_vector(u"RelativeRotation").Y));
            }
        } else if (k == "lever" || k == "winch") {
            // The saved state is optional, so a lever that has none prints trigger=none, which
            // keeps it apart from a saved zero.
            const auto state = saved_trigger_state(placed.object);
            out << " trigger=" << (state ? std::to_string(*state) : std::string("none"));
        } else if (k == "region") {
            out << " handled=" << E::fields(placed.detail).get<int32>(u"SimHandled");
        } else if (k == "story") {
            out << " chapterClass=" << story_chapter_class(placed.object) << " chapterShown=" << f.get<int32>(u"SimChapterShown");
        } else if (k == "fire") {
            out << " lit=" << E::fields(placed.detail).get_bool(u"m_Lit")
                << " usable=" << E::fields(placed.detail2).get_bool(u"m_CanBeUsed");
        }
        out << "\n";
    }
    // Flushed so that a process waiting on the output sees the whole report at once.
    out.flush();
}

void ScriptedLevel::toggle_fire(int index) {
    for (const Placed& placed : Objects) {
        // The index counts down only on fires, because the second test is skipped for other kinds.
        // With index 1 the first fire lowers it to 0 and the second is switched. A fire that is
        // gone still uses up its number, so the others keep theirs; a number with no fire does
        // nothing.
        if (placed.kind != "fire" || index-- != 0) continue;
        if (live(placed)) {
            auto fire = E::fields(placed.detail);
            fire.set_bool(u"m_Lit", !fire.get_bool(u"m_Lit"));
        }
        return;
    }
}

// Has to run before a script with these verbs is parsed, as the parser rejects names it does not
// know. The stream is captured by reference and must outlive the verbs. The level may be null, in
// which case "fire-toggle" and "level-report" do nothing.
void register_world_driver_verbs(ScriptedLevel* level, std::ostream& out) {
    g_level = level;
    register_driver_verb("travel", 1, [](SimWorld& world, const std::vector<double>& a) {
        // The argument arrives as a double and is cut to a whole number, so 3 gives
        // /Game/Maps/SimMap3 with no decimals in the name.
        world.travel(u"/Game/Maps/SimMap" + widen(std::to_string(static_cast<long long>(a[0]))));
    });
    register_driver_verb("pawn-remove", 0, [](SimWorld& world, const std::vector<double>&) { world.remove_pawn(); });
    register_driver_verb("pawn-restore", 0, [](SimWorld& world, const std::vector<double>&) { world.restore_pawn(); });
    register_driver_verb("spawn-npc", 3, [](SimWorld& world, const std::vector<double>& a) {
        world.spawn_actor(find_class(u"/Script/Vek.AIAgentCharacter"), {a[0], a[1], a[2]}, {},
                          u"LateNpc_" + widen(std::to_string(g_late_npcs++)));
    });
    register_driver_verb("fire-toggle", 1, [](SimWorld&, const std::vector<double>& a) {
        if (g_level != nullptr) g_level->toggle_fire(static_cast<int>(a[0]));
    });
    // The local player uses the nearest door within 300 cm in front of the pawn (the pawn plays its
    // open or close montage).
    register_driver_verb("interact", 0, [&out](SimWorld& world, const std::vector<double>&) {
        AActor* pawn = world.pawn();
        UObject* root = pawn != nullptr ? root_component(pawn) : nullptr;
        if (root == nullptr) return;
        const E::FVector at = E::fields(root).get_vector(u"RelativeLocation");
        // The yaw is turned from degrees into radians for the cosine and sine used below.
        const double yaw = E::fields(root).get_vector(u"RelativeRotation").Y * 3.14159265358979 / 180.0;
        AActor* best = nullptr;
        // Starts as the reach and shrinks to the distance of the best candidate so far, so a
        // single comparison handles both the limit and the search for the nearest.
        double best_distance = 300.0;
        for (AActor* actor : world.actors()) {
            // Levers and winches are candidates as well as doors; a door is known by its
            // DoorInteractive property, whatever its class.
            if (actor == nullptr || actor->IsGarbage() || (actor->GetPropertyByNameInChain(u"DoorInteractive") == nullptr && !is_lever(actor))) continue;
            UObject* door_root = root_component(actor);
            if (door_root == nullptr) continue;
            const E::FVector d = E::fields(door_root).get_vector(u"RelativeLocation");
            const double dx = d.X - at.X, dy = d.Y - at.Y, dz = d.Z - at.Z;
            const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
            // The sum is the dot product of the offset with the facing direction, and a negative
            // value means behind the pawn. At yaw 90 the direction is (0, 1): a door 200 away in
            // +Y gives 200 and stays, one in -Y gives -200 and is skipped. Something exactly to
            // the side still counts.
            if (distance > best_distance || dx * std::cos(yaw) + dy * std::sin(yaw) < 0) continue;
            best = actor;
            best_distance = distance;
        }
        // A door or lever that was found but could not be used is reported as "nothing", the same
        // as when none was in reach.
        const bool used = best != nullptr && (is_lever(best) ? use_lever(best) : use_door_by(best, pawn));
        out << "sim interact " << (used ? level_narrow(best->GetName()) : std::string("nothing")) << "\n";
    });
    // The game's story asks for its own chapter notification.
    register_driver_verb("story-chapter", 0, [](SimWorld& world, const std::vector<double>&) {
        for (AActor* actor : world.actors()) {
            if (actor != nullptr && actor->IsA(find_class(u"/Script/Vek.GameStory"))) E::call_function(actor, u"RequestChapterHUDNotification");
        }
    });
    // The game shows its own new-area banner; what the player sees of it.
    register_driver_verb("area-native", 0, [&out](SimWorld& world, const std::vector<double>&) {
        UObject* banner = show_native_area_banner(world.player_controller());
        out << "sim native area banner shown opacity=" << E::fields(banner).get<float>(u"RenderOpacity") << "\n";
    });
    register_driver_verb("level-report", 0, [&out](SimWorld&, const std::vector<double>&) {
        if (g_level != nullptr) g_level->report(out);
    });
}

}  // namespace VekSim
