// A Flight server that takes DoPut calls and discards the data: the fast,
// local recording server of the upload benchmark.
//   discard_server        prints {"port": N}, then answers each line on
//                         stdin with {"puts": P, "bytes": B}; ends at EOF.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "flight.grpc.pb.h"

// Each call's messages are taken as the bytes that came, not parsed, so
// that the server costs the machine as little as a server can and what the
// benchmark measures is the client. (The generated service would parse every
// FlightData, copying the batch's body.)
class Discard final : public grpc::Service {
 public:
  Discard() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/arrow.flight.protocol.FlightService/DoPut", grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<Discard, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](Discard* self, grpc::ServerContext*,
               grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) { return self->put(stream); },
            this)));
  }
  std::atomic<long> puts_{0}, bytes_{0};

 private:
  grpc::Status put(grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
    grpc::ByteBuffer message;
    long bytes = 0;
    while (stream->Read(&message)) bytes += static_cast<long>(message.Length());
    puts_ += 1;
    bytes_ += bytes;
    return grpc::Status::OK;
  }
};

int main() {
  Discard service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  std::printf("{\"port\": %d}\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("{\"puts\": %ld, \"bytes\": %ld}\n", service.puts_.load(), service.bytes_.load());
    std::fflush(stdout);
  }
  server->Shutdown();
  return 0;
}
