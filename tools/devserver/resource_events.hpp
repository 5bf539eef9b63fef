#pragma once
// The event line of a client's resource event (type 18) as the devserver prints it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace VekMP::DevServer {

// "resource-event player=ID resource=NAME event=NAME args=N", or "resource-event-invalid
// player=ID size=N" when the message does not decode. Names are printed with control bytes as '?'.
std::string describe_resource_event(std::uint32_t player, const std::uint8_t* data, std::size_t size);

}  // namespace VekMP::DevServer
