// FlightClient in the core library: the location parser, and the forwarders
// to the Flight plug-in, loaded by the first client.
#include <unistd.h>

#include <atomic>

#include "common/plugin.hpp"
#include "flight/client.hpp"
#include "flight/flight_plugin.hpp"

namespace korvane::flight {

// Checks the scheme, then splits the authority into host and port. The host is kept as written,
// with brackets for IPv6, and the target becomes host:port.
Location parse_location(const std::string& uri) {
  Location loc;
  std::string rest;
  auto starts = [&](const char* scheme) {
    const std::string s = scheme;
    if (uri.compare(0, s.size(), s) != 0) return false;
    rest = uri.substr(s.size());
    return true;
  };
  if (starts("grpc://") || starts("grpc+tcp://")) {
    loc.tls = false;
  } else if (starts("grpc+tls://")) {
    loc.tls = true;
  } else {
    throw std::invalid_argument("unsupported Flight location '" + uri +
                                "': expected grpc://, grpc+tcp:// or grpc+tls://");
  }
  // The authority ends at the first "/", "?" or "#".
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  std::string port;
  // A bracketed IPv6 host keeps its brackets, and only a colon may follow the closing bracket:
  // [::1]:8815 gives host [::1] and port 8815.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("invalid Flight location '" + uri + "'");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw std::invalid_argument("invalid Flight location '" + uri + "'");
      port = authority.substr(close + 2);
    }
  } else {
    // The last colon splits host from port. Text without a colon stays whole as the host and then
    // fails below for lack of a port.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") throw std::invalid_argument("Flight location '" + uri + "' has no host");
  if (port.empty()) throw std::invalid_argument("Flight location '" + uri + "' has no port");
  for (char c : port) {
    if (c < '0' || c > '9') throw std::invalid_argument("Flight location '" + uri + "' has an invalid port");
  }
  // The length check comes first, so stoi never sees more than five digits and cannot overflow.
  // For example, 70000 passes the length test and fails the range test.
  if (port.size() > 5 || std::stoi(port) > 65535) {
    throw std::invalid_argument("Flight location '" + uri + "' has an invalid port");
  }
  loc.target = host + ":" + port;
  return loc;
}

namespace {

// The process that started gRPC (made the first client), 0 before.
std::atomic<pid_t> g_grpc_process{0};

}  // namespace

bool grpc_inherited() {
  // Zero means no client was made in this process or in the one it was forked from. A forked child
  // keeps the parent's pid in the copied atomic, so that pid differs from getpid().
  const pid_t started = g_grpc_process.load();
  return started != 0 && started != getpid();
}

FlightTransport::~FlightTransport() = default;

struct FlightClient::Impl {
  std::unique_ptr<FlightTransport> transport;
};

FlightClient::FlightClient(const Location& location) : impl_(std::make_unique<Impl>()) {
  if (grpc_inherited()) throw FlightError("gRPC was started by the process this one was forked from");
  pid_t none = 0;
  // Only the first client records its process. Later clients in the same process find a nonzero
  // value and leave it as it is.
  g_grpc_process.compare_exchange_strong(none, getpid());
  // The plug-in is opened on first use only. plugin_entry keeps it once per process, so later
  // clients get the same table.
  const auto& plugin =
      plugin_table<FlightPlugin>(kFlightPluginLibrary, kFlightPluginEntry, "uploading (the Flight client on gRPC)");
  impl_->transport = plugin.connect(location);
}

FlightClient::~FlightClient() = default;

void FlightClient::put(const std::vector<std::string>& path, const RecordBatch& batch,
                       std::chrono::milliseconds deadline) {
  impl_->transport->put(path, batch, deadline);
}

void FlightClient::cancel() { impl_->transport->cancel(); }

}  // namespace korvane::flight
