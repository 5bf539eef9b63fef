/*
 * Finds live objects by path or name, builds new ones and loads assets on demand. Path lookups end
 * in ObjectSystem::FindByPath, while lookups by short name turn the text into a name index once
 * and compare integers over the live objects. Soft paths and asset data are turned back into text
 * and handed to Engine::load_asset, which prefers an object already in memory and otherwise runs
 * the factory registered for that path. Factories registered by class go through
 * StaticConstructObject, so construction callbacks see those assets too. The factory map and load
 * counters live in one table shared by the Engine functions.
 */
#include <cstring>
#include <map>
#include <optional>

#include "modhost/object_system.hpp"

namespace RC::Unreal {

namespace {

struct AssetTable {
    // The map compares keys exactly, so each lookup has to fold its path first, as registration
    // does.
    std::map<StringType, Engine::AssetFactory> factories;  // folded object path -> factory
    // Every load request is counted; only the newest path is kept (a game retrying a missing asset
    // for hours must not grow the process).
    std::uint64_t load_count = 0;
    StringType last_load;
};
AssetTable& assets() {
    // Allocated on first use and never deleted, so the table can still be used while other statics
    // are destroyed at exit.
    static auto* table = new AssetTable();
    return *table;
}

// Names are interned without regard to case, so a name matches exactly when its table entry does.
// A name that is not in the table names no object: nullopt.
std::optional<uint32> name_index(StringViewType text) {
    const FName name(text, FNAME_Find);
    // A failed find also yields None, so only the text "none" itself, in whatever case, may pass
    // with that index.
    if (name.IsNone() && FoldCase(text) != u"none") return std::nullopt;
    return name.GetComparisonIndex();
}

bool class_has_name(const UClass* cls, uint32 name) {
    // Starts at the class itself, so an exact match counts as well as an inherited one; a null
    // class matches nothing.
    for (const UClass* c = cls; c != nullptr; c = c->GetSuperClass()) {
        if (c->GetNamePrivate().GetComparisonIndex() == name) return true;
    }
    return false;
}

}  // namespace

UObject* UObjectGlobals::FindObject(UClass* cls, UObject* outer, StringViewType name, bool exact_class) {
    if (name.empty()) return nullptr;
    StringType path;
    if (outer != nullptr) {
        path = outer->GetPathName();
        UClass* package = UPackage::StaticClass();
        UObject* outer_outer = outer->GetOuterPrivate();
        // The colon follows the top-level object, the one directly inside a package. Inside
        // package /Game/Map the name Map gives "/Game/Map.Map"; inside that object PersistentLevel
        // gives "/Game/Map.Map:PersistentLevel"; one level deeper the separator is a dot again.
        bool sub = outer->GetClassPrivate() != package && outer_outer != nullptr && outer_outer->GetClassPrivate() == package;
        path += sub ? u':' : u'.';
        path += name;
    } else {
        path = StringType(name);
    }
    UObject* found = ObjectSystem::FindByPath(path);
    if (found == nullptr) return nullptr;
    // A path match of the wrong class ends the search with null; no other candidate is tried.
    if (cls != nullptr && (exact_class ? found->GetClassPrivate() != cls : !found->IsA(cls))) return nullptr;
    return found;
}

UObject* UObjectGlobals::FindObject(UClass* cls, UObject* outer, const TCHAR* name, bool exact_class) {
    // A null name becomes an empty view, which the other overload answers with null.
    return FindObject(cls, outer, name != nullptr ? StringViewType(name) : StringViewType(), exact_class);
}

UObject* UObjectGlobals::FindObject(StringViewType class_name, StringViewType object_name) {
    const std::optional<uint32> class_index = name_index(class_name);
    const std::optional<uint32> object_index = name_index(object_name);
    if (!class_index || !object_index) return nullptr;
    UObject* result = nullptr;
    // Takes the first match in visiting order and stops there by returning false. The class must
    // match by its own name: super classes are not considered, and class defaults are not filtered
    // out, unlike in FindAllOf.
    ObjectSystem::ForEachLive([&](UObject* o, int32) {
        if (o->GetClassPrivate()->GetNamePrivate().GetComparisonIndex() == *class_index &&
            o->GetNamePrivate().GetComparisonIndex() == *object_index) {
            result = o;
            return false;
        }
        return true;
    });
    return result;
}

// Appends to `out` without clearing it, so earlier contents stay in front.
void UObjectGlobals::FindAllOf(StringViewType class_name, std::vector<UObject*>& out) {
    const std::optional<uint32> name = name_index(class_name);
    if (!name) return;
    ObjectSystem::ForEachLive([&](UObject* o, int32) {
        if (!o->HasAnyFlags(RF_ClassDefaultObject | RF_ArchetypeObject) && !o->IsGarbage() && class_has_name(o->GetClassPrivate(), *name)) {
            out.push_back(o);
        }
        return true;
    });
}

UObject* UObjectGlobals::FindFirstOf(StringViewType class_name) {
    // Collects every match before taking the first, so it costs a full pass over the live objects
    // even when an early one fits.
    std::vector<UObject*> all;
    FindAllOf(class_name, all);
    return all.empty() ? nullptr : all.front();
}

void UObjectGlobals::ForEachUObject(const std::function<LoopAction(UObject*, int32, int32)>& visit) {
    // The chunk number is the index divided by 65536: index 65535 is in chunk 0, 65536 in chunk 1.
    ObjectSystem::ForEachLive([&](UObject* o, int32 index) { return visit(o, index, index / 65536) == LoopAction::Continue; });
}

UObject* UObjectGlobals::StaticConstructObject(const FStaticConstructObjectParameters& params) {
    UObject* object = ObjectSystem::Construct(params.Class, params.Outer, params.Name, params.SetFlags, params.Template);
    auto& hooks = ObjectSystem::Hooks();
    if (hooks.construct_hooked) {
        auto callbacks = hooks.construct_post;  // a callback may register more
        for (auto& [callback, options] : callbacks) {
            // Starts from the current object, so a callback sees the replacement made by an
            // earlier one. A callback registered during this loop first runs for the next
            // construction.
            Hook::TCallbackIterationData<UObject*> data(object);
            {
                Engine::ModCallScope in_mod;
                callback(data, params);
            }
            // An override by a read-only callback is dropped and the object stays as it was.
            if (data.IsOverridden() && !options.bReadonly) object = data.GetReturnValue();
        }
    }
    return object;
}

// FSoftObjectPath: the layout is picked by the running version.

namespace {
bool new_layout() { return Version::IsAtLeast(5, 0); }
FName* name_at(const unsigned char* storage, int32 i) { return reinterpret_cast<FName*>(const_cast<unsigned char*>(storage) + 8 * i); }
FString* sub_path(const unsigned char* storage) {
    // The string follows the names, 8 bytes each: offset 16 after two names, offset 8 after one.
    return reinterpret_cast<FString*>(const_cast<unsigned char*>(storage) + (new_layout() ? 16 : 8));
}
}  // namespace

// Must come before any SetPath, because Reset runs the string's destructor on this memory and
// needs a valid empty string there. The other constructors delegate here for that reason.
FSoftObjectPath::FSoftObjectPath() { std::memset(Storage, 0, sizeof(Storage)); }
FSoftObjectPath::FSoftObjectPath(StringViewType path) : FSoftObjectPath() { SetPath(path); }
// Copies by way of text, so the new path gets its own sub-path string instead of sharing a buffer.
FSoftObjectPath::FSoftObjectPath(const FSoftObjectPath& other) : FSoftObjectPath() { SetPath(other.ToString()); }
FSoftObjectPath& FSoftObjectPath::operator=(const FSoftObjectPath& other) {
    if (this != &other) SetPath(other.ToString());
    return *this;
}
FSoftObjectPath::~FSoftObjectPath() { Reset(); }

int32 FSoftObjectPath::StaticSize() { return new_layout() ? 32 : 24; }

void FSoftObjectPath::SetPath(const FString& path) { SetPath(path.View()); }

// Reset comes first, so `path` must not view this object's own sub-path string. An empty path
// leaves the object null.
void FSoftObjectPath::SetPath(StringViewType path) {
    Reset();
    if (path.empty()) return;
    StringViewType top = path;
    StringViewType sub;
    auto dot = path.find(u'.');
    // Searching from the dot keeps a colon before it out of the split. For
    // "/Game/Map.Map:PersistentLevel.A_0" the dot is at 9 and the colon at 13, giving
    // "/Game/Map.Map" and "PersistentLevel.A_0".
    auto colon = path.find(u':', dot == StringViewType::npos ? 0 : dot);
    if (colon != StringViewType::npos) {
        top = path.substr(0, colon);
        sub = path.substr(colon + 1);
    }
    if (new_layout()) {
        // Without a dot the whole text is the package name and the asset name stays None.
        auto d = top.find(u'.');
        *name_at(Storage, 0) = FName(top.substr(0, d));
        *name_at(Storage, 1) = d == StringViewType::npos ? FName() : FName(top.substr(d + 1));
    } else {
        *name_at(Storage, 0) = FName(top);
    }
    if (!sub.empty()) *sub_path(Storage) = FString(sub);
}

FString FSoftObjectPath::ToString() const {
    StringType text;
    if (new_layout()) {
        if (!name_at(Storage, 0)->IsNone()) {
            text = name_at(Storage, 0)->ToString();
            if (!name_at(Storage, 1)->IsNone()) {
                text += u'.';
                text += name_at(Storage, 1)->ToString();
            }
        }
    } else if (!name_at(Storage, 0)->IsNone()) {
        text = name_at(Storage, 0)->ToString();
    }
    const FString* sub = sub_path(Storage);
    // A sub-path alone means nothing: without a first name the result is empty.
    if (!text.empty() && !sub->IsEmpty()) {
        text += u':';
        text += sub->View();
    }
    return FString(text);
}

bool FSoftObjectPath::IsNull() const { return name_at(Storage, 0)->IsNone(); }

void FSoftObjectPath::Reset() {
    // The string is destroyed before its bytes are zeroed, or its buffer would leak. Only
    // StaticSize bytes are cleared, since a path inside engine memory may be just 24 bytes long
    // and have other data after it.
    sub_path(Storage)->~FString();
    std::memset(Storage, 0, static_cast<std::size_t>(StaticSize()));
}

UObject* FSoftObjectPath::ResolveObject() const {
    FString text = ToString();
    return text.IsEmpty() ? nullptr : ObjectSystem::FindByPath(text.View());
}

UObject* FSoftObjectPath::TryLoad() const {
    FString text = ToString();
    // An empty path returns before load_asset, so it is not counted as a load.
    if (text.IsEmpty()) return nullptr;
    return Engine::load_asset(text.View());
}

StringType FAssetData::GetObjectPathString() const {
    // Both names are needed; with either one None the path is empty and GetAsset loads nothing.
    if (PackageName.IsNone() || AssetName.IsNone()) return {};
    return PackageName.ToString() + u"." + AssetName.ToString();
}

UObject* UAssetRegistryHelpers::GetAsset(const FAssetData& asset) {
    StringType path = asset.GetObjectPathString();
    return path.empty() ? nullptr : Engine::load_asset(path);
}

// Asset table

void Engine::register_asset(StringViewType object_path, AssetFactory factory) {
    // Registering the same path again, in any case, replaces the earlier factory.
    assets().factories[FoldCase(object_path)] = std::move(factory);
}

void Engine::register_asset(StringViewType object_path, UClass* cls) {
    register_asset(object_path, [cls](UPackage* package, FName name) { return NewObject<UObject>(package, cls, name, RF_Public | RF_Standalone); });
}

bool Engine::has_asset(StringViewType object_path) { return assets().factories.count(FoldCase(object_path)) != 0; }

std::uint64_t Engine::asset_load_count() { return assets().load_count; }
const StringType& Engine::last_asset_load() { return assets().last_load; }

UObject* Engine::load_asset(StringViewType object_path) {
    auto& table = assets();
    ++table.load_count;
    // Records the path as requested, sub-path included, even when the object is already in memory
    // or the load fails.
    table.last_load.assign(object_path);
    StringType top(object_path);
    auto colon = top.find(u':');
    StringType sub;
    if (colon != StringType::npos) {
        sub = top.substr(colon + 1);
        top.resize(colon);
    }
    UObject* object = ObjectSystem::FindByPath(top);
    // A garbage object counts as missing and is built anew if a factory exists.
    if (object == nullptr || object->IsGarbage()) {
        auto it = table.factories.find(FoldCase(top));
        if (it == table.factories.end()) return nullptr;
        auto dot = top.find(u'.');
        // Needs text on both sides of the dot: "/Game/A.", ".A" and "/Game/A" all give null,
        // before a package is created.
        if (dot == StringType::npos || dot == 0 || dot + 1 >= top.size()) return nullptr;
        UPackage* package = find_or_create_package(StringViewType(top).substr(0, dot));
        object = it->second(package, FName(StringViewType(top).substr(dot + 1)));
    }
    if (object == nullptr || sub.empty()) return object;
    // The factory builds only the top object; the sub-object must exist by then, or the result is
    // null.
    return ObjectSystem::FindByPath(top + u":" + sub);
}

}  // namespace RC::Unreal
