// The Flight plug-in: the DoPut client on gRPC, loaded by the first
// FlightClient (flight/flight_plugin.hpp).
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/plugin.hpp"
#include "flight.pb.h"
#include "flight/flight_plugin.hpp"

namespace korvane::flight {

namespace proto = ::arrow::flight::protocol;

namespace {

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

constexpr char kDoPut[] = "/arrow.flight.protocol.FlightService/DoPut";

// Reconnection, in milliseconds: the wait before the first new attempt after
// a connection failed, the longest wait between attempts, and the least time
// an attempt is given to connect.
constexpr int kReconnectFirst = 100;
constexpr int kReconnectLongest = 500;
constexpr int kConnectAttemptLeast = 5000;
// How long the reconnection watch waits on the channel at a time.
constexpr std::chrono::milliseconds kWatchStep{250};

// Body pieces at least this long go into the gRPC message where they are,
// each slice holding the batch until gRPC is done with it; shorter ones are
// copied into the slices around them.
constexpr std::size_t kInPlaceMin = 4096;

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void drop_batch(void* holder) { delete static_cast<std::shared_ptr<const EncodedBatch>*>(holder); }

// FlightData{data_header: the RecordBatch message, data_body: its body}. The
// protobuf encoding is written here so that the body is gathered from the
// batch instead of copied into a string and then into the message.
grpc::ByteBuffer batch_data(const std::shared_ptr<const EncodedBatch>& batch) {
  std::vector<grpc::Slice> slices;
  std::string copied;
  copied.reserve(batch->batch_metadata.size() + 32 + 2 * kInPlaceMin);
  copied.push_back('\x12');  // field 2 (data_header), length-delimited
  put_varint(copied, batch->batch_metadata.size());
  copied += batch->batch_metadata;
  copied.append("\xC2\x3E", 2);  // field 1000 (data_body), length-delimited
  put_varint(copied, batch->body_size);
  for (const BodyPiece& piece : batch->body) {
    if (piece.size < kInPlaceMin) {
      copied.append(piece.data, piece.size);
      continue;
    }
    if (!copied.empty()) {
      slices.emplace_back(copied.data(), copied.size());
      copied.clear();
    }
    slices.emplace_back(const_cast<char*>(piece.data), piece.size, drop_batch,
                        new std::shared_ptr<const EncodedBatch>(batch));
  }
  if (!copied.empty()) slices.emplace_back(copied.data(), copied.size());
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// FlightData{flight_descriptor: the path, data_header: the Schema message}.
grpc::ByteBuffer schema_data(const std::vector<std::string>& path, const EncodedBatch& batch) {
  proto::FlightData first;
  auto* descriptor = first.mutable_flight_descriptor();
  descriptor->set_type(proto::FlightDescriptor::PATH);
  for (const auto& p : path) descriptor->add_path(p);
  first.set_data_header(batch.schema_metadata);
  grpc::Slice slice(first.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

class GrpcTransport final : public FlightTransport {
 public:
  explicit GrpcTransport(const Location& location);
  ~GrpcTransport() override;
  void put(const std::vector<std::string>& path, const RecordBatch& batch, std::chrono::milliseconds deadline) override;
  void cancel() override;

 private:
  // After a failed call, until the channel is connected again: waits on the
  // channel's state, which is what drives its new connection attempts. A
  // call that fails at once on a channel that is not connected does not, and
  // gRPC's own background polling comes only every few seconds, so without
  // this the next connection would take that long to get through.
  void watch();
  void reconnect_soon();

  std::shared_ptr<grpc::Channel> channel_;
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  bool watch_wanted_ = false;
  bool stopping_ = false;
  std::thread watcher_;
  // DoPut with the messages sent as written here: the service's generated
  // stub would serialise FlightData with a copy of the body.
  std::unique_ptr<grpc::internal::RpcMethod> do_put_;
  std::mutex call_mutex_;
  grpc::ClientContext* call_ = nullptr;  // the call put() is making
};

GrpcTransport::GrpcTransport(const Location& location) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A channel of our own, not shared with other clients of this process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A recording server that restarts is used again as soon as it listens:
  // after a lost connection the next attempts come 0.1 s apart, growing to
  // 0.5 s at most (gRPC's own back-off starts at 1 s and grows to 2 minutes,
  // so frames kept failing for seconds after the server was back). Each
  // attempt still gets 5 s to connect and shake hands, for slow links.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectFirst);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectLongest);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectAttemptLeast);
  auto credentials = location.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                                  : grpc::InsecureChannelCredentials();
  channel_ = grpc::CreateCustomChannel(location.target, credentials, args);
  do_put_ = std::make_unique<grpc::internal::RpcMethod>(kDoPut, grpc::internal::RpcMethod::BIDI_STREAMING, channel_);
}

GrpcTransport::~GrpcTransport() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void GrpcTransport::reconnect_soon() {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  if (stopping_) return;
  watch_wanted_ = true;
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  watch_cv_.notify_all();
}

void GrpcTransport::watch() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  for (;;) {
    watch_cv_.wait(lock, [&] { return watch_wanted_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    const grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    if (state != GRPC_CHANNEL_READY) {
      channel_->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchStep);
    }
    lock.lock();
    if (state == GRPC_CHANNEL_READY) watch_wanted_ = false;
  }
}

void GrpcTransport::put(const std::vector<std::string>& path, const RecordBatch& batch,
                        std::chrono::milliseconds deadline) {
  const grpc::ByteBuffer first = schema_data(path, *batch.encoded());
  const grpc::ByteBuffer second = batch_data(batch.encoded());

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // Headers go out with the first message instead of on their own.
  context.set_initial_metadata_corked(true);
  struct Current {
    GrpcTransport& self;
    Current(GrpcTransport& t, grpc::ClientContext* c) : self(t) {
      std::lock_guard<std::mutex> lock(self.call_mutex_);
      self.call_ = c;
    }
    ~Current() {
      std::lock_guard<std::mutex> lock(self.call_mutex_);
      self.call_ = nullptr;
    }
  } current(*this, &context);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, proto::PutResult>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, proto::PutResult>::Create(channel_.get(), *do_put_,
                                                                                            &context));
  // A failed write means the call is over; Finish() tells why.
  // The schema message waits in the buffer and leaves with the batch.
  const bool begun = stream->Write(first, grpc::WriteOptions().set_buffer_hint());
  const bool written = begun && stream->Write(second, grpc::WriteOptions().set_last_message());
  if (written) {
    proto::PutResult result;
    while (stream->Read(&result)) {
    }
  }
  grpc::Status status = stream->Finish();
  if (!status.ok()) {
    if (status.error_code() == grpc::UNAVAILABLE) reconnect_soon();
    std::string text = std::string(status_name(status.error_code())) + ": " + status.error_message();
    if (status.error_code() == grpc::DEADLINE_EXCEEDED) {
      text += " (no answer within " + std::to_string(deadline.count() / 1000) + " s)";
    }
    // A write that failed on a connected channel may still have handed its
    // bytes on: a call cancelled as its write completes fails the write, and
    // the server has the batch all the same. Only where the channel was not
    // connected is it sure that nothing left.
    throw FlightError(text, written || (begun && channel_->GetState(false) == GRPC_CHANNEL_READY));
  }
}

void GrpcTransport::cancel() {
  std::lock_guard<std::mutex> lock(call_mutex_);
  if (call_) call_->TryCancel();
}

std::unique_ptr<FlightTransport> connect(const Location& location) { return std::make_unique<GrpcTransport>(location); }

const FlightPlugin kTable{&connect};

}  // namespace korvane::flight

KORVANE_PLUGIN_ENTRY const korvane::flight::FlightPlugin* korvane_flight_plugin() { return &korvane::flight::kTable; }
