/*
 * Writes record batches to the Arrow IPC file and stream formats and reads them back. Writing
 * flattens each array into field nodes and buffers in pre-order, wraps them in a FlatBuffers
 * message and appends that to one growing byte vector; a file also gets magic bytes and a footer
 * that lists the blocks. Reading verifies each message and walks the same nodes and buffers in the
 * same order, so write_array and BatchReader::read must change together. Dictionary values travel
 * in messages of their own, matched to fields by id, and have to come before the batches that use
 * them.
 */
#include "pv/columnar/ipc.h"

#include <fmt/format.h>
#include <zstd.h>

#include <map>

#include "pv/columnar/internal/dispatch.h"
#include "pv/columnar/internal/format_generated.h"
#include "pv/columnar/internal/gather.h"

namespace pv::columnar::ipc {

namespace fbs = pv::columnar::fb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

namespace {

// Buffers within a body and the bodies within the output start on multiples of this. It is also
// the slack that next_buffer grants to the size of a zstd frame.
constexpr size_t kAlign = 64;
// Stands before the metadata length of a message. Read as a signed length it would be -1, so it
// cannot be mistaken for the older framing, which starts with the length itself.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Six characters without a terminating zero, so they are copied and compared by explicit length.
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
// Bounds the recursion over schemas and arrays, on writing as on reading, and the table depth that
// the FlatBuffers verifiers accept.
constexpr int kMaxDepth = 64;
// Largest buffer a compressed body may declare.
constexpr int64_t kMaxBufferSize = int64_t(1) << 34;

Error ipc_error(std::string m) { return Error::ipc(std::move(m)); }

// Rounds n up to a multiple of a, which must not be zero: 70 with a step of 64 gives 128, while 64
// stays 64 and 0 stays 0.
size_t pad_to(size_t n, size_t a) { return (n + a - 1) / a * a; }

// ---------------------------------------------------------------------------
// Schema to FlatBuffers.

fbs::TimeUnit to_fb(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return fbs::TimeUnit_SECOND;
    case TimeUnit::Millisecond:
      return fbs::TimeUnit_MILLISECOND;
    case TimeUnit::Microsecond:
      return fbs::TimeUnit_MICROSECOND;
    case TimeUnit::Nanosecond:
      return fbs::TimeUnit_NANOSECOND;
  }
  // Reached only by a value outside the four enumerators.
  return fbs::TimeUnit_SECOND;
}

// The value comes from the input and may be none of the known units; whatever is not one of the
// first three reads as nanoseconds.
TimeUnit from_fb(fbs::TimeUnit u) {
  switch (u) {
    case fbs::TimeUnit_SECOND:
      return TimeUnit::Second;
    case fbs::TimeUnit_MILLISECOND:
      return TimeUnit::Millisecond;
    case fbs::TimeUnit_MICROSECOND:
      return TimeUnit::Microsecond;
    default:
      return TimeUnit::Nanosecond;
  }
}

Offset<flatbuffers::Vector<Offset<fbs::KeyValue>>> write_metadata(FlatBufferBuilder& b, const Metadata& m) {
  // A zero offset leaves the field out of the table, and read_metadata turns the missing vector
  // back into empty metadata.
  if (m.empty()) return 0;
  std::vector<Offset<fbs::KeyValue>> kvs;
  for (const auto& [k, v] : m) kvs.push_back(fbs::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
  return b.CreateVector(kvs);
}

// write_field takes the current size as the next id and appends it, so ids[i] equals i. The final
// size tells WriterCore::start how many dictionaries to track.
struct DictIds {
  // Dictionary id of each dictionary field, in pre-order of the schema.
  std::vector<int64_t> ids;
};

// Returns the union tag together with the offset of its table, since a FlatBuffers union needs
// both. Child fields are not described here; write_field adds them.
Result<std::pair<fbs::Type, Offset<void>>> write_type(FlatBufferBuilder& b, const DataType& t) {
  auto ok = [](fbs::Type ty, auto off) { return std::pair<fbs::Type, Offset<void>>(ty, off.Union()); };
  switch (t.id()) {
    case TypeId::Null:
      return ok(fbs::Type_Null, fbs::CreateNull(b));
    case TypeId::Boolean:
      return ok(fbs::Type_Bool, fbs::CreateBool(b));
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      // One table covers all eight integer types: Int32, four bytes wide, becomes bit width 32 and
      // signed. int_type reverses this.
      return ok(fbs::Type_Int, fbs::CreateInt(b, int32_t(*t.primitive_width() * 8), t.is_signed_integer()));
    case TypeId::Float16:
      return ok(fbs::Type_FloatingPoint, fbs::CreateFloatingPoint(b, fbs::Precision_HALF));
    case TypeId::Float32:
      return ok(fbs::Type_FloatingPoint, fbs::CreateFloatingPoint(b, fbs::Precision_SINGLE));
    case TypeId::Float64:
      return ok(fbs::Type_FloatingPoint, fbs::CreateFloatingPoint(b, fbs::Precision_DOUBLE));
    case TypeId::Utf8:
      return ok(fbs::Type_Utf8, fbs::CreateUtf8(b));
    case TypeId::LargeUtf8:
      return ok(fbs::Type_LargeUtf8, fbs::CreateLargeUtf8(b));
    case TypeId::Binary:
      return ok(fbs::Type_Binary, fbs::CreateBinary(b));
    case TypeId::LargeBinary:
      return ok(fbs::Type_LargeBinary, fbs::CreateLargeBinary(b));
    case TypeId::FixedSizeBinary:
      return ok(fbs::Type_FixedSizeBinary, fbs::CreateFixedSizeBinary(b, t.fixed_size()));
    case TypeId::Decimal128:
      return ok(fbs::Type_Decimal, fbs::CreateDecimal(b, t.precision(), t.scale(), 128));
    case TypeId::Decimal256:
      return ok(fbs::Type_Decimal, fbs::CreateDecimal(b, t.precision(), t.scale(), 256));
    case TypeId::Date32:
      return ok(fbs::Type_Date, fbs::CreateDate(b, fbs::DateUnit_DAY));
    case TypeId::Date64:
      return ok(fbs::Type_Date, fbs::CreateDate(b, fbs::DateUnit_MILLISECOND));
    case TypeId::Time32:
      return ok(fbs::Type_Time, fbs::CreateTime(b, to_fb(t.time_unit()), 32));
    case TypeId::Time64:
      return ok(fbs::Type_Time, fbs::CreateTime(b, to_fb(t.time_unit()), 64));
    case TypeId::Timestamp: {
      // A timestamp without a timezone keeps the zero offset, so the reader can tell a missing
      // timezone from one that is present.
      Offset<flatbuffers::String> tz = 0;
      if (t.timezone()) tz = b.CreateString(*t.timezone());
      return ok(fbs::Type_Timestamp, fbs::CreateTimestamp(b, to_fb(t.time_unit()), tz));
    }
    case TypeId::Duration:
      return ok(fbs::Type_Duration, fbs::CreateDuration(b, to_fb(t.time_unit())));
    case TypeId::Interval: {
      fbs::IntervalUnit u = t.interval_unit() == IntervalUnit::YearMonth ? fbs::IntervalUnit_YEAR_MONTH
                            : t.interval_unit() == IntervalUnit::DayTime ? fbs::IntervalUnit_DAY_TIME
                                                                         : fbs::IntervalUnit_MONTH_DAY_NANO;
      return ok(fbs::Type_Interval, fbs::CreateInterval(b, u));
    }
    case TypeId::List:
      return ok(fbs::Type_List, fbs::CreateList(b));
    case TypeId::LargeList:
      return ok(fbs::Type_LargeList, fbs::CreateLargeList(b));
    case TypeId::FixedSizeList:
      return ok(fbs::Type_FixedSizeList, fbs::CreateFixedSizeList(b, t.fixed_size()));
    case TypeId::Struct:
      return ok(fbs::Type_Struct_, fbs::CreateStruct_(b));
    // A dictionary type does not get here from write_field, which passes the type of the values
    // instead.
    default:
      return pv::Err(Error::not_yet_implemented(fmt::format("IPC does not support data type {}", t.to_string())));
  }
}

// Describes a field and, recursively, its children. Strings, vectors and child tables have to be
// complete before CreateField starts, because FlatBuffers cannot build one object inside another.
Result<Offset<fbs::Field>> write_field(FlatBufferBuilder& b, const Field& f, DictIds& dicts, int depth) {
  if (depth > kMaxDepth) return pv::Err(ipc_error("schema nesting is too deep"));
  const DataType* t = &f.type();
  Offset<fbs::DictionaryEncoding> dict = 0;
  // A dictionary field is written as a field of its value type; the key type goes into the
  // attached encoding. From here on `t` is the value type, so the children and the type table
  // below describe the values.
  if (t->id() == TypeId::Dictionary) {
    const DataType& k = t->dictionary_key();
    // The id is taken before the children are visited, which makes the numbering pre-order. With
    // columns int, dictionary and struct of a dictionary, the ids are 0 for the second column and
    // 1 for the struct's child.
    int64_t id = int64_t(dicts.ids.size());
    dicts.ids.push_back(id);
    auto index = fbs::CreateInt(b, int32_t(*k.primitive_width() * 8), k.is_signed_integer());
    dict = fbs::CreateDictionaryEncoding(b, id, index, f.dict_is_ordered());
    t = &t->dictionary_value();
    if (t->id() == TypeId::Dictionary) return pv::Err(Error::not_yet_implemented("nested dictionaries in IPC"));
  }
  std::vector<Offset<fbs::Field>> children;
  for (const auto& c : t->fields()) children.push_back(PV_TRY(write_field(b, *c, dicts, depth + 1)));
  auto [ty, off] = PV_TRY(write_type(b, *t));
  auto name = b.CreateString(f.name());
  auto kids = b.CreateVector(children);
  auto md = write_metadata(b, f.metadata());
  return fbs::CreateField(b, name, f.nullable(), ty, off, dict, kids, md);
}

Result<Offset<fbs::Schema>> write_schema(FlatBufferBuilder& b, const Schema& s, DictIds& dicts) {
  std::vector<Offset<fbs::Field>> fields;
  // One DictIds runs through all top-level fields, so the numbering continues from column to
  // column.
  for (const auto& f : s.fields()) fields.push_back(PV_TRY(write_field(b, *f, dicts, 0)));
  auto fv = b.CreateVector(fields);
  auto md = write_metadata(b, s.metadata());
  return fbs::CreateSchema(b, fbs::Endianness_Little, fv, md);
}

// ---------------------------------------------------------------------------
// Record batch bodies.

struct Body {
  // One node per array and a run of buffers per node, both in the order in which write_array
  // visits them. The reader has no other link between a buffer and its column.
  std::vector<fbs::FieldNode> nodes;
  std::vector<fbs::Buffer> buffers;
  // Buffer offsets count from the start of this vector, so each message needs a fresh Body.
  std::vector<uint8_t> bytes;
  Compression compression = Compression::None;
  int level = 1;

  // Appends one buffer and records its offset and its length without padding. Ten uncompressed
  // bytes at the start give the entry (0, 10), and the next buffer starts at 64.
  Status add(const uint8_t* data, size_t len) {
    size_t start = bytes.size();
    // An empty buffer still takes an entry, since the reader counts entries. It gets no length
    // prefix even in a compressed body, and `data` may be null because it is not touched.
    if (len == 0) {
      buffers.emplace_back(int64_t(start), 0);
      return {};
    }
    if (compression == Compression::Zstd) {
      // Room for the worst case is reserved first, then the vector is cut back to the size the
      // compressor reports.
      size_t bound = ZSTD_compressBound(len);
      bytes.resize(start + 8 + bound);
      // A compressed buffer begins with its uncompressed length as eight bytes; next_buffer reads
      // it before it looks at the frame.
      int64_t raw = int64_t(len);
      std::memcpy(bytes.data() + start, &raw, 8);
      size_t n = ZSTD_compress(bytes.data() + start + 8, bound, data, len, level);
      if (ZSTD_isError(n)) return pv::Err(ipc_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n)));
      bytes.resize(start + 8 + n);
    } else {
      bytes.insert(bytes.end(), data, data + len);
    }
    buffers.emplace_back(int64_t(start), int64_t(bytes.size() - start));
    // The padding is added after the entry is recorded, so it does not count towards the length.
    // It also makes the whole body a multiple of 64 bytes.
    bytes.resize(pad_to(bytes.size(), kAlign), 0);
    return {};
  }
  // Writes at most what the buffer holds, so a length computed from the row count cannot read past
  // its end.
  Status add(const Buffer& b, size_t len) { return add(b.data(), std::min(len, b.size())); }
};

