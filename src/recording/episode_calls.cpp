// The episode end and reset, announced to the hosted HTTP service once the
// episode's frames are delivered.
#include "recording/grpc_client.hpp"

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "py/http.hpp"
#include "py/modules.hpp"
#include "py/runtime.hpp"

namespace korvane::recording {

namespace pyb = pybind11;

namespace {

constexpr double kEpisodeCallLimit = 10.0;  // to connect, and again without a byte of the reply

struct EpisodeCall {
  const char* path;
  const char* failure;
};

// Posts body to base + path; the parsed reply object, or absent after the
// failure line was printed. A client inherited from the process this one was
// forked from posts nothing: the episode is the parent's, and its frames are
// on their way from there.
std::optional<json::Json> post_episode_call(const Uploader& uploader, const std::optional<std::string>& http_server_url,
                                            const EpisodeCall& call, const json::Json& body) {
  if (uploader.inherited()) {
    print_line(std::string(call.failure) + "this client was made by the process this one was forked from");
    return std::nullopt;
  }
  std::string base;
  if (http_server_url && !http_server_url->empty()) {
    base = *http_server_url;
  } else {
    base = pyb::str(py::import_module("config").attr("ORVEX_HTTP_SERVER"));
  }
  const std::string url = base + call.path;
  auto fail = [&](const std::string& why) {
    print_line(std::string(call.failure) + why);
    return std::nullopt;
  };
  http::Response response;
  try {
    response = py::perform_interruptibly(http::post_json(url, body, kEpisodeCallLimit));
  } catch (const http::Error& e) {
    return fail(std::string(e.what()) + " (" + url + ")");
  }
  if (http::status_failure(response.status)) {
    return fail("HTTP status " + std::to_string(response.status) + " for url: " + url);
  }
  json::Json reply;
  try {
    // Bytes that are not UTF-8 read as U+FFFD, as a decode with "replace" gives them.
    reply = json::parse(text::utf8_lossy(response.body));
  } catch (const json::ParseError& e) {
    return fail(std::string("reply is not JSON: ") + e.what());
  }
  if (!reply.is_object()) return fail("reply is not a JSON object");
  return reply;
}

// str() of the reply's value for key, None when absent.
std::string field_text(const json::Json& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? "None" : json::python_str(*it);
}

}  // namespace

bool GrpcClient::end_episode(const std::optional<std::string>& http_server_url) {
  wait_delivered();
  nlohmann::ordered_json body;
  body["userId"] = user_id();
  body["repoId"] = repo_id ? nlohmann::ordered_json(*repo_id) : nlohmann::ordered_json(nullptr);
  auto reply = post_episode_call(*uploader_, http_server_url,
                                 {"/sessions/episodes/end", "[gRPC Client] Failed to end episode: "}, body);
  if (!reply) return false;
  print_line("[gRPC Client] Episode " + field_text(*reply, "episodeIndex") +
             " ended, total episodes: " + field_text(*reply, "totalEpisodes"));
  return true;
}

bool GrpcClient::reset_episode(const std::optional<std::string>& http_server_url) {
  wait_delivered();
  nlohmann::ordered_json body;
  body["userId"] = user_id();
  auto reply = post_episode_call(*uploader_, http_server_url,
                                 {"/sessions/episodes/reset", "[gRPC Client] Failed to reset episode: "}, body);
  if (!reply) return false;
  print_line("[gRPC Client] Episode reset, " + field_text(*reply, "framesCleared") + " frames cleared");
  return true;
}

}  // namespace korvane::recording
