#include "webrtc/ice_servers.hpp"

#include "common/text.hpp"

namespace korvane::webrtc {

std::optional<std::string> turn_uri(const std::string& url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& credential) {
  if (!username || !credential) return std::nullopt;
  std::string scheme, rest;
  if (url.rfind("turn:", 0) == 0) {
    scheme = "turn", rest = url.substr(5);
  } else if (url.rfind("turns:", 0) == 0) {
    scheme = "turns", rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return scheme + "://" + text::url_encode(*username) + ":" + text::url_encode(*credential) + "@" + rest;
}

std::optional<std::string> stun_uri(const std::string& url) {
  if (url.rfind("stun:", 0) != 0) return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  return "stun://" + rest;
}

}  // namespace korvane::webrtc
