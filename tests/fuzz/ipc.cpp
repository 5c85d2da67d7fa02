// The Arrow IPC encoder on what a robot hands over: any column names, any
// values (NaN and infinities included), columns of unequal length. Every
// message it writes must verify as a flatbuffer, and every buffer must lie
// 8-aligned inside a body of the announced length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow_ipc_generated.h"
#include "flight/ipc.hpp"

using namespace korvane::flight;

namespace {

void check_message(const IpcMessage& m, bool has_body) {
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(m.metadata.data()), m.metadata.size());
  if (!fb::VerifyMessageBuffer(verifier)) __builtin_trap();
  const fb::Message* msg = fb::GetMessage(m.metadata.data());
  if (msg->version() != fb::MetadataVersion_V5) __builtin_trap();
  if (msg->body_length() != static_cast<std::int64_t>(m.body.size()) || m.body.size() % 8 != 0) __builtin_trap();
  if (!has_body) {
    if (!msg->header_as_Schema() || !m.body.empty()) __builtin_trap();
    return;
  }
  const fb::RecordBatch* batch = msg->header_as_RecordBatch();
  if (!batch || !batch->buffers()) __builtin_trap();
  for (const fb::Buffer* b : *batch->buffers()) {
    if (b->offset() % 8 != 0 || b->offset() < 0 || b->length() < 0 ||
        b->offset() + b->length() > static_cast<std::int64_t>(m.body.size())) {
      __builtin_trap();
    }
  }
}

double any_double(FuzzedDataProvider& in) {
  std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  static_assert(sizeof d == sizeof bits);
  __builtin_memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Column> columns;
  const int n_columns = in.ConsumeIntegralInRange<int>(0, 6);
  for (int c = 0; c < n_columns; ++c) {
    std::string name = in.ConsumeRandomLengthString(32);
    const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        std::vector<double> v;
        for (std::size_t r = 0; r < rows; ++r) v.push_back(any_double(in));
        columns.push_back(Column::float64(std::move(name), std::move(v)));
        break;
      }
      case 1: {
        std::vector<bool> v;
        for (std::size_t r = 0; r < rows; ++r) v.push_back(in.ConsumeBool());
        columns.push_back(Column::boolean(std::move(name), std::move(v)));
        break;
      }
      case 2:
      case 3: {
        std::vector<std::string> v;
        for (std::size_t r = 0; r < rows; ++r) {
          if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            // a value large enough to be gathered in place, like a camera image
            const auto size = in.ConsumeIntegralInRange<std::size_t>(4000, 9000);
            v.push_back(std::string(size, static_cast<char>(in.ConsumeIntegral<std::uint8_t>())));
          } else {
            v.push_back(in.ConsumeRandomLengthString(64));
          }
        }
        columns.push_back(c % 2 ? Column::utf8(std::move(name), std::move(v))
                                : Column::binary(std::move(name), std::move(v)));
        break;
      }
      default: {
        std::vector<std::vector<double>> v(rows);
        for (auto& list : v) {
          const int items = in.ConsumeIntegralInRange<int>(0, 8);
          for (int i = 0; i < items; ++i) list.push_back(any_double(in));
        }
        columns.push_back(Column::list_float64(std::move(name), std::move(v)));
        break;
      }
    }
  }
  try {
    RecordBatch batch(std::move(columns));
    for (const auto& col : batch.columns()) type_name(col.type);
    check_message(batch.schema_message(), false);
    const IpcMessage message = batch.batch_message();
    check_message(message, true);
    std::string gathered;
    for (const BodyPiece& p : batch.encoded()->body) gathered.append(p.data, p.size);
    if (gathered != message.body || gathered.size() != batch.encoded()->body_size) __builtin_trap();
    const std::string stream = ipc_stream(batch);
    if (stream.size() % 8 != 0) __builtin_trap();
  } catch (const std::invalid_argument&) {
    // columns of unequal length
  }
  return 0;
}
