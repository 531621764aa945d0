// The machine's address on the local network, as other machines of the shop
// reach the apps: the local IPv4 address that the network stack would use
// toward a public address. Learnt by connecting a UDP socket, which only picks
// the route: no datagram is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexlo::platform {

// probe: an IPv4 address and port ("8.8.8.8:80"). Absent when the text is not
// such an address, or there is no route (no network), or the socket fails.
std::optional<std::string> local_ipv4_toward(std::string_view probe);

}  // namespace vexlo::platform
