#pragma once
// The mod object's remote presentation records, for the mod object's own hooks (hit reactions
// read the combat asset tables there).

namespace VekMP {

class VekNativeMod;
struct RemotePresentation;

// The presentation records of the live mod object (one per process; made anew for a new mod object).
RemotePresentation& remote_presentation_of(VekNativeMod& mod);

}  // namespace VekMP
