#include "flight/ipc.hpp"

#include <limits>
#include <stdexcept>

#include "arrow_ipc_generated.h"

namespace korvane::flight {

namespace {

namespace fbs = ::flatbuffers;

constexpr std::size_t kAlignment = 8;

std::size_t padded(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// The body of a record batch message: every buffer starts on an 8-byte
// boundary and is padded with zeros to the next one.
class BodyWriter {
 public:
  explicit BodyWriter(std::size_t expected) { body_.reserve(expected); }

  void add(const void* data, std::size_t size) {
    const auto offset = static_cast<std::int64_t>(body_.size());
    body_.append(static_cast<const char*>(data), size);
    body_.resize(padded(body_.size()), '\0');
    buffers_.emplace_back(offset, static_cast<std::int64_t>(size));
  }
  // A validity bitmap of a column without nulls: listed, zero bytes long.
  void add_absent() { buffers_.emplace_back(static_cast<std::int64_t>(body_.size()), 0); }

  std::string take_body() { return std::move(body_); }
  const std::vector<fb::Buffer>& buffers() const { return buffers_; }

 private:
  std::string body_;
  std::vector<fb::Buffer> buffers_;
};

void check_offset(std::size_t n, const std::string& column) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("column '" + column + "' is too large for 32-bit offsets");
  }
}

fbs::Offset<fb::Field> make_field(fbs::FlatBufferBuilder& b, const std::string& name, Type type) {
  std::vector<fbs::Offset<fb::Field>> children;
  fb::Type type_type = fb::Type_NONE;
  fbs::Offset<void> type_table;
  switch (type) {
    case Type::Float64:
      type_type = fb::Type_FloatingPoint;
      type_table = fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union();
      break;
    case Type::Bool:
      type_type = fb::Type_Bool;
      type_table = fb::CreateBool(b).Union();
      break;
    case Type::Utf8:
      type_type = fb::Type_Utf8;
      type_table = fb::CreateUtf8(b).Union();
      break;
    case Type::Binary:
      type_type = fb::Type_Binary;
      type_table = fb::CreateBinary(b).Union();
      break;
    case Type::ListFloat64:
      type_type = fb::Type_List;
      type_table = fb::CreateList(b).Union();
      children.push_back(make_field(b, "item", Type::Float64));
      break;
  }
  auto name_offset = b.CreateString(name);
  // Readers such as Arrow C++ require the children vector, even empty.
  auto children_offset = b.CreateVector(children);
  return fb::CreateField(b, name_offset, /*nullable=*/true, type_type, type_table, /*dictionary=*/0,
                         children_offset);
}

std::string finish_message(fbs::FlatBufferBuilder& b, fb::MessageHeader header_type, fbs::Offset<void> header,
                           std::int64_t body_length) {
  // The version must be written: a reader takes a missing one as V1.
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, header_type, header, body_length));
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace

std::string type_name(Type type) {
  switch (type) {
    case Type::Float64:
      return "double";
    case Type::Bool:
      return "bool";
    case Type::Utf8:
      return "string";
    case Type::Binary:
      return "binary";
    case Type::ListFloat64:
      return "list<item: double>";
  }
  return "?";
}

Column Column::float64(std::string name, std::vector<double> values) {
  Column c;
  c.name = std::move(name);
  c.type = Type::Float64;
  c.doubles = std::move(values);
  return c;
}

Column Column::boolean(std::string name, std::vector<bool> values) {
  Column c;
  c.name = std::move(name);
  c.type = Type::Bool;
  c.bools.assign(values.begin(), values.end());
  return c;
}

Column Column::utf8(std::string name, std::vector<std::string> values) {
  Column c;
  c.name = std::move(name);
  c.type = Type::Utf8;
  c.strings = std::move(values);
  return c;
}

Column Column::binary(std::string name, std::vector<std::string> values) {
  Column c = utf8(std::move(name), std::move(values));
  c.type = Type::Binary;
  return c;
}

Column Column::list_float64(std::string name, std::vector<std::vector<double>> values) {
  Column c;
  c.name = std::move(name);
  c.type = Type::ListFloat64;
  c.lists = std::move(values);
  return c;
}

std::int64_t Column::length() const {
  switch (type) {
    case Type::Float64:
      return static_cast<std::int64_t>(doubles.size());
    case Type::Bool:
      return static_cast<std::int64_t>(bools.size());
    case Type::Utf8:
    case Type::Binary:
      return static_cast<std::int64_t>(strings.size());
    case Type::ListFloat64:
      return static_cast<std::int64_t>(lists.size());
  }
  return 0;
}