// An array whose buffers all start at element 0 (slices are compacted).
bool has_offsets(const ArrayData& d) {
  // The validity bitmap has an offset of its own and may start inside a byte even where the
  // array's offset is 0.
  if (d.offset() != 0 || (d.nulls() && d.nulls()->offset() != 0)) return true;
  if (d.type().id() == TypeId::Dictionary) return false;  // values are written separately
  for (const auto& c : d.child_data())
    if (has_offsets(c)) return true;
  return false;
}

Result<ArrayData> compact(const ArrayData& d) {
  // An array that already starts at 0 passes through as it is. Otherwise its rows are gathered
  // into a new array, because the format has no place to record an offset.
  if (!has_offsets(d)) return d;
  auto g = PV_TRY(internal::Gatherer::make(d.type(), {&d}, size_t(d.len())));
  g->extend(0, 0, d.len());
  return g->finish();
}

// Appends the node of the array, then its validity, its own buffers and its children, in the order
// in which BatchReader::read takes them. An added or dropped buffer here shifts all that follow.
Status write_array(Body& body, const ArrayData& in, int depth) {
  if (depth > kMaxDepth) return pv::Err(ipc_error("array nesting is too deep"));
  ArrayData d = PV_TRY(compact(in));
  const DataType& t = d.type();
  int64_t n = d.len();
  // A Null array counts every row as null. It has a node but no buffers, not even one for
  // validity.
  body.nodes.emplace_back(n, t.id() == TypeId::Null ? n : d.null_count());
  if (t.id() == TypeId::Null) return {};
  if (d.nulls()) {
    PV_TRY(body.add(d.nulls()->buffer(), bit_bytes(size_t(n))));
  } else {
    // The validity entry is written even when there is no bitmap, as the reader takes one for
    // every type but Null.
    PV_TRY(body.add(nullptr, 0));
  }
  switch (t.id()) {
    case TypeId::Boolean:
      return body.add(d.buffer(0), bit_bytes(size_t(n)));
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      size_t ow = size_t(t.offset_width());
      // Without even one offset in the buffer, reading offset n below would run outside it.
      if (d.buffer(0).size() < ow) {
        // An empty array may come without offsets: write the one zero offset.
        uint8_t zero[8] = {0};
        PV_TRY(body.add(zero, ow));
        return body.add(nullptr, 0);
      }
      PV_TRY(body.add(d.buffer(0), size_t(n + 1) * ow));
      // The last offset is the number of data bytes in use. For two strings with offsets 0, 3, 5
      // the offsets take 12 bytes at width 4 and 5 data bytes follow; whatever the data buffer
      // holds beyond that is left out.
      int64_t end = ow == 4 ? d.values<int32_t>(0)[n] : d.values<int64_t>(0)[n];
      return body.add(d.buffer(1), size_t(end));
    }
    case TypeId::List:
    case TypeId::LargeList: {
      size_t ow = size_t(t.offset_width());
      if (d.buffer(0).size() < ow) {
        uint8_t zero[8] = {0};
        PV_TRY(body.add(zero, ow));
        // The child is written with no rows rather than skipped, so that its nodes and buffers are
        // there for the reader.
        return write_array(body, d.child(0).slice(0, 0), depth + 1);
      }
      PV_TRY(body.add(d.buffer(0), size_t(n + 1) * ow));
      // The last offset counts child rows, so the child is cut to the rows that the lists refer
      // to.
      int64_t end = ow == 4 ? d.values<int32_t>(0)[n] : d.values<int64_t>(0)[n];
      return write_array(body, d.child(0).slice(0, end), depth + 1);
    }
    case TypeId::FixedSizeList:
      // There are no offsets to write: three lists of size 4 take the first 12 rows of the child.
      return write_array(body, d.child(0).slice(0, n * t.fixed_size()), depth + 1);
    case TypeId::Struct:
      // Children may be longer than the struct; each is cut to n rows.
      for (const auto& c : d.child_data()) PV_TRY(write_array(body, c.slice(0, n), depth + 1));
      return {};
    case TypeId::Dictionary:
      // Only the keys belong to the batch. The values went out earlier in their own dictionary
      // message.
      return body.add(d.buffer(0), size_t(n) * size_t(*t.dictionary_key().primitive_width()));
    default:
      break;
  }
  // The remaining types of fixed width need a single buffer of n values.
  if (auto w = t.primitive_width()) return body.add(d.buffer(0), size_t(n) * size_t(*w));
  return pv::Err(Error::not_yet_implemented(fmt::format("IPC does not support data type {}", t.to_string())));
}

