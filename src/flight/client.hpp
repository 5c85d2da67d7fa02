// A Flight client that uploads record batches with DoPut.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flight/ipc.hpp"

namespace korvane::flight {

// An error of the Flight call: the server could not be reached, refused or
// failed the call, or the deadline passed. The text names the gRPC status
// ("UNAVAILABLE: ..."). `written`: the batch's message had been handed, or
// may have been, to a connected channel before the call failed, so the
// server may have the batch.
struct FlightError : std::runtime_error {
  explicit FlightError(const std::string& what, bool written = false) : std::runtime_error(what), written(written) {}
  bool written;
};

// True in a process forked from one that made a FlightClient: gRPC's state
// (its polling set, its timers, the channels) was copied by fork(), its
// threads were not, so gRPC must not be used here (a call would wait for
// good, and could take the parent's events from the polling set they share).
bool grpc_inherited();

// Where the server is: "grpc://host:port" or "grpc+tcp://host:port" (plain
// TCP), "grpc+tls://host:port" (TLS, the server's certificate verified).
struct Location {
  std::string target;  // host:port for gRPC
  bool tls = false;
};

// Throws std::invalid_argument for a text that is not such a location.
Location parse_location(const std::string& uri);

class FlightClient {
 public:
  // Creates the channel; nothing is sent until the first call. Throws
  // FlightError when grpc_inherited(), before any call into gRPC.
  explicit FlightClient(const Location& location);
  ~FlightClient();
  FlightClient(const FlightClient&) = delete;
  FlightClient& operator=(const FlightClient&) = delete;

  // One DoPut on the path descriptor: the schema, then the batch; reads the
  // server's results to the end. Throws FlightError when the call fails or
  // has not ended within `deadline`. Safe to call from one thread at a time.
  void put(const std::vector<std::string>& path, const RecordBatch& batch, std::chrono::milliseconds deadline);

  // Ends the call that put() is making now, if any, at once: put() throws
  // FlightError ("CANCELLED: ..."). Safe from any thread.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::flight
