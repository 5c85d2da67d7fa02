// The process-wide settings, read from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvane::config {

struct Settings {
  std::string orvex_http_server;
  std::string orvex_grpc_server;
  std::string lumara_url;
  std::optional<std::string> turn_username;
  std::optional<std::string> turn_credential;
  std::string hf_home;
  std::string hf_lerobot_home;
};

inline constexpr const char* kDefaultHttpServer = "https://api.korvane.dev";
inline constexpr const char* kDefaultGrpcServer = "grpc://flight.korvane.dev:50051";
inline constexpr const char* kDefaultFrontend = "https://app.korvane.dev";

// Looks a variable up: absent when it is not set (set to "" is present).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The user's home directory: $HOME when set, else the password database.
// Trailing "/" are dropped; an empty result is "/". Throws std::runtime_error
// when neither gives one.
std::string home_directory(const EnvLookup& env);

// os.path.join(a, b) for a relative b: one "/" between, however a ends; an
// empty a gives b.
std::string path_join(const std::string& a, const std::string& b);

// Reads the seven settings in their order; the home default is computed
// first, whether or not HF_HOME is set, so a missing home fails the read.
Settings read_settings(const EnvLookup& env = process_env);

}  // namespace korvane::config