// Dictionary-encoded arrays of a batch in schema pre-order.
void collect_dictionaries(const ArrayData& d, std::vector<ArrayData>& out) {
  // What is collected is the values, child 0, and the walk does not go below them.
  // WriterCore::write uses the position in `out` as the dictionary id, so this order has to agree
  // with the numbering in write_field.
  if (d.type().id() == TypeId::Dictionary) {
    out.push_back(d.child(0));
    return;
  }
  for (const auto& c : d.child_data()) collect_dictionaries(c, out);
}

Offset<fbs::RecordBatch> finish_batch(FlatBufferBuilder& b, int64_t length, const Body& body) {
  // Both vectors are created before the table that refers to them, as FlatBuffers requires.
  auto nodes = b.CreateVectorOfStructs(body.nodes);
  auto bufs = b.CreateVectorOfStructs(body.buffers);
  // Without compression the offset stays 0 and the field is absent, which check_compression takes
  // as plain buffers.
  Offset<fbs::BodyCompression> comp = 0;
  if (body.compression == Compression::Zstd)
    comp = fbs::CreateBodyCompression(b, fbs::CompressionType_ZSTD, fbs::BodyCompressionMethod_BUFFER);
  return fbs::CreateRecordBatch(b, length, nodes, bufs, comp);
}

// Place of one message in the output, kept for the footer. `meta_len` includes the eight bytes of
// marker and length in front of the metadata.
struct Block {
  int64_t offset;
  int32_t meta_len;
  int64_t body_len;
};

// Writes one encapsulated message: continuation, metadata length, the
// padded flatbuffer, the body.
Block emit_message(std::vector<uint8_t>& out, FlatBufferBuilder& b, fbs::MessageHeader type, Offset<void> header,
                   const std::vector<uint8_t>& body) {
  // `header` must have been built in the same builder `b`. The body length goes into the metadata
  // because nothing else tells read_message where the next message starts.
  auto msg = fbs::CreateMessage(b, fbs::MetadataVersion_V5, type, header, int64_t(body.size()));
  b.Finish(msg);
  size_t start = out.size();
  size_t meta = b.GetSize();
  // Pad so that the body starts on an aligned position of the output.
  size_t total_header = pad_to(start + 8 + meta, kAlign) - start;
  // Example: a file's first message starts at 8, and with 200 bytes of metadata 8 + 8 + 200 = 216
  // is rounded up to 256. The header then takes 248 bytes and the stored length is 240, which
  // counts the padding but not the eight bytes before it.
  uint32_t cont = kContinuation;
  int32_t len = int32_t(total_header - 8);
  // Growing with zeros fills the padding behind the metadata, which the copies below do not reach.
  out.resize(start + total_header, 0);
  std::memcpy(out.data() + start, &cont, 4);
  std::memcpy(out.data() + start + 4, &len, 4);
  std::memcpy(out.data() + start + 8, b.GetBufferPointer(), meta);
  out.insert(out.end(), body.begin(), body.end());
  return Block{int64_t(start), int32_t(total_header), int64_t(body.size())};
}

