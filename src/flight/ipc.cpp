/*
 * Encodes a set of equal-length columns once, when a RecordBatch is built, into an Arrow IPC
 * Schema message and a RecordBatch message, and frames them into a stream. The constructor checks
 * column lengths and the 32-bit offset limits. encode_schema turns each column into a Field
 * flatbuffer, and encode_batch lays out the body through BodyWriter, which copies small buffers
 * into the scratch string and refers to large string values in place. The result lives in an
 * EncodedBatch behind a shared pointer, and batch_message and append_framed copy its pieces into
 * contiguous messages.
 */
#include "flight/ipc.hpp"

#include <limits>
#include <stdexcept>

#include "arrow_ipc_generated.h"

namespace korvane::flight {

namespace {

namespace fbs = ::flatbuffers;

// Arrow IPC aligns body buffers and framed metadata to this boundary; padded rounds sizes up to
// it.
constexpr std::size_t kAlignment = 8;

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16 and 0 stays 0.
std::size_t padded(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Values at least this long are referenced in place in the body; shorter
// ones, and every other buffer, are copied into the scratch.
constexpr std::size_t kReferenceMin = 4096;

// Lays out the body of a record batch message: every buffer starts on an
// 8-byte boundary and is padded with zeros to the next one.
class BodyWriter {
 public:
  // The reserve is only an estimate; if appends outgrow it the scratch reallocates, which is why
  // scratch pieces record offsets rather than pointers.
  BodyWriter(std::string& scratch, std::size_t expected) : scratch_(scratch) { scratch_.reserve(expected); }

  // A buffer copied whole.
  void add(const void* data, std::size_t size) {
    begin();
    append(data, size);
    end();
  }
  // A buffer written in parts: begin(), append() or reference() each part, end().
  void begin() { start_ = size_; }
  void append(const void* data, std::size_t size) {
    // Empty parts add no piece, so a run of empty strings leaves the piece list unchanged.
    if (size == 0) return;
    scratch_.append(static_cast<const char*>(data), size);
    grow_scratch(size);
  }
  // The bytes are not copied: the piece points at the caller's memory, which must outlive the
  // pieces; here that is the column values held by the same EncodedBatch.
  void reference(const char* data, std::size_t size) {
    if (size == 0) return;
    pieces_.push_back({false, data, 0, size});
    size_ += size;
  }
  void end() {
    // The recorded length excludes the padding, and the pad comes from the running body size.
    // Example: start 16 with 5 bytes written gives size 21, pad 3, buffer (16, 5) and a new size
    // of 24.
    const std::size_t length = size_ - start_;
    const std::size_t pad = padded(size_) - size_;
    if (pad) {
      scratch_.append(pad, '\0');
      grow_scratch(pad);
    }
    buffers_.emplace_back(static_cast<std::int64_t>(start_), static_cast<std::int64_t>(length));
  }
  // A validity bitmap of a column without nulls: listed, zero bytes long.
  void add_absent() { buffers_.emplace_back(static_cast<std::int64_t>(size_), 0); }

  std::size_t size() const { return size_; }
  const std::vector<fb::Buffer>& buffers() const { return buffers_; }
  // The pieces, once the scratch is complete (it may have moved while growing).
  std::vector<BodyPiece> pieces() const {
    std::vector<BodyPiece> out;
    out.reserve(pieces_.size());
    // Scratch pointers are resolved only here, from the final scratch data, because earlier
    // appends may have moved it.
    for (const auto& p : pieces_) out.push_back({p.in_scratch ? scratch_.data() + p.offset : p.data, p.size});
    return out;
  }

 private:
  // Consecutive scratch writes merge into the last piece, so copied buffers and their padding form
  // one piece until a reference breaks the run; a new piece starts at the scratch size before the
  // n bytes.
  void grow_scratch(std::size_t n) {
    if (!pieces_.empty() && pieces_.back().in_scratch) {
      pieces_.back().size += n;
    } else {
      pieces_.push_back({true, nullptr, scratch_.size() - n, n});
    }
    size_ += n;
  }

  struct Piece {
    bool in_scratch;
    const char* data;    // outside the scratch
    std::size_t offset;  // in the scratch
    std::size_t size;
  };
  std::string& scratch_;
  std::vector<Piece> pieces_;
  std::vector<fb::Buffer> buffers_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;
};

// The string, binary and list layouts here use int32 offsets, so any count above 2147483647 is
// rejected.
void check_offset(std::size_t n, const std::string& column) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("column '" + column + "' is too large for 32-bit offsets");
  }
}

// A list gets one child field, "item" of Float64, built by recursion before the parent field, as
// flatbuffers needs nested objects made first.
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
  return fb::CreateField(b, name_offset, /*nullable=*/true, type_type, type_table, /*dictionary=*/0, children_offset);
}

