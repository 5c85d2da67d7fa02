#include "webrtc/ice_servers.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace korvane::webrtc {

namespace {

constexpr const char* kStunHost = "stun.korvane.dev";
constexpr const char* kTurnHost = "turn.korvane.dev";

}  // namespace

std::optional<std::string> turn_uri(const std::string& url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& credential) {
  // If either the user or the credential is missing, no TURN URI is made at all.
  if (!username || !credential) return std::nullopt;
  std::string scheme, rest;
  // rfind at position 0 tests only the prefix. "turn:" cannot match a "turns:" URL, because its
  // fifth character is 's', not ':'.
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

std::vector<IceServer> ice_servers(const TurnCredentials& turn) {
  IceServer stun;
  stun.urls = {std::string("stun:") + kStunHost + ":19302"};
  IceServer relay;
  const std::string host = kTurnHost;
  // The four relay URLs all share one user and credential: UDP and TCP on port 80, UDP on 443, and
  // TLS over TCP on 443.
  relay.urls = {"turn:" + host + ":80", "turn:" + host + ":80?transport=tcp", "turn:" + host + ":443",
                "turns:" + host + ":443?transport=tcp"};
  // An unset variable stays nullopt, and turn_uri then returns nullopt for every URL of this
  // server.
  relay.username = turn.first;
  relay.credential = turn.second;
  return {stun, relay};
}

TurnCredentials turn_credentials_from_environment() {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable gives nullopt. One that is set but empty gives an empty string, which
    // still counts as present.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return {env("TURN_USERNAME"), env("TURN_CREDENTIAL")};
}

}  // namespace korvane::webrtc