// Compares buffer addresses, not contents, so the check stays cheap for large dictionaries. Equal
// values held in different memory count as different.
bool same_data(const ArrayData& a, const ArrayData& b) {
  if (a.len() != b.len() || a.offset() != b.offset() || a.buffers().size() != b.buffers().size()) return false;
  for (size_t i = 0; i < a.buffers().size(); ++i)
    if (a.buffer(i).data() != b.buffer(i).data()) return false;
  for (size_t i = 0; i < a.child_data().size(); ++i)
    if (!same_data(a.child(i), b.child(i))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
struct WriterCore {
  SchemaRef schema;
  WriteOptions options;
  // Chooses the file format, with magic bytes, a footer and no replacement of dictionaries. It
  // must be set before start.
  bool file = false;
  std::vector<uint8_t> out;
  std::vector<Block> dict_blocks, batch_blocks;
  // The values last written for each dictionary id, empty until the first batch. start sets the
  // size, and write indexes it without a check.
  std::vector<std::optional<ArrayData>> last_dicts;
  bool finished = false;

  Status start() {
    if (file) {
      // The six magic bytes and two zeros make eight, the smallest start FileReader::open accepts
      // for a footer.
      out.insert(out.end(), kMagic, kMagic + 6);
      out.push_back(0);
      out.push_back(0);
    }
    FlatBufferBuilder b;
    DictIds ids;
    auto s = PV_TRY(write_schema(b, *schema, ids));
    // The ids are needed only for their number.
    last_dicts.resize(ids.ids.size());
    emit_message(out, b, fbs::MessageHeader_Schema, s.Union(), {});
    return {};
  }

  Status write(const RecordBatch& batch) {
    if (finished) return pv::Err(ipc_error("Cannot write to a finished writer"));
    if (!batch.schema()->fields_equal(*schema))
      return pv::Err(Error::schema("Cannot write record batch to file with different schema"));
    std::vector<ArrayData> dicts;
    for (const auto& c : batch.columns()) collect_dictionaries(c->data(), dicts);
    // All changed dictionaries go out before the batch itself, since a stream reader resolves keys
    // against the dictionaries it has seen so far.
    for (size_t i = 0; i < dicts.size(); ++i) {
      if (last_dicts[i] && same_data(*last_dicts[i], dicts[i])) continue;
      // FileReader::open loads every dictionary before the first batch, so a second one under the
      // same id would also apply to batches written earlier. In a stream the replacement is simply
      // sent and holds from there on.
      if (last_dicts[i] && file)
        return pv::Err(
            ipc_error("Dictionary replacement detected when writing IPC file format. Arrow IPC files only "
                      "support a single dictionary for a given field across all batches."));
      Body body{{}, {}, {}, options.compression, options.zstd_level};
      PV_TRY(write_array(body, dicts[i], 0));
      FlatBufferBuilder b;
      auto rb = finish_batch(b, dicts[i].len(), body);
      // The last argument marks the batch as complete, not as a delta; add_dictionary refuses
      // deltas.
      auto db = fbs::CreateDictionaryBatch(b, int64_t(i), rb, false);
      Block blk = emit_message(out, b, fbs::MessageHeader_DictionaryBatch, db.Union(), body.bytes);
      dict_blocks.push_back(blk);
      last_dicts[i] = dicts[i];
    }
    // A new body, as offsets count from the start of each message's own body.
    Body body{{}, {}, {}, options.compression, options.zstd_level};
    for (const auto& c : batch.columns()) PV_TRY(write_array(body, c->data(), 0));
    FlatBufferBuilder b;
    auto rb = finish_batch(b, batch.num_rows(), body);
    batch_blocks.push_back(emit_message(out, b, fbs::MessageHeader_RecordBatch, rb.Union(), body.bytes));
    return {};
  }

  // Ends the output and hands it over. The flag is set first because `out` is moved away at the
  // end, so a second finish or a later write gets an error instead of an emptied buffer.
  Result<pv::Bytes> finish() {
    if (finished) return pv::Err(ipc_error("Writer already finished"));
    finished = true;
    // A marker followed by length 0 is the end of stream, at which read_message returns nothing.
    // Files carry it too, before the footer.
    uint32_t eos[2] = {kContinuation, 0};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(eos);
    out.insert(out.end(), p, p + 8);
    if (file) {
      FlatBufferBuilder b;
      DictIds ids;
      // The footer repeats the schema, because FileReader::open takes it from there. The same walk
      // over the same schema yields the same dictionary ids.
      auto s = PV_TRY(write_schema(b, *schema, ids));
      std::vector<fbs::Block> d, r;
      for (const auto& x : dict_blocks) d.emplace_back(x.offset, x.meta_len, x.body_len);
      for (const auto& x : batch_blocks) r.emplace_back(x.offset, x.meta_len, x.body_len);
      auto dv = b.CreateVectorOfStructs(d);
      auto rv = b.CreateVectorOfStructs(r);
      b.Finish(fbs::CreateFooter(b, fbs::MetadataVersion_V5, s, dv, rv));
      out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
      // The footer length comes after the footer, then the magic bytes: a reader starts with the
      // last ten bytes of the file and works backwards.
      int32_t flen = int32_t(b.GetSize());
      const uint8_t* q = reinterpret_cast<const uint8_t*>(&flen);
      out.insert(out.end(), q, q + 4);
      out.insert(out.end(), kMagic, kMagic + 6);
    }
    return pv::Bytes::from_vector(std::move(out));
  }
};

// Both writers share all their code and differ only in the `file` flag that try_new sets.
struct FileWriter::Impl : WriterCore {};
struct StreamWriter::Impl : WriterCore {};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// delete it.
FileWriter::~FileWriter() = default;

Result<FileWriter> FileWriter::try_new(SchemaRef schema, WriteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->schema = std::move(schema);
  impl->options = options;
  impl->file = true;
  // The schema message is written before the writer exists for the caller, so a schema that IPC
  // cannot express fails here and not at the first batch.
  PV_TRY(impl->start());
  return FileWriter(std::move(impl));
}
Status FileWriter::write(const RecordBatch& batch) { return impl_->write(batch); }
Result<pv::Bytes> FileWriter::finish() { return impl_->finish(); }

StreamWriter::StreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;
StreamWriter::~StreamWriter() = default;

Result<StreamWriter> StreamWriter::try_new(SchemaRef schema, WriteOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->schema = std::move(schema);
  impl->options = options;
  // `file` keeps its default of false: no magic bytes and no footer.
  PV_TRY(impl->start());
  return StreamWriter(std::move(impl));
}
Status StreamWriter::write(const RecordBatch& batch) { return impl_->write(batch); }
Result<pv::Bytes> StreamWriter::finish() { return impl_->finish(); }

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Structs inside a vector of a malformed buffer may sit on any address:
// copy them out before reading their fields.
template <class S>
S load_struct(const S* p) {
  S out;
  std::memcpy(static_cast<void*>(&out), static_cast<const void*>(p), sizeof(S));
  return out;
}

// Gives empty metadata when the vector is missing. Absent keys or values read as empty strings,
// and of entries with the same key the last one wins.
Metadata read_metadata(const flatbuffers::Vector<Offset<fbs::KeyValue>>* kvs) {
  Metadata m;
  if (!kvs) return m;
  for (const auto* kv : *kvs) {
    if (!kv) continue;
    m[kv->key() ? kv->key()->str() : ""] = kv->value() ? kv->value()->str() : "";
  }
  return m;
}

// Serves both integer columns and the key types of dictionaries.
Result<DataType> int_type(const fbs::Int* i) {
  if (!i) return pv::Err(ipc_error("Int type without parameters"));
  bool s = i->is_signed();
  switch (i->bitWidth()) {
    case 8:
      return s ? DataType::int8() : DataType::uint8();
    case 16:
      return s ? DataType::int16() : DataType::uint16();
    case 32:
      return s ? DataType::int32() : DataType::uint32();
    case 64:
      return s ? DataType::int64() : DataType::uint64();
    default:
      return pv::Err(ipc_error(fmt::format("Unsupported integer bit width {}", i->bitWidth())));
  }
}

// The Arrow field together with what decoding needs beyond it. For a dictionary field the children
// are those of the value type, on which add_dictionary relies.
struct FieldInfo {
  FieldRef field;
  std::vector<FieldInfo> children;
  std::optional<int64_t> dict_id;
};

Result<FieldInfo> read_field(const fbs::Field* f, int depth) {
  if (!f) return pv::Err(ipc_error("missing field in schema"));
  if (depth > kMaxDepth) return pv::Err(ipc_error("schema nesting is too deep"));
  FieldInfo info;
  Fields kids;
  // Children are read first, because the nested types below are built from their fields.
  if (f->children())
    for (const auto* c : *f->children()) {
      info.children.push_back(PV_TRY(read_field(c, depth + 1)));
      kids.push_back(info.children.back().field);
    }
  // Has to be called before kids[0] is used: the number of children comes from the input.
  auto need_kids = [&](size_t n) -> Status {
    if (kids.size() != n)
      return pv::Err(ipc_error(
          fmt::format("field {} needs {} children, has {}", f->name() ? f->name()->str() : "", n, kids.size())));
    return {};
  };
  DataType t;
  switch (f->type_type()) {
    case fbs::Type_Null:
      t = DataType::null();
      break;
    case fbs::Type_Bool:
      t = DataType::boolean();
      break;
    case fbs::Type_Int:
      t = PV_TRY(int_type(f->type_as_Int()));
      break;
    case fbs::Type_FloatingPoint: {
      auto* fp = f->type_as_FloatingPoint();
      if (!fp) return pv::Err(ipc_error("FloatingPoint type without parameters"));
      // Any precision other than half or single reads as double.
      t = fp->precision() == fbs::Precision_HALF     ? DataType::float16()
          : fp->precision() == fbs::Precision_SINGLE ? DataType::float32()
                                                     : DataType::float64();
      break;
    }
    case fbs::Type_Utf8:
      t = DataType::utf8();
      break;
    case fbs::Type_LargeUtf8:
      t = DataType::large_utf8();
      break;
    case fbs::Type_Binary:
      t = DataType::binary();
      break;
    case fbs::Type_LargeBinary:
      t = DataType::large_binary();
      break;
    case fbs::Type_FixedSizeBinary: {
      auto* x = f->type_as_FixedSizeBinary();
      if (!x || x->byteWidth() < 0) return pv::Err(ipc_error("invalid FixedSizeBinary width"));
      t = DataType::fixed_size_binary(x->byteWidth());
      break;
    }
    case fbs::Type_Decimal: {
      auto* x = f->type_as_Decimal();
      // The ranges are checked before the narrowing casts below; a scale of 200 would otherwise
      // turn into -56.
      if (!x || x->precision() < 1 || x->precision() > 76 || x->scale() < -128 || x->scale() > 127)
        return pv::Err(ipc_error("invalid Decimal parameters"));
      if (x->bitWidth() == 128) {
        t = DataType::decimal128(uint8_t(x->precision()), int8_t(x->scale()));
      } else if (x->bitWidth() == 256) {
        t = DataType::decimal256(uint8_t(x->precision()), int8_t(x->scale()));
      } else {
        return pv::Err(ipc_error(fmt::format("Unsupported decimal bit width {}", x->bitWidth())));
      }
      break;
    }
    case fbs::Type_Date: {
      auto* x = f->type_as_Date();
      // A date without parameters reads as milliseconds, like any unit other than days.
      t = x && x->unit() == fbs::DateUnit_DAY ? DataType::date32() : DataType::date64();
      break;
    }
    case fbs::Type_Time: {
      auto* x = f->type_as_Time();
      if (!x) return pv::Err(ipc_error("Time type without parameters"));
      TimeUnit u = from_fb(x->unit());
      // The width and the unit have to fit together: 32 bits go with seconds or milliseconds, 64
      // bits with microseconds or nanoseconds. A 32-bit time in nanoseconds is refused.
      if (x->bitWidth() == 32 && (u == TimeUnit::Second || u == TimeUnit::Millisecond)) {
        t = DataType::time32(u);
      } else if (x->bitWidth() == 64 && (u == TimeUnit::Microsecond || u == TimeUnit::Nanosecond)) {
        t = DataType::time64(u);
      } else {
        return pv::Err(ipc_error("invalid Time type"));
      }
      break;
    }
    case fbs::Type_Timestamp: {
      auto* x = f->type_as_Timestamp();
      if (!x) return pv::Err(ipc_error("Timestamp type without parameters"));
      std::optional<std::string> tz;
      if (x->timezone()) tz = x->timezone()->str();
      t = DataType::timestamp(from_fb(x->unit()), tz);
      break;
    }
    case fbs::Type_Duration: {
      auto* x = f->type_as_Duration();
      // Unlike Time and Timestamp, a missing parameter table is no error here; the unit falls back
      // to milliseconds, and for intervals below to year-month.
      t = DataType::duration(x ? from_fb(x->unit()) : TimeUnit::Millisecond);
      break;
    }
    case fbs::Type_Interval: {
      auto* x = f->type_as_Interval();
      auto u = x ? x->unit() : fbs::IntervalUnit_YEAR_MONTH;
      t = DataType::interval(u == fbs::IntervalUnit_YEAR_MONTH ? IntervalUnit::YearMonth
                             : u == fbs::IntervalUnit_DAY_TIME ? IntervalUnit::DayTime
                                                               : IntervalUnit::MonthDayNano);
      break;
    }
    case fbs::Type_List:
      PV_TRY(need_kids(1));
      t = DataType::list(kids[0]);
      break;
    case fbs::Type_LargeList:
      PV_TRY(need_kids(1));
      t = DataType::large_list(kids[0]);
      break;
    case fbs::Type_FixedSizeList: {
      PV_TRY(need_kids(1));
      auto* x = f->type_as_FixedSizeList();
      if (!x || x->listSize() < 0) return pv::Err(ipc_error("invalid FixedSizeList size"));
      t = DataType::fixed_size_list(kids[0], x->listSize());
      break;
    }
    case fbs::Type_Struct_:
      // A struct takes any number of children, none included.
      t = DataType::struct_(kids);
      break;
    default:
      return pv::Err(
          Error::not_yet_implemented(fmt::format("IPC type {} is not supported", fbs::EnumNameType(f->type_type()))));
  }
  bool ordered = false;
  // Up to here `t` is the type of the values. The encoding wraps it in a dictionary type, with
  // int32 keys if no index type is given.
  if (const auto* d = f->dictionary()) {
    DataType key = d->indexType() ? PV_TRY(int_type(d->indexType())) : DataType::int32();
    t = DataType::dictionary(key, t);
    info.dict_id = d->id();
    ordered = d->isOrdered();
  }
  Field field(f->name() ? f->name()->str() : "", t, f->nullable(), read_metadata(f->custom_metadata()));
  if (info.dict_id) field = field.with_dict(*info.dict_id, ordered);
  info.field = std::make_shared<const Field>(std::move(field));
  return info;
}

// `fields` runs parallel to the schema's fields and adds the children and dictionary ids that the
// batch walk needs.
struct SchemaInfo {
  SchemaRef schema;
  std::vector<FieldInfo> fields;
};

Result<SchemaInfo> read_schema(const fbs::Schema* s) {
  if (!s) return pv::Err(ipc_error("missing schema"));
  // Buffers are used as they lie, without swapping bytes, so other byte orders have to be refused.
  if (s->endianness() != fbs::Endianness_Little) return pv::Err(ipc_error("big-endian data is not supported"));
  SchemaInfo info;
  Fields fields;
  if (s->fields())
    for (const auto* f : *s->fields()) {
      info.fields.push_back(PV_TRY(read_field(f, 0)));
      fields.push_back(info.fields.back().field);
    }
  info.schema = Schema::make(std::move(fields), read_metadata(s->custom_metadata()));
  return info;
}

// Walks the nodes and buffers of one record batch.
struct BatchReader {
  const fbs::RecordBatch* rb;
  pv::Bytes body;
  // Belongs to the Decoder, which must outlive this reader.
  const std::map<int64_t, ArrayData>* dicts;
  // Cursors into the message's nodes and buffers. All columns of a batch are read through one
  // reader, so each column starts where the one before it stopped.
  size_t node = 0, buffer = 0;
  bool compressed = false;

  // Takes the next buffer of the batch, decompressed where needed and aligned to eight bytes.
  // Calls have to follow the order in which write_array adds buffers.
  Result<Buffer> next_buffer() {
    if (!rb->buffers() || buffer >= rb->buffers()->size())
      return pv::Err(ipc_error("record batch has too few buffers"));
    const fbs::Buffer buf = load_struct(rb->buffers()->Get(flatbuffers::uoffset_t(buffer++)));
    const fbs::Buffer* b = &buf;
    // With negative values ruled out first, the sum of two 63-bit numbers cannot overflow in
    // uint64_t.
    if (b->offset() < 0 || b->length() < 0 || uint64_t(b->offset()) + uint64_t(b->length()) > body.size())
      return pv::Err(ipc_error("buffer lies outside the message body"));
    pv::Bytes raw = body.slice(size_t(b->offset()), size_t(b->length()));
    // An empty buffer has no length prefix, even in a compressed body.
    if (!compressed || raw.empty()) return buffer_from_bytes_aligned(raw, 8);
    if (raw.size() < 8) return pv::Err(ipc_error("compressed buffer is shorter than its length prefix"));
    int64_t n;
    std::memcpy(&n, raw.data(), 8);
    pv::Bytes frame = raw.slice_from(8);
    // A length of -1 marks a buffer that was stored uncompressed behind its prefix.
    if (n == -1) return buffer_from_bytes_aligned(frame, 8);
    // The declared length decides how much is allocated, so it is limited to 16 GiB beforehand.
    if (n < 0 || n > kMaxBufferSize) return pv::Err(ipc_error(fmt::format("invalid uncompressed length {}", n)));
    unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return pv::Err(ipc_error("invalid zstd frame"));
    // Some writers declare a length a little short of the frame they wrote
    // (padding counted apart): the frame's own size, when larger by less than
    // one alignment step, is the buffer.
    size_t capacity = size_t(n);
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
      // For a declared length of 100, frame sizes from 100 to 164 pass. The larger size then
      // becomes the capacity, because the decompressor fails if the output does not fit.
      if (declared < (unsigned long long)n || declared > (unsigned long long)n + kAlign)
        return pv::Err(ipc_error("zstd frame size does not match the declared length"));
      capacity = size_t(declared);
    }
    MutableBuffer out{capacity};
    out.resize(capacity);
    size_t got = ZSTD_decompress(out.data(), capacity, frame.data(), frame.size());
    if (ZSTD_isError(got))
      return pv::Err(ipc_error(std::string("zstd decompression failed: ") + ZSTD_getErrorName(got)));
    // Matters above all for frames that do not state their size, which the comparison above could
    // not cover.
    if (got < size_t(n)) return pv::Err(ipc_error("zstd frame is shorter than the declared length"));
    out.truncate(got);
    return out.into_buffer();
  }

  // Rebuilds one array and its children, the counterpart of write_array. Dictionary values are not
  // in the batch but come from `dicts`.
  Result<ArrayData> read(const FieldInfo& fi, int depth) {
    if (depth > kMaxDepth) return pv::Err(ipc_error("array nesting is too deep"));
    if (!rb->nodes() || node >= rb->nodes()->size()) return pv::Err(ipc_error("record batch has too few field nodes"));
    const fbs::FieldNode node_value = load_struct(rb->nodes()->Get(flatbuffers::uoffset_t(node++)));
    const fbs::FieldNode* fn = &node_value;
    int64_t len = fn->length();
    int64_t nulls_declared = fn->null_count();
    if (len < 0 || nulls_declared < 0 || nulls_declared > len) return pv::Err(ipc_error("invalid field node"));
    const DataType& t = fi.field->type();
    // Returns before a buffer is taken, as a Null array has none.
    if (t.id() == TypeId::Null) return ArrayData::new_null(t, len);
    // The validity buffer is taken even if no nulls are declared; otherwise the cursor would be
    // one behind for the rest of the batch. Its content is then ignored.
    Buffer validity = PV_TRY(next_buffer());
    std::optional<NullBuffer> nulls;
    if (nulls_declared > 0) {
      if (validity.size() < bit_bytes(size_t(len))) return pv::Err(ipc_error("validity buffer is too short"));
      nulls = NullBuffer(BooleanBuffer(validity, 0, size_t(len)));
    }
    std::vector<Buffer> bufs;
    std::vector<ArrayData> kids;
    // The layout of the buffers follows this type. For a dictionary column it is the key type, so
    // the switch takes the single buffer of keys.
    const DataType* phys = &t;
    if (t.id() == TypeId::Dictionary) phys = &t.dictionary_key();
    switch (phys->id()) {
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary:
        bufs.push_back(PV_TRY(next_buffer()));
        bufs.push_back(PV_TRY(next_buffer()));
        break;
      case TypeId::List:
      case TypeId::LargeList:
        bufs.push_back(PV_TRY(next_buffer()));
        // read_field accepts a list only with exactly one child, so at(0) finds it.
        kids.push_back(PV_TRY(read(fi.children.at(0), depth + 1)));
        break;
      case TypeId::FixedSizeList:
        kids.push_back(PV_TRY(read(fi.children.at(0), depth + 1)));
        break;
      case TypeId::Struct:
        for (const auto& c : fi.children) kids.push_back(PV_TRY(read(c, depth + 1)));
        break;
      default:
        bufs.push_back(PV_TRY(next_buffer()));
        break;
    }
    if (t.id() == TypeId::Dictionary) {
      // The dictionary message must have been decoded before this batch. `dict_id` is set whenever
      // the type is a dictionary, since read_field assigns both together.
      auto it = dicts->find(*fi.dict_id);
      if (it == dicts->end()) return pv::Err(ipc_error(fmt::format("no dictionary with id {}", *fi.dict_id)));
      kids.push_back(it->second);
    }
    // Untrusted input: full validation.
    return ArrayData::try_new(t, len, std::move(nulls), std::move(bufs), std::move(kids));
  }
};

struct Message {
  // Points into `meta`, so it is valid only as long as `meta` lives.
  const fbs::Message* msg = nullptr;
  pv::Bytes meta;  // keeps the flatbuffer alive
  pv::Bytes body;
};

// Reads the message at `pos`; nothing at end of stream.
Result<std::optional<Message>> read_message(const pv::Bytes& data, size_t& pos) {
  // Fewer than four bytes left count as the end, so a stream may stop without the end marker.
  if (pos + 4 > data.size()) return std::optional<Message>();
  uint32_t first;
  std::memcpy(&first, data.data() + pos, 4);
  pos += 4;
  int32_t len;
  if (first == kContinuation) {
    if (pos + 4 > data.size()) return pv::Err(ipc_error("truncated message length"));
    std::memcpy(&len, data.data() + pos, 4);
    pos += 4;
  } else {
    len = int32_t(first);  // older framing without the continuation marker
  }
  // Length 0 is the end marker that WriterCore::finish writes.
  if (len == 0) return std::optional<Message>();
  if (len < 0 || pos + size_t(len) > data.size()) return pv::Err(ipc_error("message metadata runs past the end"));
  Message m;
  // FlatBuffers reads its tables in place, and the message may lie at any address within the
  // input.
  m.meta = buffer_from_bytes_aligned(data.slice(pos, size_t(len)), 8).bytes();
  pos += size_t(len);
  // Verification comes before any field is read, as the accessors follow offsets from the input
  // without checking them. Depth and number of tables are limited as well.
  flatbuffers::Verifier v(m.meta.data(), m.meta.size(), kMaxDepth, 1000000);
  if (!fbs::VerifyMessageBuffer(v)) return pv::Err(ipc_error("invalid message metadata"));
  m.msg = fbs::GetMessage(m.meta.data());
  int64_t body_len = m.msg->bodyLength();
  if (body_len < 0 || pos + size_t(body_len) > data.size()) return pv::Err(ipc_error("message body runs past the end"));
  // The metadata length includes its padding, so `pos` is already at the body.
  m.body = data.slice(pos, size_t(body_len));
  pos += size_t(body_len);
  return std::optional<Message>(std::move(m));
}

// Assigns the dictionary fields (pre-order) to their ids.
void dictionary_fields(const std::vector<FieldInfo>& fields, std::map<int64_t, const FieldInfo*>& out) {
  for (const auto& f : fields) {
    // Stores a pointer into the FieldInfo tree, which must not be moved or changed afterwards. Of
    // fields that share an id the last one visited is kept.
    if (f.dict_id) out[*f.dict_id] = &f;
    dictionary_fields(f.children, out);
  }
}

struct Decoder {
  SchemaInfo schema;
  std::map<int64_t, const FieldInfo*> dict_fields;
  // Values by id. A later dictionary message replaces the entry, and batches decoded after it use
  // the new values.
  std::map<int64_t, ArrayData> dicts;
  bool check_non_nullable = true;

  Status add_dictionary(const Message& m) {
    const auto* db = m.msg->header_as_DictionaryBatch();
    // The accessor gives null if the message holds something else, so this also rejects a wrong
    // kind of message at a dictionary block.
    if (!db || !db->data()) return pv::Err(ipc_error("invalid dictionary batch"));
    auto it = dict_fields.find(db->id());
    if (it == dict_fields.end())
      return pv::Err(ipc_error(fmt::format("dictionary id {} is not in the schema", db->id())));
    if (db->isDelta()) return pv::Err(Error::not_yet_implemented("delta dictionary batches"));
    // The dictionary is read as a column of the value type.
    const Field& f = *it->second->field;
    // The field is made nullable, since the values may hold nulls whatever the column allows, and
    // has no dictionary id, so read treats it as a plain column.
    FieldInfo values{Field::make(f.name(), f.type().dictionary_value(), true), it->second->children, std::nullopt};
    BatchReader r{db->data(), m.body, &dicts};
    PV_TRY(check_compression(db->data(), r));
    dicts[db->id()] = PV_TRY(r.read(values, 0));
    return {};
  }

  // Has to run before the first buffer is read, because next_buffer goes by the flag set here.
  static Status check_compression(const fbs::RecordBatch* rb, BatchReader& r) {
    if (const auto* c = rb->compression()) {
      if (c->codec() != fbs::CompressionType_ZSTD)
        return pv::Err(Error::not_yet_implemented("LZ4 compressed IPC bodies are not supported"));
      r.compressed = true;
    }
    return {};
  }

  Result<RecordBatch> batch(const Message& m) {
    const auto* rb = m.msg->header_as_RecordBatch();
    if (!rb) return pv::Err(ipc_error("invalid record batch message"));
    BatchReader r{rb, m.body, &dicts};
    PV_TRY(check_compression(rb, r));
    std::vector<ArrayRef> cols;
    for (const auto& f : schema.fields) cols.push_back(make_array(PV_TRY(r.read(f, 0))));
    RecordBatchOptions o;
    // Passed on explicitly because a batch without columns has nothing else to tell its number of
    // rows.
    o.row_count = rb->length();
    if (check_non_nullable) return RecordBatch::try_new(schema.schema, std::move(cols), o);
    // Every other check still runs, against the fields made nullable.
    Fields lenient;
    // Only the null check is to be dropped, so validation runs on a copy of the schema with
    // nullable top-level fields.
    for (const auto& f : schema.schema->fields()) lenient.push_back(std::make_shared<const Field>(f->with_nullable(true)));
    auto checked =
        PV_TRY(RecordBatch::try_new(std::make_shared<const Schema>(schema.schema->with_fields(std::move(lenient))),
                                    std::vector<ArrayRef>(cols), o));
    // The result carries the original schema, not the lenient one, and the row count that passed
    // the checks.
    return RecordBatch::new_unchecked(schema.schema, std::move(cols), checked.num_rows());
  }
};

Status check_version(const fbs::Message* m) {
  if (m->version() < fbs::MetadataVersion_V4)
    return pv::Err(ipc_error(fmt::format("unsupported metadata version {}", int(m->version()))));
  return {};
}

}  // namespace

