/*
 * Reads the machine's name with gethostname and turns it into an IPv4 address with getaddrinfo,
 * using "unknown" for whichever step fails.
 */
#include "webrtc/host_info.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <climits>

namespace korvane::webrtc {

std::pair<std::string, std::string> local_host_info() {
  char name[HOST_NAME_MAX + 1] = {0};
  std::string hostname;
  // Passing one byte less than the zeroed buffer keeps a final null, so a truncated name still
  // ends.
  if (gethostname(name, sizeof name - 1) == 0) hostname = name;
  std::string ip = "unknown";
  if (!hostname.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // Only the first address getaddrinfo returns is used.
    if (getaddrinfo(hostname.c_str(), nullptr, &hints, &res) == 0 && res) {
      char buf[INET_ADDRSTRLEN] = {0};
      auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ip = buf;
      freeaddrinfo(res);
    }
  }
  if (hostname.empty()) hostname = "unknown";
  return {hostname, ip};
}

}  // namespace korvane::webrtc
