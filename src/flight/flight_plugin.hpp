// The boundary of the Flight plug-in (libkorvane_flight.so): the gRPC channel
// and the DoPut call, loaded by the first FlightClient.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "flight/client.hpp"

namespace korvane::flight {

class FlightTransport {
 public:
  virtual ~FlightTransport();
  // FlightClient::put, as documented there.
  virtual void put(const std::vector<std::string>& path, const RecordBatch& batch,
                   std::chrono::milliseconds deadline) = 0;
  // FlightClient::cancel.
  virtual void cancel() = 0;
};

struct FlightPlugin {
  std::unique_ptr<FlightTransport> (*connect)(const Location& location);
};

inline constexpr const char* kFlightPluginLibrary = "korvane_flight";
inline constexpr const char* kFlightPluginEntry = "korvane_flight_plugin";

}  // namespace korvane::flight