Result<FileReader> FileReader::open(pv::Bytes file, bool* opened, bool check_non_nullable) {
  // Becomes true once the schema and all dictionaries are read. A caller can thus tell a file that
  // would not open from one in which a batch failed.
  if (opened) *opened = false;
  // The minimum of 18 bytes is the magic with its two bytes of padding, the footer length and the
  // closing magic. It also keeps the subtractions below from wrapping around.
  if (file.size() < 6 + 2 + 4 + 6 || std::memcmp(file.data(), kMagic, 6) != 0 ||
      std::memcmp(file.data() + file.size() - 6, kMagic, 6) != 0)
    return pv::Err(ipc_error("not an IPC file: magic bytes missing"));
  int32_t flen;
  std::memcpy(&flen, file.data() + file.size() - 10, 4);
  // The footer ends ten bytes before the end of the file, and this limit keeps its start at byte 8
  // or later, behind the opening magic.
  if (flen <= 0 || size_t(flen) > file.size() - 18) return pv::Err(ipc_error("invalid footer length"));
  // FlatBuffers tables are read in place: their bytes must be 8-byte aligned.
  pv::Bytes footer_bytes =
      buffer_from_bytes_aligned(file.slice(file.size() - 10 - size_t(flen), size_t(flen)), 8).bytes();
  flatbuffers::Verifier v(footer_bytes.data(), footer_bytes.size(), kMaxDepth, 1000000);
  if (!v.VerifyBuffer<fbs::Footer>(nullptr)) return pv::Err(ipc_error("invalid file footer"));
  // Points into `footer_bytes`, which has to stay alive until the last block is read.
  const auto* footer = flatbuffers::GetRoot<fbs::Footer>(footer_bytes.data());
  Decoder dec;
  dec.check_non_nullable = check_non_nullable;
  dec.schema = PV_TRY(read_schema(footer->schema()));
  dictionary_fields(dec.schema.fields, dec.dict_fields);
  // Only the offset of a block is used; the lengths of metadata and body come from the message
  // itself, where read_message checks them against the file.
  auto read_block = [&](const fbs::Block* raw) -> Result<Message> {
    const fbs::Block blk = load_struct(raw);
    const fbs::Block* b = &blk;
    if (b->offset() < 0 || uint64_t(b->offset()) >= file.size()) return pv::Err(ipc_error("block outside the file"));
    size_t pos = size_t(b->offset());
    auto m = PV_TRY(read_message(file, pos));
    if (!m) return pv::Err(ipc_error("empty message at a block"));
    PV_TRY(check_version(m->msg));
    return std::move(*m);
  };
  // All dictionaries are loaded before the first batch, whatever their order in the file.
  if (footer->dictionaries())
    for (const auto* b : *footer->dictionaries()) {
      auto m = PV_TRY(read_block(b));
      PV_TRY(dec.add_dictionary(m));
    }
  FileReader out;
  out.schema_ = dec.schema.schema;
  if (opened) *opened = true;
  if (footer->recordBatches())
    for (const auto* b : *footer->recordBatches()) {
      auto m = PV_TRY(read_block(b));
      if (m.msg->header_type() != fbs::MessageHeader_RecordBatch)
        return pv::Err(ipc_error("block does not hold a record batch"));
      out.batches_.push_back(PV_TRY(dec.batch(m)));
    }
  return out;
}