RecordBatch::RecordBatch(std::vector<Column> columns) : columns_(std::move(columns)) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (i == 0) num_rows_ = c.length();
    if (c.length() != num_rows_) {
      throw std::invalid_argument("column '" + c.name + "' has " + std::to_string(c.length()) +
                                  " values, expected " + std::to_string(num_rows_));
    }
    check_offset(static_cast<std::size_t>(c.length()), c.name);
    std::size_t total = 0;
    for (const auto& s : c.strings) total += s.size();
    for (const auto& l : c.lists) total += l.size();
    check_offset(total, c.name);
  }
}

IpcMessage RecordBatch::schema_message() const {
  fbs::FlatBufferBuilder b(256 + 64 * columns_.size());
  std::vector<fbs::Offset<fb::Field>> fields;
  fields.reserve(columns_.size());
  for (const auto& c : columns_) fields.push_back(make_field(b, c.name, c.type));
  auto schema = fb::CreateSchema(b, fb::Endianness_Little, b.CreateVector(fields));
  return {finish_message(b, fb::MessageHeader_Schema, schema.Union(), 0), {}};
}

IpcMessage RecordBatch::batch_message() const {
  std::size_t expected = 0;
  for (const auto& c : columns_) {
    expected += padded(c.doubles.size() * 8) + padded((c.bools.size() + 7) / 8) + 2 * kAlignment;
    expected += padded((c.strings.size() + 1) * 4) + padded((c.lists.size() + 1) * 4);
    for (const auto& s : c.strings) expected += s.size();
    for (const auto& l : c.lists) expected += l.size() * 8;
    expected += 2 * kAlignment;
  }
  BodyWriter body(expected);
  std::vector<fb::FieldNode> nodes;  // pre-order: a list's node, then its child's

  for (const auto& c : columns_) {
    const std::int64_t n = c.length();
    nodes.emplace_back(n, 0);
    body.add_absent();
    switch (c.type) {
      case Type::Float64:
        body.add(c.doubles.data(), c.doubles.size() * sizeof(double));
        break;
      case Type::Bool: {
        std::vector<std::uint8_t> bits((c.bools.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < c.bools.size(); ++i) {
          if (c.bools[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));  // least significant bit first
        }
        body.add(bits.data(), bits.size());
        break;
      }
      case Type::Utf8:
      case Type::Binary: {
        std::vector<std::int32_t> offsets{0};
        std::size_t total = 0;
        for (const auto& s : c.strings) {
          total += s.size();
          offsets.push_back(static_cast<std::int32_t>(total));
        }
        body.add(offsets.data(), offsets.size() * sizeof(std::int32_t));
        std::string data;
        data.reserve(total);
        for (const auto& s : c.strings) data += s;
        body.add(data.data(), data.size());
        break;
      }
      case Type::ListFloat64: {
        std::vector<std::int32_t> offsets{0};
        std::vector<double> values;
        for (const auto& l : c.lists) {
          values.insert(values.end(), l.begin(), l.end());
          offsets.push_back(static_cast<std::int32_t>(values.size()));
        }
        body.add(offsets.data(), offsets.size() * sizeof(std::int32_t));
        nodes.emplace_back(static_cast<std::int64_t>(values.size()), 0);
        body.add_absent();
        body.add(values.data(), values.size() * sizeof(double));
        break;
      }
    }
  }

  fbs::FlatBufferBuilder b(256 + 48 * nodes.size());
  auto nodes_offset = b.CreateVectorOfStructs(nodes);
  auto buffers_offset = b.CreateVectorOfStructs(body.buffers());
  auto batch = fb::CreateRecordBatch(b, num_rows_, nodes_offset, buffers_offset);
  std::string data = body.take_body();
  const auto body_length = static_cast<std::int64_t>(data.size());
  return {finish_message(b, fb::MessageHeader_RecordBatch, batch.Union(), body_length), std::move(data)};
}

void append_framed(std::string& out, const IpcMessage& message) {
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The 8-byte prefix plus the padded metadata keeps the body 8-aligned.
  const std::size_t meta = padded(message.metadata.size());
  put32(0xFFFFFFFFu);
  put32(static_cast<std::uint32_t>(meta));
  out += message.metadata;
  out.append(meta - message.metadata.size(), '\0');
  out += message.body;
}

std::string ipc_stream(const RecordBatch& batch) {
  std::string out;
  append_framed(out, batch.schema_message());
  append_framed(out, batch.batch_message());
  append_framed(out, IpcMessage{});  // end of stream: continuation marker, length 0
  return out;
}

}  // namespace korvane::flight
