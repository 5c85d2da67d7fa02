/*
 * Builds the Settings from an environment lookup that callers can replace. Each URL falls back to
 * a built-in default, and the TURN pair stays absent when unset. The two cache folders are derived
 * by path_join, the first from the home directory and the second from the resulting hf_home.
 * home_directory prefers the lookup's HOME and otherwise uses the password entry of the real user
 * id.
 */
#include "config/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace korvane::config {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string home_directory(const EnvLookup& env) {
  std::optional<std::string> home = env("HOME");
  if (!home) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit, so 16384 bytes are used in that case.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = std::string(found->pw_dir);
    }
  }
  if (!home) throw std::runtime_error("Could not determine home directory.");
  std::string h = *home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  // A HOME of "///" loses all its slashes and so becomes "/". An empty HOME does the same.
  return h.empty() ? std::string("/") : h;
}

std::string path_join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;  // the current directory
  std::string left = a;
  while (!left.empty() && left.back() == '/') left.pop_back();
  return left + "/" + b;  // one separator, however `a` ends ("/" stays the root)
}

Settings read_settings(const EnvLookup& env) {
  Settings s;
  s.orvex_http_server = env("ORVEX_HTTP_SERVER").value_or(kDefaultHttpServer);
  s.orvex_grpc_server = env("ORVEX_GRPC_SERVER").value_or(kDefaultGrpcServer);
  s.lumara_url = env("LUMARA_URL").value_or(kDefaultFrontend);
  s.turn_username = env("TURN_USERNAME");
  s.turn_credential = env("TURN_CREDENTIAL");
  const std::string hf_home_default = path_join(path_join(home_directory(env), ".cache"), "huggingface");
  s.hf_home = env("HF_HOME").value_or(hf_home_default);
  // This default is derived from the final hf_home, so HF_HOME=/data with HF_LEROBOT_HOME unset
  // gives /data/lerobot.
  const std::string lerobot_default = path_join(s.hf_home, "lerobot");
  s.hf_lerobot_home = env("HF_LEROBOT_HOME").value_or(lerobot_default);
  return s;
}

}  // namespace korvane::config
