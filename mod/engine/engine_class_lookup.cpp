/*
 * Resolves a class name to a live UClass by trying object paths, and remembers the outcome in two
 * process-wide maps. A call consults the found map first, then the retry map, and searches when
 * neither settles it. Both maps share one key, and a reset clears both, so no pointer or wait
 * carries over.
 */
#include "mod/engine/engine_class_lookup.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mod/engine/engine_objects.hpp"
#include "modhost/unreal.hpp"
#include "platform/time/time.hpp"

namespace VekMP {

using namespace RC::Unreal;

namespace {

struct ClassCaches {
    std::map<std::u16string, UClass*> found;
    std::map<std::u16string, std::uint64_t> retry_at;
};
ClassCaches& caches() {
    static ClassCaches c;
    return c;
}

constexpr std::uint64_t kMissRetryMs = 2000;

}  // namespace

void reset_class_resolution_caches() {
    caches().found.clear();
    caches().retry_at.clear();
}

UClass* resolve_prefixed_class(std::u16string_view name, bool prefer_script_module) {
    if (name.empty()) return nullptr;
    ClassCaches& c = caches();
    // The search order is part of the key, because one name may resolve differently under each:
    // Foo is kept as as:Foo or vek:Foo.
    const std::u16string key = (prefer_script_module ? u"as:" : u"vek:") + std::u16string(name);
    if (auto it = c.found.find(key); it != c.found.end()) {
        if (is_live_object(it->second)) return it->second;
        c.found.erase(it);
    }
    const std::uint64_t now = Platform::tick_count_ms();
    if (auto it = c.retry_at.find(key); it != c.retry_at.end()) {
        if (now < it->second) return nullptr;
        c.retry_at.erase(it);
    }
    try {
        // Leaves without noting a miss, so the next call may search again at once.
        if (!is_live_object(UClass::StaticClass())) return nullptr;
        std::vector<std::u16string> candidates;
        if (name.front() == u'/') {
            candidates.emplace_back(name);
        } else {
            const std::u16string script = u"/Script/Angelscript." + std::u16string(name);
            const std::u16string game = u"/Script/Vek." + std::u16string(name);
            candidates = prefer_script_module ? std::vector{script, game} : std::vector{game, script};
        }
        for (const std::u16string& path : candidates) {
            UObject* object = UObjectGlobals::FindObject(nullptr, nullptr, path);
            if (object != nullptr && is_live_object(object) && object->IsA(UClass::StaticClass())) {
                c.retry_at.erase(key);
                auto* cls = static_cast<UClass*>(object);
                c.found.emplace(key, cls);
                return cls;
            }
        }
        // Counted from the time read before the search: a miss at 10000 answers null up to 11999
        // and searches again at 12000.
        c.retry_at[key] = now + kMissRetryMs;
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VekMP
