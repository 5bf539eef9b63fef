// Object lookups and construction, soft object paths and asset loading.
#pragma once

#include <vector>

#include "modhost/reflection.hpp"

namespace RC::Unreal {

struct FStaticConstructObjectParameters {
    UClass* Class = nullptr;
    UObject* Outer = nullptr;
    FName Name;
    EObjectFlags SetFlags = RF_NoFlags;
    UObject* Template = nullptr;  // defaults are copied from it (the class default object when null)
};

class UObjectGlobals {
public:
    // Finds an object by its path name ("/Script/Engine.Actor", "/Game/Map.Map:PersistentLevel.A_0"),
    // or by name inside `outer`; case-insensitive like engine names. `cls` filters by class
    // (exactly or including subclasses).
    static UObject* FindObject(UClass* cls, UObject* outer, const TCHAR* name, bool exact_class = false);
    static UObject* FindObject(UClass* cls, UObject* outer, StringViewType name, bool exact_class = false);
    // Finds an object of the class with that short name (class name, object name).
    static UObject* FindObject(StringViewType class_name, StringViewType object_name);
    template <class T>
    static T* FindObject(UClass* cls, UObject* outer, const TCHAR* name, bool exact_class = false) {
        return static_cast<T*>(FindObject(cls, outer, name, exact_class));
    }
    // Instances (not class defaults or archetypes) whose class, or a super class, has the short name.
    static void FindAllOf(StringViewType class_name, std::vector<UObject*>& out);
    static UObject* FindFirstOf(StringViewType class_name);
    // Visits every object (index and a chunk number) until the visitor breaks.
    static void ForEachUObject(const std::function<LoopAction(UObject*, int32, int32)>& visit);
    static UObject* StaticConstructObject(const FStaticConstructObjectParameters& params);
    static UObject* StaticFindObject(UClass* cls, UObject* outer, StringViewType name) { return FindObject(cls, outer, name); }
};

template <class T = UObject>
T* NewObject(UObject* outer, UClass* cls, FName name = FName(), EObjectFlags flags = RF_NoFlags) {
    FStaticConstructObjectParameters p;
    p.Class = cls;
    p.Outer = outer;
    p.Name = name;
    p.SetFlags = flags;
    return static_cast<T*>(UObjectGlobals::StaticConstructObject(p));
}

// Path of an asset (package, object name, optional sub-path). Its size depends on the engine
// version (StaticSize): before 5.0 {FName AssetPathName; FString SubPathString} (24 bytes), from 5.0
// {FName PackageName; FName AssetName; FString SubPathString} (32 bytes). Zeroed memory of that
// size is an empty path; the methods work on the memory at `this`.
class FSoftObjectPath {
public:
    FSoftObjectPath();
    explicit FSoftObjectPath(StringViewType path);
    FSoftObjectPath(const FSoftObjectPath& other);
    FSoftObjectPath& operator=(const FSoftObjectPath& other);
    ~FSoftObjectPath();

    static int32 StaticSize();
    void SetPath(const FString& path);
    void SetPath(StringViewType path);
    void SetPath(const TCHAR* path) { SetPath(path != nullptr ? StringViewType(path) : StringViewType()); }
    FString ToString() const;
    bool IsNull() const;
    void Reset();
    // Loads the asset through the engine's asset table; null when nothing is found.
    UObject* TryLoad() const;
    // The loaded object when it is in memory, without loading.
    UObject* ResolveObject() const;

private:
    alignas(8) unsigned char Storage[32];
};

class FAssetData {
public:
    FAssetData() = default;
    void SetPackageName(FName name) { PackageName = name; }
    void SetAssetName(FName name) { AssetName = name; }
    void SetAssetClass(FName name) { AssetClass = name; }
    FName GetPackageName() const { return PackageName; }
    FName GetAssetName() const { return AssetName; }
    StringType GetObjectPathString() const;

private:
    FName PackageName;
    FName AssetName;
    FName AssetClass;
};

class UAssetRegistryHelpers {
public:
    static UObject* GetAsset(const FAssetData& asset);
};

}  // namespace RC::Unreal
