// The Flight plug-in: the DoPut client on gRPC, loaded by the first
// FlightClient (flight/transport.hpp).
#include <grpcpp/grpcpp.h>

#include "common/plugin.hpp"
#include "flight.grpc.pb.h"
#include "flight/transport.hpp"

namespace korvane::flight {

namespace proto = ::arrow::flight::protocol;

namespace {

// Maps gRPC status codes to their names for error texts. Any code not listed falls to "UNKNOWN".
const char* status_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "CANCELLED";
    case grpc::UNKNOWN: return "UNKNOWN";
    case grpc::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND: return "NOT_FOUND";
    case grpc::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::ABORTED: return "ABORTED";
    case grpc::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::INTERNAL: return "INTERNAL";
    case grpc::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::DATA_LOSS: return "DATA_LOSS";
    case grpc::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

}  // namespace

// The gRPC side of FlightTransport: one channel and one generated FlightService stub per
// transport, with one DoPut made for each put().
class GrpcTransport final : public FlightTransport {
 public:
  explicit GrpcTransport(const Location& location);
  void put(const std::vector<std::string>& path, const RecordBatch& batch,
           std::chrono::milliseconds deadline) override;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<proto::FlightService::Stub> stub_;
};

GrpcTransport::GrpcTransport(const Location& location) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limits in both directions, so a large batch is not refused for
  // its size alone.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A channel of our own, not shared with other clients of this process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto credentials = location.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                  : grpc::InsecureChannelCredentials();
  channel_ = grpc::CreateCustomChannel(location.target, credentials, args);
  stub_ = proto::FlightService::NewStub(channel_);
}

void GrpcTransport::put(const std::vector<std::string>& path, const RecordBatch& batch,
                        std::chrono::milliseconds deadline) {
  // Both messages are held as local values, so their metadata and body can be moved into the
  // protobuf messages below.
  IpcMessage schema = batch.schema_message();
  IpcMessage data = batch.batch_message();

  proto::FlightData first;
  auto* descriptor = first.mutable_flight_descriptor();
  descriptor->set_type(proto::FlightDescriptor::PATH);
  for (const auto& p : path) descriptor->add_path(p);
  // In DoPut the descriptor travels only on the first message, together with the schema.
  first.set_data_header(std::move(schema.metadata));

  proto::FlightData second;
  second.set_data_header(std::move(data.metadata));
  second.set_data_body(std::move(data.body));

  grpc::ClientContext context;
  // The deadline is absolute and counts from this point, so it covers both writes, the reads and
  // Finish together.
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // Headers go out with the first message instead of on their own.
  context.set_initial_metadata_corked(true);
  auto stream = stub_->DoPut(&context);
  // A failed write means the call is over; Finish() tells why.
  // The schema message waits in the buffer and leaves with the batch.
  if (stream->Write(first, grpc::WriteOptions().set_buffer_hint()) &&
      stream->Write(second, grpc::WriteOptions().set_last_message())) {
    proto::PutResult result;
    // Results are read and dropped until the server closes its side, so Finish is reached only
    // after that.
    while (stream->Read(&result)) {
    }
  }
  grpc::Status status = stream->Finish();
  if (!status.ok()) {
    std::string text = std::string(status_name(status.error_code())) + ": " + status.error_message();
    if (status.error_code() == grpc::DEADLINE_EXCEEDED) {
      // Whole seconds come from integer division: a 1500 ms deadline is reported as 1 s, and one
      // under 1000 ms as 0 s.
      text += " (no answer within " + std::to_string(deadline.count() / 1000) + " s)";
    }
    throw FlightError(text);
  }
}

// connect is the only entry in the plug-in's table. The core reaches it through
// korvane_flight_plugin below.
std::unique_ptr<FlightTransport> connect(const Location& location) { return std::make_unique<GrpcTransport>(location); }

const FlightPlugin kTable{&connect};

}  // namespace korvane::flight

// Returns the address of a static table, so every call yields the same pointer for the life of the
// process.
KORVANE_PLUGIN_ENTRY const korvane::flight::FlightPlugin* korvane_flight_plugin() { return &korvane::flight::kTable; }
