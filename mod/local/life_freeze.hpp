#pragma once
// The life and script freeze: while the server holds the local player (script freeze, defeated,
// a hit or life-change hold), the pawn is pinned to an anchor taken when the hold began.

#include <cstdint>

namespace RC::Unreal {
class UObject;
}

namespace VekMP {

class ServerSession;

struct LifeFreezeInputs {
    bool riding = false;         // the local pawn rides a mount
    bool script_freeze = false;  // the server script froze the player
};

// One tick of the hold (the session keeps the anchor, the defeated state, the hit and life
// holds). Asks for a riding recovery through the session's services when a frozen player rides.
void apply_life_or_script_freeze(ServerSession& session, RC::Unreal::UObject* pawn, const LifeFreezeInputs& inputs);

}  // namespace VekMP
