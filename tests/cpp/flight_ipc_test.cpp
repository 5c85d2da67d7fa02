/*
 * Checks the Arrow IPC encoding that RecordBatch writes: the flatbuffer metadata (verified, then
 * read through the generated fb accessors), the field nodes and buffer offsets and lengths, the
 * raw body bytes, the stream framing produced by ipc_stream, and the gathering of large values
 * through a shared EncodedBatch. Buf and Node mirror the metadata's buffer and node entries, so
 * whole lists can be compared with EXPECT_EQ and printed on failure. The layout table is the core
 * of the file, and BatchLayout walks the decoded metadata against each of its cases.
 * parse_location is tested at the end, apart from the encoding.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "arrow_ipc_generated.h"
#include "flight/client.hpp"
#include "flight/ipc.hpp"

using namespace korvane::flight;
namespace fb = korvane::flight::fb;

namespace {

// One metadata buffer entry: a byte offset into the message body and a length in bytes; operator<<
// lets gtest print it as (offset,length).
struct Buf {
  std::int64_t offset;
  std::int64_t length;
  bool operator==(const Buf& o) const { return offset == o.offset && length == o.length; }
};
std::ostream& operator<<(std::ostream& os, const Buf& b) { return os << "(" << b.offset << "," << b.length << ")"; }

// One field node: value count and null count, in the order the metadata lists them.
struct Node {
  std::int64_t length;
  std::int64_t null_count;
  bool operator==(const Node& o) const { return length == o.length && null_count == o.null_count; }
};
std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << "[" << n.length << "," << n.null_count << "]";
}

// A verification failure marks the test failed, but GetMessage still runs afterwards. The returned
// pointer points into metadata, so that string must outlive it.
const fb::Message* parse(const std::string& metadata) {
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size());
  EXPECT_TRUE(fb::VerifyMessageBuffer(verifier));
  return fb::GetMessage(metadata.data());
}

// Copies buffer b out of body as values of T. The length is divided by sizeof(T), so a 16-byte
// int32 buffer yields four values, and memcpy reads them without relying on how the string's data
// is aligned.
template <class T>
std::vector<T> read_array(const std::string& body, const Buf& b) {
  std::vector<T> out(static_cast<std::size_t>(b.length) / sizeof(T));
  std::memcpy(out.data(), body.data() + b.offset, out.size() * sizeof(T));
  return out;
}

// The columns of one batch and the exact nodes, buffers and body length its metadata must declare.
struct LayoutCase {
  const char* name;
  std::vector<Column> columns;
  std::vector<Node> nodes;
  std::vector<Buf> buffers;
  std::int64_t body_length;
};

// Every column begins with a validity buffer listed as (offset, 0), since nothing is null. Each
// buffer starts at a multiple of 8, and the body is padded to a multiple of 8. For utf8
// {"a","bcd",""} the four int32 offsets fill 16 bytes at 0 and the 4 bytes "abcd" sit at 16,
// giving 24 in all. In the one-row record, img's 13 data bytes start at 72 and end at 85, which
// rounds up to 88, where column s begins.
std::vector<LayoutCase> layout_cases() {
  return {
      {"double", {Column::float64("x", {1.5})}, {{1, 0}}, {{0, 0}, {0, 8}}, 8},
      {"two doubles", {Column::float64("x", {1.5, -2.0})}, {{2, 0}}, {{0, 0}, {0, 16}}, 16},
      // 10 bools take 2 bytes, padded to 8.
      {"bools",
       {Column::boolean("b", {true, false, true, true, false, false, false, false, false, true})},
       {{10, 0}},
       {{0, 0}, {0, 2}},
       8},
      {"utf8", {Column::utf8("s", {"a", "bcd", ""})}, {{3, 0}}, {{0, 0}, {0, 16}, {16, 4}}, 24},
      {"binary with zero bytes",
       {Column::binary("j", {std::string("\xff\xd8\x00\x01\xff\xd9", 6)})},
       {{1, 0}},
       {{0, 0}, {0, 8}, {8, 6}},
       16},
      // A list's node comes before its child's; the child has its own
      // validity and value buffers.
      {"list of double",
       {Column::list_float64("l", {{1.0, 2.0}, {}, {3.0}})},
       {{3, 0}, {3, 0}},
       {{0, 0}, {0, 16}, {16, 0}, {16, 24}},
       40},
      {"empty list", {Column::list_float64("l", {{}})}, {{1, 0}, {0, 0}}, {{0, 0}, {0, 8}, {8, 0}, {8, 0}}, 8},
      {"one-row record",
       {Column::float64("t", {0.25}), Column::list_float64("a", {{1.0, 2.0, 3.0}}), Column::boolean("e", {true}),
        Column::utf8("u", {"user"}), Column::binary("img", {std::string(13, 'z')}), Column::list_float64("s", {{4.0}})},
       {{1, 0}, {1, 0}, {3, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}},
       {{0, 0},
        {0, 8},  // t
        {8, 0},
        {8, 8},
        {16, 0},
        {16, 24},  // a
        {40, 0},
        {40, 1},  // e
        {48, 0},
        {48, 8},
        {56, 4},  // u
        {64, 0},
        {64, 8},
        {72, 13},  // img
        {88, 0},
        {88, 8},
        {96, 0},
        {96, 8}},  // s
       104},
  };
}

}  // namespace

// For each case, decodes the batch metadata and compares the version, the header type, the
// declared and actual body length, the row count, and the node and buffer lists, also checking
// that each buffer offset is 8-aligned.
TEST(FlightIpc, BatchLayout) {
  for (const auto& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    RecordBatch batch(c.columns);
    IpcMessage msg = batch.batch_message();
    const fb::Message* m = parse(msg.metadata);
    ASSERT_EQ(m->version(), fb::MetadataVersion_V5);
    ASSERT_EQ(m->header_type(), fb::MessageHeader_RecordBatch);
    EXPECT_EQ(m->body_length(), c.body_length);
    EXPECT_EQ(static_cast<std::int64_t>(msg.body.size()), c.body_length);
    EXPECT_EQ(msg.body.size() % 8, 0u);
    const fb::RecordBatch* rb = m->header_as_RecordBatch();
    // The row count is compared with the first column's length; RecordBatch rejects columns of
    // differing lengths, as MismatchedLengthsAreRejected shows.
    EXPECT_EQ(rb->length(), c.columns[0].length());
    std::vector<Node> nodes;
    for (const auto* n : *rb->nodes()) nodes.push_back({n->length(), n->null_count()});
    EXPECT_EQ(nodes, c.nodes);
    std::vector<Buf> buffers;
    for (const auto* b : *rb->buffers()) {
      buffers.push_back({b->offset(), b->length()});
      EXPECT_EQ(b->offset() % 8, 0) << "buffer not 8-aligned";
    }
    EXPECT_EQ(buffers, c.buffers);
  }
}

TEST(FlightIpc, BufferContents) {
  {
    SCOPED_TRACE("bools are bit-packed, least significant bit first");
    IpcMessage msg =
        RecordBatch({Column::boolean("b", {true, false, true, true, false, false, false, false, false, true})})
            .batch_message();
    // Rows 0 to 7 are 1,0,1,1,0,0,0,0; taking the least significant bit first this gives
    // 0b00001101, which is 0x0d. Rows 8 and 9 are 0,1, giving 0x02, and six zero bytes pad the
    // body to 8.
    EXPECT_EQ(msg.body, std::string("\x0d\x02\0\0\0\0\0\0", 8));
  }
  {
    SCOPED_TRACE("string offsets start at 0 and have n+1 entries");
    IpcMessage msg = RecordBatch({Column::utf8("s", {"a", "bcd", ""})}).batch_message();
    // "a" ends at 1 and "bcd" at 4, and the empty string adds no bytes, so the last two offsets
    // are both 4.
    EXPECT_EQ(read_array<std::int32_t>(msg.body, {0, 16}), (std::vector<std::int32_t>{0, 1, 4, 4}));
    EXPECT_EQ(msg.body.substr(16), std::string("abcd\0\0\0\0", 8));
  }
  {
    SCOPED_TRACE("list offsets index the child values");
    IpcMessage msg = RecordBatch({Column::list_float64("l", {{1.0, 2.0}, {}, {3.0}})}).batch_message();
    // Row 0 spans child values 0 to 2, the empty row 2 to 2, and the last row 2 to 3.
    EXPECT_EQ(read_array<std::int32_t>(msg.body, {0, 16}), (std::vector<std::int32_t>{0, 2, 2, 3}));
    EXPECT_EQ(read_array<double>(msg.body, {16, 24}), (std::vector<double>{1.0, 2.0, 3.0}));
  }
  {
    SCOPED_TRACE("doubles keep their exact bits");
    const std::vector<double> values{0.5, 1e300, -0.0, 1.0 / 3.0};
    IpcMessage msg = RecordBatch({Column::float64("d", values)}).batch_message();
    // memcmp compares bits, so -0.0 has to stay negative zero, which == on doubles would not
    // check.
    EXPECT_EQ(std::memcmp(msg.body.data(), values.data(), 32), 0);
  }
}

// The schema message has no body. Each field is nullable, names its type, and always has a
// children vector: empty for flat types, and for a list holding one nullable double field named
// "item".
TEST(FlightIpc, Schema) {
  RecordBatch batch({Column::float64("timestamp", {1.0}), Column::list_float64("action", {{1.0}}),
                     Column::boolean("episode_end", {false}), Column::utf8("user_id", {"u"}),
                     Column::binary("observation.images.front", {"x"})});
  IpcMessage msg = batch.schema_message();
  EXPECT_TRUE(msg.body.empty());
  const fb::Message* m = parse(msg.metadata);
  ASSERT_EQ(m->version(), fb::MetadataVersion_V5);
  ASSERT_EQ(m->header_type(), fb::MessageHeader_Schema);
  EXPECT_EQ(m->body_length(), 0);
  const auto* fields = m->header_as_Schema()->fields();
  ASSERT_EQ(fields->size(), 5u);
  const struct {
    const char* name;
    fb::Type type;
  } expected[] = {{"timestamp", fb::Type_FloatingPoint},
                  {"action", fb::Type_List},
                  {"episode_end", fb::Type_Bool},
                  {"user_id", fb::Type_Utf8},
                  {"observation.images.front", fb::Type_Binary}};
  for (unsigned i = 0; i < 5; ++i) {
    const fb::Field* f = fields->Get(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(f->name()->str(), expected[i].name);
    EXPECT_TRUE(f->nullable());
    EXPECT_EQ(f->type_type(), expected[i].type);
    ASSERT_NE(f->children(), nullptr) << "children must be written, even empty";
    EXPECT_EQ(f->custom_metadata(), nullptr);
    EXPECT_EQ(f->dictionary(), nullptr);
  }
  EXPECT_EQ(fields->Get(0)->type_as_FloatingPoint()->precision(), fb::Precision_DOUBLE);
  EXPECT_EQ(fields->Get(2)->children()->size(), 0u);
  const auto* children = fields->Get(1)->children();
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->Get(0)->name()->str(), "item");
  EXPECT_TRUE(children->Get(0)->nullable());
  EXPECT_EQ(children->Get(0)->type_as_FloatingPoint()->precision(), fb::Precision_DOUBLE);
}

// Each message is a 0xFFFFFFFF marker, a 4-byte metadata length, the metadata, then the body. The
// walk expects a schema and then a record batch, every message boundary on a multiple of 8, and
// finally an end marker of 0xFFFFFFFF followed by a zero length.
TEST(FlightIpc, StreamFraming) {
  RecordBatch batch({Column::utf8("s", {"abc"})});
  const std::string stream = ipc_stream(batch);
  std::size_t pos = 0;
  // Reads four bytes at the given position in host byte order.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, stream.data() + at, 4);
    return v;
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(u32(pos), 0xFFFFFFFFu);
    const std::uint32_t len = u32(pos + 4);
    // The 8 prefix bytes plus the metadata must reach a multiple of 8, so the body that follows
    // starts aligned.
    EXPECT_EQ((8 + len) % 8, 0u);
    const fb::Message* m = fb::GetMessage(stream.data() + pos + 8);
    EXPECT_EQ(m->header_type(), i == 0 ? fb::MessageHeader_Schema : fb::MessageHeader_RecordBatch);
    // Skips the prefix, the metadata and the body length the message declares, which lands on the
    // next message.
    pos += 8 + len + static_cast<std::size_t>(m->body_length());
    EXPECT_EQ(pos % 8, 0u);
  }
  EXPECT_EQ(stream.substr(pos), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
}

TEST(FlightIpc, LargeValuesAreGatheredInPlace) {
  // Large values are not copied into the body: its pieces point at them, in
  // a store that outlives the batch for as long as a writer holds it.
  const std::string big1(5000, 'a');
  const std::string big2(4096, 'b');
  std::shared_ptr<const EncodedBatch> encoded;
  std::string expected;
  {
    RecordBatch batch({Column::binary("img", {"xy", big1, "z", big2}), Column::float64("d", {1, 2, 3, 4})});
    // Offsets for "xy", 5000 bytes, "z" and 4096 bytes are 0, 2, 5002, 5003 and 9099; five int32
    // take 20 bytes, padded to 24.
    const std::int32_t offsets[] = {0, 2, 5002, 5003, 9099, 0, 0, 0};  // padded to 8 bytes
    expected.append(reinterpret_cast<const char*>(offsets), 24);
    expected += "xy" + big1 + "z" + big2;
    // The values total 9099 bytes, and 24 + 9099 = 9123, so 5 zero bytes bring the body to 9128
    // before the doubles.
    expected.append(8 - expected.size() % 8, '\0');
    const double doubles[] = {1, 2, 3, 4};
    expected.append(reinterpret_cast<const char*>(doubles), sizeof doubles);

    IpcMessage msg = batch.batch_message();
    EXPECT_EQ(msg.body, expected);
    encoded = batch.encoded();
    EXPECT_EQ(RecordBatch(batch).encoded(), encoded) << "copies share the encoding";
    bool in_place = false;
    // A piece whose data pointer is the stored 5000-byte string's own buffer shows the value was
    // referenced, not copied.
    for (const BodyPiece& p : encoded->body) in_place |= p.data == batch.columns()[0].strings[1].data();
    EXPECT_TRUE(in_place);
  }
  // The batch is gone by now, yet concatenating the shared encoding's pieces still gives the full
  // body.
  std::string gathered;
  for (const BodyPiece& p : encoded->body) gathered.append(p.data, p.size);
  EXPECT_EQ(gathered.size(), encoded->body_size);
  EXPECT_EQ(gathered, expected);
}

TEST(FlightIpc, MismatchedLengthsAreRejected) {
  // Columns of 1 and 2 rows leave no single batch length, so construction throws
  // std::invalid_argument.
  EXPECT_THROW(RecordBatch({Column::float64("a", {1.0}), Column::float64("b", {1.0, 2.0})}), std::invalid_argument);
}

// Accepted schemes are grpc, grpc+tcp and grpc+tls, and only the last sets tls. The target is
// host:port, with any path or trailing slash dropped and IPv6 brackets kept. A repeated scheme in
// any letter case, a missing host or port, a non-numeric port, a port of 70000, another scheme and
// an empty string are all rejected.
TEST(FlightLocation, Parse) {
  const struct {
    const char* uri;
    const char* target;  // nullptr: rejected
    bool tls;
  } cases[] = {
      {"grpc://localhost:50051", "localhost:50051", false},
      {"grpc+tcp://10.0.0.1:1", "10.0.0.1:1", false},
      {"grpc+tls://flight.example.org:443", "flight.example.org:443", true},
      {"grpc://[::1]:8815/", "[::1]:8815", false},
      {"grpc://host:50051/some/path", "host:50051", false},
      {"grpc://grpc://host:1", nullptr, false},
      {"grpc://GRPC://host:1", nullptr, false},
      {"grpc://host", nullptr, false},
      {"grpc://:50051", nullptr, false},
      {"grpc://host:port", nullptr, false},
      {"grpc://host:70000", nullptr, false},
      {"http://host:1", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    if (c.target == nullptr) {
      EXPECT_THROW(parse_location(c.uri), std::invalid_argument);
    } else {
      Location loc = parse_location(c.uri);
      EXPECT_EQ(loc.target, c.target);
      EXPECT_EQ(loc.tls, c.tls);
    }
  }
}
