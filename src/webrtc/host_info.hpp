// The machine's name and address, as the offer reports them to the service.
#pragma once

#include <string>
#include <utility>

namespace korvane::webrtc {

// The machine's host name ("unknown" when empty) and the IPv4 address it
// resolves to ("unknown" when that fails). Blocking.
std::pair<std::string, std::string> local_host_info();

}  // namespace korvane::webrtc
