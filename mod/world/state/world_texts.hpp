#pragma once
// Server 3D texts: short texts that a server script places in the world of this client, owned by
// the script's resource, drawn by text-render components on the local pawn that face the pawn and
// show only within the text's range.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/resource_event.hpp"

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

inline constexpr std::size_t kMaxWorldTexts = 2048;

struct WorldText3DRecord {
    std::uint64_t id = 0;
    std::string owner;
    std::u16string text;
    double x = 0, y = 0, z = 0;  // centimetres
    double range = 0;            // centimetres
    double scale = 1;
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
    RC::Unreal::UObject* component = nullptr;
    double retry_at = 0;
    bool needs_rebuild = true;
    bool destroyed = false;
    bool visibility_known = false;
    bool last_visible = false;
};

struct WorldTexts {
    std::unordered_map<std::uint64_t, WorldText3DRecord> records;
    double next_update_ms = 0;
    RC::Unreal::UObject* text_class = nullptr;
};

// The mod's texts.
WorldTexts& world_texts();

using WorldTextLog = std::function<void(std::string_view line)>;

// "vek:3dText:upsert:v1" and "vek:3dText:destroy:v1" of a server script.
void upsert_world_text(WorldTexts& texts, const std::string& resource, const std::vector<Net::EventArgument>& arguments,
                       const WorldTextLog& log);
void destroy_world_text(WorldTexts& texts, const std::string& resource, const std::vector<Net::EventArgument>& arguments);
// The server connection ended: every text goes at the next update.
void mark_world_texts_disconnected(WorldTexts& texts);
// Turns the records into components on the local pawn, at most every 50 ms.
void update_world_text_components(WorldTexts& texts, RC::Unreal::UObject* pawn, double now_ms);

}  // namespace VekMP
