// The messages of the "control" data channel: commands from the operator's
// page, the camera-names message and status messages from us.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace korvane::webrtc {

// The longest control message taken; a longer one is Invalid. The page's
// messages are a few hundred bytes.
inline constexpr std::size_t kMaxControlMessageBytes = 64 * 1024;

// The page's commands, parsed once where they come in; their text is used
// only on the data channel and across the Python boundary.
enum class Command {
  Other,          // any other text: queued as it came, acted on by nobody
  Start,          // "start": start recording an episode (may carry "repoId")
  SelectCameras,  // "select_cameras": the camera selection (carries "selected")
  EndEpisode,     // "end_episode": end the episode being recorded
  RetryEpisode,   // "retry_episode": discard the episode and record it again
  End,            // "end": end the capture (may carry "datasetName")
};
Command parse_command(std::string_view text);
// The command's text; "" for Other.
const char* to_string(Command command);

// The statuses we send to the page.
enum class Status {
  Waiting,          // "waiting": ready for the next episode
  CameraSelection,  // "camera_selection": asking for the cameras to record
  Recording,        // "recording": an episode is being recorded
  Idle,             // "idle": an episode has ended
};
const char* to_string(Status status);

// JSON truth as Python sees it: null, false, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

// What a received control message asks for.
struct ControlMessage {
  enum class Kind {
    Invalid,  // not JSON text (or too long or too deeply nested), or not an object
    Ignored,  // an object without a usable "command"
    Command,  // a command to queue
  };
  enum class Store { Nothing, RepoId, SelectedCameras, DatasetName };

  Kind kind = Kind::Invalid;
  Command name = Command::Other;
  // The command as queued: the string itself, or the JSON text of a value of
  // another type ("1", "true", "[\"a\"]").
  std::string command;
  // The one value the message stores, if any; null stores "absent".
  Store store = Store::Nothing;
  Json value;
};

// Applies the channel's rules to one received text message.
ControlMessage parse_control_message(const std::string& text);

// {"type": "camera_names", "names": [...]}, in json.dumps form.
std::string camera_names_message(const std::vector<std::string>& names);

// {"status": status, <data members...>}: "status" first; a "status" member of
// data replaces the value but keeps the first place. data is an object or null.
std::string status_message(const std::string& status, const Json& data);

}  // namespace korvane::webrtc
