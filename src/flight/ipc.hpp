// Arrow IPC encoding of record batches with a few column types: enough to
// write a schema message and a record batch message that any Arrow reader
// decodes. Columns hold no nulls; every field is written as nullable and
// without metadata, as Arrow's defaults have it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::flight {

enum class Type { Float64, Bool, Utf8, Binary, ListFloat64 };

// Arrow's own text for the type ("double", "list<item: double>", ...).
std::string type_name(Type type);

// One named column of values. Build it with the factory of its type.
struct Column {
  std::string name;
  Type type = Type::Float64;
  std::vector<double> doubles;             // Float64
  std::vector<std::uint8_t> bools;         // Bool, one byte (0 or 1) per value
  std::vector<std::string> strings;        // Utf8 (valid UTF-8) and Binary
  std::vector<std::vector<double>> lists;  // ListFloat64

  static Column float64(std::string name, std::vector<double> values);
  static Column boolean(std::string name, std::vector<bool> values);
  static Column utf8(std::string name, std::vector<std::string> values);
  static Column binary(std::string name, std::vector<std::string> values);
  static Column list_float64(std::string name, std::vector<std::vector<double>> values);

  std::int64_t length() const;
};

// An encapsulated IPC message: the flatbuffer Message and its body.
struct IpcMessage {
  std::string metadata;
  std::string body;
};

// A stretch of a message body held elsewhere.
struct BodyPiece {
  const char* data;
  std::size_t size;
};

// A batch's IPC messages, encoded once when the batch is made. The record
// batch body is kept as pieces, one after another, that point into the
// batch's own column values (large string and binary values) and into
// `scratch` (everything else, and the padding), so that a writer can gather
// it instead of copying it; the pieces are valid as long as this object.
struct EncodedBatch {
  std::vector<Column> columns;
  std::int64_t num_rows = 0;
  std::string schema_metadata;  // the Schema message (it has no body)
  std::string batch_metadata;   // the RecordBatch message
  std::vector<BodyPiece> body;
  std::size_t body_size = 0;
  std::string scratch;
};

class RecordBatch {
 public:
  // Throws std::invalid_argument when the columns differ in length, or when a
  // column is too large for 32-bit offsets.
  explicit RecordBatch(std::vector<Column> columns);

  std::int64_t num_rows() const { return encoded_->num_rows; }
  const std::vector<Column>& columns() const { return encoded_->columns; }

  // The Schema message (no body).
  IpcMessage schema_message() const;
  // The RecordBatch message with its body in one piece.
  IpcMessage batch_message() const;
  // Both messages as encoded, shared by every copy of this batch.
  const std::shared_ptr<const EncodedBatch>& encoded() const { return encoded_; }

 private:
  std::shared_ptr<const EncodedBatch> encoded_;
};

// Appends one message in the IPC stream framing: 0xFFFFFFFF, the metadata
// length (little-endian int32, metadata padded to 8 bytes), the metadata, the
// body.
void append_framed(std::string& out, const IpcMessage& message);

// A complete IPC stream: schema, the batch, end-of-stream marker.
std::string ipc_stream(const RecordBatch& batch);

}  // namespace korvane::flight