Result<StreamReader> StreamReader::open(pv::Bytes stream) {
  size_t pos = 0;
  auto first = PV_TRY(read_message(stream, pos));
  // The schema must come first: without it neither dictionaries nor batches can be decoded.
  if (!first || first->msg->header_type() != fbs::MessageHeader_Schema)
    return pv::Err(ipc_error("stream does not start with a schema"));
  PV_TRY(check_version(first->msg));
  Decoder dec;
  dec.schema = PV_TRY(read_schema(first->msg->header_as_Schema()));
  dictionary_fields(dec.schema.fields, dec.dict_fields);
  StreamReader out;
  out.schema_ = dec.schema.schema;
  // Runs until the end marker or the end of the data. Messages are handled strictly in order, so a
  // batch sees the dictionaries that came before it.
  while (true) {
    auto m = PV_TRY(read_message(stream, pos));
    if (!m) break;
    PV_TRY(check_version(m->msg));
    switch (m->msg->header_type()) {
      case fbs::MessageHeader_DictionaryBatch:
        PV_TRY(dec.add_dictionary(*m));
        break;
      case fbs::MessageHeader_RecordBatch:
        out.batches_.push_back(PV_TRY(dec.batch(*m)));
        break;
      default:
        return pv::Err(ipc_error("unexpected message in stream"));
    }
  }
  return out;
}

Result<pv::Bytes> write_file(SchemaRef schema, const std::vector<RecordBatch>& batches, WriteOptions options) {
  auto w = PV_TRY(FileWriter::try_new(std::move(schema), options));
  // The first failure returns its error and drops what was written so far.
  for (const auto& b : batches) PV_TRY(w.write(b));
  return w.finish();
}

Result<std::vector<RecordBatch>> read_file(pv::Bytes file, SchemaRef* schema) {
  auto r = PV_TRY(FileReader::open(std::move(file)));
  // Set only if the whole file could be read; on an error the caller's schema stays as it was.
  if (schema) *schema = r.schema();
  return r.batches();
}

}  // namespace pv::columnar::ipc
