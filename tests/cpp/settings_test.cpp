/*
 * Runs read_settings against fake environments built from maps, checking how cache paths are
 * joined from HOME, HF_HOME and HF_LEROBOT_HOME, that a variable set to empty still overrides its
 * default, and that the default server URLs carry their schemes.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <map>

using korvane::config::read_settings;

namespace {

// The map is captured by value, so the lookup outlives its argument; an unset name gives nullopt,
// unlike a name set to "".
korvane::config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(Settings, HomeJoins) {
  struct Case {
    std::map<std::string, std::string> env;
    // HF_HOME is kept as given, while lerobot joins it with its trailing slashes collapsed:
    // "/data/hf//" gives "/data/hf/lerobot", and "" gives "lerobot".
    std::string hf_home, lerobot;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache/huggingface", "/home/u/.cache/huggingface/lerobot"},
      {{{"HOME", "/home/u/"}}, "/home/u/.cache/huggingface", "/home/u/.cache/huggingface/lerobot"},
      {{{"HOME", ""}}, "/.cache/huggingface", "/.cache/huggingface/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "/data/hf/"}}, "/data/hf/", "/data/hf/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "/data/hf//"}}, "/data/hf//", "/data/hf/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "/"}}, "/", "/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "//"}}, "//", "/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", ""}}, "", "lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "rel"}}, "rel", "rel/lerobot"},
      {{{"HOME", "/h"}, {"HF_HOME", "/x"}, {"HF_LEROBOT_HOME", "~/y//"}}, "/x", "~/y//"},
      {{{"HOME", "/h"}, {"HF_LEROBOT_HOME", ""}}, "/h/.cache/huggingface", ""},
  };
  for (const auto& c : cases) {
    auto s = read_settings(env_of(c.env));
    EXPECT_EQ(s.hf_home, c.hf_home);
    EXPECT_EQ(s.hf_lerobot_home, c.lerobot);
  }
}

TEST(Settings, SetVariableWinsEvenWhenEmpty) {
  auto s = read_settings(env_of({{"HOME", "/h"}, {"ORVEX_HTTP_SERVER", ""}, {"TURN_USERNAME", ""}}));
  EXPECT_EQ(s.orvex_http_server, "");
  ASSERT_TRUE(s.turn_username.has_value());
  EXPECT_EQ(*s.turn_username, "");
  // TURN_CREDENTIAL is unset, so it has no value, unlike the empty TURN_USERNAME.
  EXPECT_FALSE(s.turn_credential.has_value());
  EXPECT_EQ(s.orvex_grpc_server, korvane::config::kDefaultGrpcServer);
}

TEST(Settings, DefaultsHaveTheirSchemes) {
  auto s = read_settings(env_of({{"HOME", "/h"}}));
  // rfind with position 0 only matches at the start, so it returns 0 exactly when the string
  // begins with the scheme.
  EXPECT_EQ(s.orvex_http_server.rfind("https://", 0), 0u);
  EXPECT_EQ(s.lumara_url.rfind("https://", 0), 0u);
  EXPECT_EQ(s.orvex_grpc_server.rfind("grpc://", 0), 0u);
  EXPECT_NE(s.orvex_grpc_server.find(":50051"), std::string::npos);
  EXPECT_NE(s.orvex_http_server.back(), '/');
  EXPECT_NE(s.lumara_url.back(), '/');
}
