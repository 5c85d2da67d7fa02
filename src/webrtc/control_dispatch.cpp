// The streamer's control channel: the page's commands taken apart and
// dispatched (stored values, the command queue, the callback), the camera
// names sent when the channel opens, and the statuses sent back.
#include "webrtc/webrtc_streamer.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "webrtc/control_protocol.hpp"
#include "webrtc/signalling_text.hpp"

namespace korvane::webrtc {

void Streamer::on_control_message(const std::string& message) {
  const ControlMessage msg = parse_control_message(message);
  if (msg.kind == ControlMessage::Kind::Invalid) {
    // An over-long Invalid message is logged by its first 200 bytes and its size only.
    if (message.size() > kMaxControlMessageBytes) {
      // Too long to take, and to repeat whole in the log.
      log_warning("Invalid control message: " + text::escape_for_log(message.substr(0, 200)) + "... (" +
                  std::to_string(message.size()) + " bytes)");
    } else {
      log_warning("Invalid control message: " + text::escape_for_log(message));
    }
    return;
  }
  // Objects with no command or a falsy one are dropped without a log.
  if (msg.kind == ControlMessage::Kind::Ignored) return;
  log_debug("WebRTC control: received command '" + text::escape_for_log(msg.command) + "'");
  // The stored value is set before the command is queued, so a taker that reads it after taking
  // the command finds the new value.
  switch (msg.store) {
    case ControlMessage::Store::RepoId:
      set_repo_id(msg.value);
      log_debug("Repo ID set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::SelectedCameras:
      set_selected_cameras(msg.value);
      log_debug("Selected cameras set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::DatasetName:
      set_dataset_name(msg.value);
      log_debug("Dataset name set to: " + text::escape_for_log(python_str(msg.value)));
      break;
    case ControlMessage::Store::Nothing: break;
  }
  // Every Command-kind message is queued, including Other and non-string commands in their JSON
  // text.
  queue_->put(msg.command);
  // The callback is copied under the lock and called outside it, so mutex_ is not held while it
  // runs.
  OnCommand callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = on_command_;
  }
  if (callback) {
    // A throwing callback is logged and swallowed; the command stays queued.
    try {
      callback(msg.command);
    } catch (const std::exception& e) {
      log_error(std::string("Command callback failed: ") + e.what());
    } catch (...) {
      log_error("Command callback failed");
    }
  }
}

void Streamer::on_control_open(const std::vector<std::string>& camera_names) {
  log_debug("WebRTC control channel opened");
  auto channel = control_channel();
  // Nothing is sent without a channel or when there are no camera names.
  if (!channel || camera_names.empty()) return;
  try {
    channel->send(camera_names_message(camera_names));
  } catch (const std::exception& e) {
    log_error(std::string("WebRTC: cannot send the camera names: ") + e.what());
  }
}

void Streamer::send_status(const std::string& status, const Json& data) {
  auto channel = control_channel();
  // A status for a channel that is not open is dropped silently; send can still throw if the open
  // channel refuses it.
  if (!channel || channel->ready_state() != ChannelState::Open) return;
  channel->send(status_message(status, data));
}

}  // namespace korvane::webrtc
