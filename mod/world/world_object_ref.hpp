#pragma once
// A reference to an engine object, scoped to one world, proved again by slot and serial.

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

struct WorldObjectRef {
    RC::Unreal::UObject* object = nullptr;
    RC::Unreal::UObject* world = nullptr;
    std::int32_t index = -1;
    std::int32_t serial = -1;
};

}  // namespace VekMP