std::string finish_message(fbs::FlatBufferBuilder& b, fb::MessageHeader header_type, fbs::Offset<void> header,
                           std::int64_t body_length) {
  // The version must be written: a reader takes a missing one as V1.
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, header_type, header, body_length));
  // Copies the finished bytes out, so the result does not depend on the builder after it is
  // destroyed.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace

std::string type_name(Type type) {
  switch (type) {
    case Type::Float64: return "double";
    case Type::Bool: return "bool";
    case Type::Utf8: return "string";
    case Type::Binary: return "binary";
    case Type::ListFloat64: return "list<item: double>";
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
  // The vector<bool> is unpacked to one byte per value, 0 or 1.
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
  // Binary shares the Utf8 storage and body layout; only the type tag differs.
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

// Only the vector that matches the type is counted; the others are ignored.
std::int64_t Column::length() const {
  switch (type) {
    case Type::Float64: return static_cast<std::int64_t>(doubles.size());
    case Type::Bool: return static_cast<std::int64_t>(bools.size());
    case Type::Utf8:
    case Type::Binary: return static_cast<std::int64_t>(strings.size());
    case Type::ListFloat64: return static_cast<std::int64_t>(lists.size());
  }
  return 0;
}

namespace {

std::string encode_schema(const std::vector<Column>& columns) {
  fbs::FlatBufferBuilder b(256 + 64 * columns.size());
  std::vector<fbs::Offset<fb::Field>> fields;
  fields.reserve(columns.size());
  for (const auto& c : columns) fields.push_back(make_field(b, c.name, c.type));
  auto schema = fb::CreateSchema(b, fb::Endianness_Little, b.CreateVector(fields));
  return finish_message(b, fb::MessageHeader_Schema, schema.Union(), 0);
}

// The record batch message of `e.columns` into the rest of `e`.
void encode_batch(EncodedBatch& e) {
  // The estimate adds, per column, room for every vector (only the one of its type is non-empty),
  // the string bytes below kReferenceMin that will be copied, the list values, and slack for
  // padding.
  std::size_t expected = 0;  // of the scratch
  for (const auto& c : e.columns) {
    expected += padded(c.doubles.size() * 8) + padded((c.bools.size() + 7) / 8) + 2 * kAlignment;
    expected += padded((c.strings.size() + 1) * 4) + padded((c.lists.size() + 1) * 4);
    for (const auto& s : c.strings) expected += s.size() < kReferenceMin ? s.size() : 0;
    for (const auto& l : c.lists) expected += l.size() * 8;
    expected += 2 * kAlignment;
  }
  BodyWriter body(e.scratch, expected);
  std::vector<fb::FieldNode> nodes;  // pre-order: a list's node, then its child's

  for (const auto& c : e.columns) {
    const std::int64_t n = c.length();
    // Every column gets a null count of 0, matching the absent validity bitmaps.
    nodes.emplace_back(n, 0);
    body.add_absent();
    switch (c.type) {
      case Type::Float64: body.add(c.doubles.data(), c.doubles.size() * sizeof(double)); break;
      case Type::Bool: {
        std::vector<std::uint8_t> bits((c.bools.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < c.bools.size(); ++i) {
          // Example: 10 values need 2 bytes, and value 9 sets bit 1 of byte 1.
          if (c.bools[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));  // least significant bit first
        }
        body.add(bits.data(), bits.size());
        break;
      }
      case Type::Utf8:
      case Type::Binary: {
        // Example: "ab", "" and "xyz" give offsets 0, 2, 2, 5; the constructor has already
        // rejected totals above INT32_MAX, so each cast keeps its value.
        std::vector<std::int32_t> offsets{0};
        offsets.reserve(c.strings.size() + 1);
        std::size_t total = 0;
        for (const auto& s : c.strings) {
          total += s.size();
          offsets.push_back(static_cast<std::int32_t>(total));
        }
        body.add(offsets.data(), offsets.size() * sizeof(std::int32_t));
        // All values form one buffer written in parts: strings of 4096 bytes or more are
        // referenced, shorter ones copied, and end pads the whole buffer once.
        body.begin();
        for (const auto& s : c.strings) {
          if (s.size() >= kReferenceMin) {
            body.reference(s.data(), s.size());
          } else {
            body.append(s.data(), s.size());
          }
        }
        body.end();
        break;
      }
      case Type::ListFloat64: {
        std::vector<std::int32_t> offsets{0};
        offsets.reserve(c.lists.size() + 1);
        std::size_t total = 0;
        for (const auto& l : c.lists) {
          total += l.size();
          offsets.push_back(static_cast<std::int32_t>(total));
        }
        body.add(offsets.data(), offsets.size() * sizeof(std::int32_t));
        // The child node's length is the count of all list values: [[1,2],[],[3]] gives offsets 0,
        // 2, 2, 3 and a child length of 3.
        nodes.emplace_back(static_cast<std::int64_t>(total), 0);
        body.add_absent();
        body.begin();
        for (const auto& l : c.lists) body.append(l.data(), l.size() * sizeof(double));
        body.end();
        break;
      }
    }
  }

  // The node and buffer vectors are created before CreateRecordBatch because flatbuffers needs
  // nested objects finished before the table that holds them.
  fbs::FlatBufferBuilder b(256 + 48 * nodes.size());
  auto nodes_offset = b.CreateVectorOfStructs(nodes);
  auto buffers_offset = b.CreateVectorOfStructs(body.buffers());
  auto batch = fb::CreateRecordBatch(b, e.num_rows, nodes_offset, buffers_offset);
  // Pieces are taken only after the last write, so their scratch pointers are final.
  e.body_size = body.size();
  e.body = body.pieces();
  e.batch_metadata =
      finish_message(b, fb::MessageHeader_RecordBatch, batch.Union(), static_cast<std::int64_t>(e.body_size));
}

}  // namespace

// The first column sets num_rows, so no columns give zero rows and an empty body. Each column's
// length, and its total string bytes or list values, must fit int32 offsets.
RecordBatch::RecordBatch(std::vector<Column> columns) {
  auto e = std::make_shared<EncodedBatch>();
  e->columns = std::move(columns);
  for (std::size_t i = 0; i < e->columns.size(); ++i) {
    const Column& c = e->columns[i];
    if (i == 0) e->num_rows = c.length();
    if (c.length() != e->num_rows) {
      throw std::invalid_argument("column '" + c.name + "' has " + std::to_string(c.length()) + " values, expected " +
                                  std::to_string(e->num_rows));
    }
    check_offset(static_cast<std::size_t>(c.length()), c.name);
    std::size_t total = 0;
    for (const auto& s : c.strings) total += s.size();
    for (const auto& l : c.lists) total += l.size();
    check_offset(total, c.name);
  }
  e->schema_metadata = encode_schema(e->columns);
  // Encoding runs after the columns are moved into e, so referenced string pointers point into the
  // EncodedBatch's own strings; moving the shared pointer afterwards does not move them.
  encode_batch(*e);
  encoded_ = std::move(e);
}

IpcMessage RecordBatch::schema_message() const { return {encoded_->schema_metadata, {}}; }

IpcMessage RecordBatch::batch_message() const {
  IpcMessage m{encoded_->batch_metadata, {}};
  m.body.reserve(encoded_->body_size);
  // Gathers the pieces into one string; the reserve of body_size makes this a single allocation.
  for (const auto& p : encoded_->body) m.body.append(p.data, p.size);
  return m;
}

void append_framed(std::string& out, const IpcMessage& message) {
  // Writes little-endian whatever the host order.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The 8-byte prefix plus the padded metadata keeps the body 8-aligned.
  const std::size_t meta = padded(message.metadata.size());
  // The continuation marker; an empty message gives the marker and a length of 0, which is the
  // end-of-stream frame.
  put32(0xFFFFFFFFu);
  put32(static_cast<std::uint32_t>(meta));
  out += message.metadata;
  // Example: 13 bytes of metadata give a length of 16 and 3 zero bytes, so with the 8-byte prefix
  // the body starts 24 bytes into the frame.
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
