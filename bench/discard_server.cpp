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

namespace proto = arrow::flight::protocol;

class Discard final : public proto::FlightService::Service {
 public:
  grpc::Status DoPut(grpc::ServerContext*, grpc::ServerReaderWriter<proto::PutResult, proto::FlightData>* stream) override {
    proto::FlightData data;
    long bytes = 0;
    while (stream->Read(&data)) bytes += static_cast<long>(data.data_header().size() + data.data_body().size());
    puts_ += 1;
    bytes_ += bytes;
    return grpc::Status::OK;
  }
  std::atomic<long> puts_{0}, bytes_{0};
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
