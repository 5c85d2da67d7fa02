// The ICE servers of a peer connection (STUN, and TURN with its credentials),
// and the URI forms webrtcbin takes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port[?transport=tcp]", "turns:..."
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// The turn(s)://user:pass@host:port[?transport=tcp] form webrtcbin takes, with
// user and credential percent-encoded; nullopt for a URL of another scheme or
// when either credential is absent.
std::optional<std::string> turn_uri(const std::string& url, const std::optional<std::string>& username,
                                    const std::optional<std::string>& credential);
// stun://host:port for a "stun:host:port" URL.
std::optional<std::string> stun_uri(const std::string& url);

// The TURN user and credential, each absent when not set.
using TurnCredentials = std::pair<std::optional<std::string>, std::optional<std::string>>;

// TURN_USERNAME and TURN_CREDENTIAL from the process environment.
TurnCredentials turn_credentials_from_environment();

// The two ICE servers of every peer connection: STUN, then TURN with four URLs.
std::vector<IceServer> ice_servers(const TurnCredentials& turn);

}  // namespace korvane::webrtc
