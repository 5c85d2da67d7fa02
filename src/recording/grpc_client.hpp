// OrvexGrpcClient, the recording channel of a session: frames logged here are
// uploaded in the background to the Flight recording server; the episode end
// and reset are announced to the hosted HTTP service. The Python class holds
// this object through a std::shared_ptr, so C++ callers (the session) can use
// it directly. Every method is called with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording/uploader.hpp"

namespace korvane::recording {

class GrpcClient {
 public:
  // An empty server_url takes korvane.config.ORVEX_GRPC_SERVER; a location
  // without "grpc://" (or "grpc+tls://") in front gets "grpc://" put there.
  GrpcClient(const std::string& server_url, std::string user_id);
  ~GrpcClient();
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // Reads the frame from the caller's objects (images by reference) and queues
  // it; returns at once. fps and robot_type are kept on the episode-end frame
  // only. Raises RuntimeError once the client is shut down.
  void log_frame(pybind11::handle observation, pybind11::handle action, bool episode_end, pybind11::handle fps,
                 pybind11::handle robot_type);

  // One upload on the calling thread, in turn with the queued ones.
  bool send_frame(pybind11::handle observation, pybind11::handle action, bool episode_end, pybind11::handle fps,
                  pybind11::handle robot_type);

  // The frame record, built on the calling thread.
  flight::RecordBatch observation_to_arrow(pybind11::handle observation, pybind11::handle action, bool episode_end,
                                           pybind11::handle fps, pybind11::handle robot_type);

  // Waits for each pending upload for up to timeout seconds; one that is not
  // done by then is reported ("gRPC call failed: ...") and no longer tracked.
  // Ctrl-C raises KeyboardInterrupt and leaves the list as it was.
  void wait_pending(double timeout = 5.0);

  // Waits, without a limit but interruptibly, until every frame logged so far
  // has been delivered or has failed (each DoPut has a deadline). The episode
  // end and reset do this before they post.
  void wait_delivered();

  // wait_pending(), then stops the pool after every submitted upload has run.
  void shutdown();
  // Does nothing: the pool keeps running.
  void close() {}

  bool end_episode(const std::optional<std::string>& http_server_url = std::nullopt);
  bool reset_episode(const std::optional<std::string>& http_server_url = std::nullopt);

  const std::string& user_id() const { return uploader_->user_id(); }
  std::optional<std::string> repo_id;

  const std::vector<Uploader::Handle>& pending() const { return pending_; }
  const std::shared_ptr<Uploader>& uploader() const { return uploader_; }

 private:
  // Releases the images the upload is done with (on the caller's thread).
  void drop_released();

  std::shared_ptr<Uploader> uploader_;
  std::vector<Uploader::Handle> pending_;
};

// Throws RuntimeError (naming `what`, saying why and what to do instead) in a
// process forked from one that had made an upload client: the upload's
// network library cannot be used there.
void refuse_in_forked_child(const char* what);

// The Flight location for a configured server text (see the constructor).
std::string flight_location(const std::string& server_url);

// Prints one line to sys.stdout, from any thread (written to the process's
// standard output when the interpreter is already exiting).
void print_line(const std::string& line);

}  // namespace korvane::recording
