#pragma once
// The mod object's remote presentation records, for the mod object's own hooks (hit reactions
// read the combat asset tables there).

namespace VekMP {

class VekNativeMod;
class RemotePresentation;
struct OverlayClassLoad;

// The mod object's presentation records (its own, made at their first use).
RemotePresentation& remote_presentation_of(VekNativeMod& mod);

// Keeps the mod's overlay anim class loaded and rooted (dropping the retained one first when
// asked): the cached class, else the soft path, else (at most once every 5 s) the asset registry.
OverlayClassLoad retain_melee_overlay_class(VekNativeMod& mod, bool drop);

}  // namespace VekMP
