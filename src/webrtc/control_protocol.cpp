/*
 * Turns the page's control text into a ControlMessage and builds the outgoing texts.
 * parse_control_message parses bounded JSON and looks at "command". A missing or falsy one makes
 * the message Ignored. A non-string one is queued as its JSON text with no stored value. A string
 * one is matched to a Command, whose name picks at most one member to store. json_truthy supplies
 * the Python truth test for the command, and both outgoing messages are built as JSON objects and
 * written by python_json_dumps.
 */
#include "webrtc/control_protocol.hpp"

#include "common/json.hpp"

namespace korvane::webrtc {

Command parse_command(std::string_view text) {
  // Matching goes through to_string, so the names are spelled once, in its switch; text matching
  // none gives Other.
  for (Command c : {Command::Start, Command::SelectCameras, Command::EndEpisode, Command::RetryEpisode, Command::End}) {
    if (text == to_string(c)) return c;
  }
  return Command::Other;
}

const char* to_string(Command command) {
  switch (command) {
    case Command::Start: return "start";
    case Command::SelectCameras: return "select_cameras";
    case Command::EndEpisode: return "end_episode";
    case Command::RetryEpisode: return "retry_episode";
    case Command::End: return "end";
    case Command::Other: break;
  }
  // Other, or a value outside the enum, has no text.
  return "";
}

const char* to_string(Status status) {
  switch (status) {
    case Status::Waiting: return "waiting";
    case Status::CameraSelection: return "camera_selection";
    case Status::Recording: return "recording";
    case Status::Idle: return "idle";
  }
  // Reached only for a value outside the enum.
  return "waiting";
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Any other type, such as a discarded value, counts as false.
    default: return false;
  }
}

ControlMessage parse_control_message(const std::string& text) {
  ControlMessage msg;
  // The size limit makes an over-long text fail like bad JSON, so it comes out Invalid.
  std::optional<Json> parsed = json::try_parse(text, {json::kMaxDepth, kMaxControlMessageBytes});
  if (!parsed || !parsed->is_object()) return msg;  // Kind::Invalid
  const Json& doc = *parsed;
  auto it = doc.find("command");
  if (it == doc.end() || !json_truthy(*it)) {
    msg.kind = ControlMessage::Kind::Ignored;
    return msg;
  }
  msg.kind = ControlMessage::Kind::Command;
  // Example: {"command": 1} queues "1", with name Other and nothing stored.
  msg.command = it->is_string() ? it->get<std::string>() : it->dump();
  if (!it->is_string()) return msg;  // equals none of the names that store a value
  msg.name = parse_command(msg.command);
  auto take = [&](const char* key, ControlMessage::Store store) {
    auto v = doc.find(key);
    // A missing key stores nothing; a key present with null still sets store, with a null value.
    if (v == doc.end()) return;
    msg.store = store;
    msg.value = *v;
  };
  switch (msg.name) {
    case Command::Start: take("repoId", ControlMessage::Store::RepoId); break;
    case Command::SelectCameras: take("selected", ControlMessage::Store::SelectedCameras); break;
    case Command::End: take("datasetName", ControlMessage::Store::DatasetName); break;
    default: break;
  }
  return msg;
}

std::string camera_names_message(const std::vector<std::string>& names) {
  Json msg = Json::object();
  msg["type"] = "camera_names";
  msg["names"] = names;
  return python_json_dumps(msg);
}

std::string status_message(const std::string& status, const Json& data) {
  Json msg = Json::object();
  msg["status"] = status;
  if (data.is_object()) {
    // Members of data overwrite same-named ones, "status" included; data that is not an object
    // adds nothing.
    for (auto it = data.begin(); it != data.end(); ++it) msg[it.key()] = it.value();
  }
  return python_json_dumps(msg);
}

}  // namespace korvane::webrtc
