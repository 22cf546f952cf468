// Writes IPC files for another implementation to read, and checks the files
// that implementation wrote back. Used by the interoperability test.
//
//   ipc_interop_tool write DIR   writes cpp_plain.arrow, cpp_zstd.arrow,
//                                cpp_stream.arrows and cpp_rowids.arrow
//   ipc_interop_tool check DIR   reads js_plain.arrow, js_zstd.arrow and
//                                js_stream.arrows and compares them with the
//                                data written
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "pv/columnar/columnar.h"

using namespace pv::columnar;

namespace {

// Returns the value, or prints the error and ends the process with status 1. Callers can therefore
// use the result at once, but anything after a failing call is skipped, and files written before
// it stay in place.
template <class T>
T must(Result<T> r) {
  if (!r.has_value()) {
    std::cerr << r.error().display() << "\n";
    std::exit(1);
  }
  return std::move(r).value();
}

// write_all() cuts the data into slices of 5 and 3 rows, which add up to this count; change them
// together. check_all() expects the same number back.
constexpr int kRows = 8;

// The rows of the shared data set; the other side computes the same values.
RecordBatch full_batch() {
  Int32Builder i32;
  Int64Builder i64;
  Float64Builder f64;
  BooleanBuilder b;
  StringBuilder s;
  BinaryBuilder bin;
  Date32Builder d32;
  // The type is passed in explicitly so that the column carries the UTC zone.
  PrimitiveBuilder<TimestampMillisecondType> ts(16, DataType::timestamp(TimeUnit::Millisecond, "UTC"));
  Decimal128Builder dec;
  (void)dec.with_precision_and_scale(10, 2);
  // Starts with 0 and gains one entry per row, so 8 rows end with 9 offsets: 0, 0, 1, 3, 3, 3, 5,
  // 5, 6.
  std::vector<int32_t> list_offsets{0};
  std::vector<std::optional<int32_t>> list_items;
  BooleanBufferBuilder list_valid;
  std::vector<float> fsl_items;
  Int16Builder sa;
  StringBuilder sb;
  std::vector<std::optional<int32_t>> dict_keys;
  for (int r = 0; r < kRows; ++r) {
    // Nulls fall on different rows in different columns: 0, 3 and 6 here, 1 and 5 for b, 2 and 7
    // for s. A null buffer applied to the wrong column would therefore show.
    if (r % 3 == 0) {
      i32.append_null();
    } else {
      i32.append_value(r * 10 - 5);
    }
    // From row 1 on, the values exceed 32 bits, so a reader that lost the upper half would be
    // noticed.
    i64.append_value(int64_t(r) * 1000000000000LL);
    f64.append_value(r + 0.5);
    if (r % 4 == 1) {
      b.append_null();
    } else {
      b.append_value(r % 2 == 0);
    }
    if (r % 5 == 2) {
      s.append_null();
    } else {
      // The string ends in a two-byte UTF-8 character, so its length in bytes differs from its
      // length in characters.
      s.append_value(fmt::format("s{}\xC3\xA9", r));
    }
    uint8_t two[2] = {uint8_t(r), uint8_t(r + 1)};
    bin.append_value(std::span<const uint8_t>(two, 2));
    d32.append_value(19000 + r);
    ts.append_value(1700000000000LL + r * 1000);
    // The unscaled value: at scale 2, row 3 is 307 and stands for 3.07.
    dec.append_value(i128(r) * 100 + 7);
    // Row 4 is null and adds no items, while rows 0, 3 and 6 are valid but empty. The offsets look
    // alike for both, so only the validity bit tells them apart.
    if (r == 4) {
      list_valid.append(false);
    } else {
      list_valid.append(true);
      for (int k = 0; k < r % 3; ++k) list_items.push_back(r + k);
    }
    // Runs for the null row too; skipping it would leave one offset too few and shift the rows
    // that follow.
    list_offsets.push_back(int32_t(list_items.size()));
    fsl_items.push_back(float(r));
    fsl_items.push_back(float(-r));
    sa.append_value(int16_t(r));
    sb.append_value(fmt::format("b{}", r));
    dict_keys.push_back(r == 6 ? std::nullopt : std::optional<int32_t>(r % 3));
  }
  auto lst =
      must(ListArray::try_new(Field::make("item", DataType::int32()), Buffer::from_vector(list_offsets),
                              Int32Array::from(list_items), NullBuffer::from_bits_if_nulls(list_valid.finish())));
  auto fsl = must(FixedSizeListArray::from_values(Float32Array::from_values(fsl_items), 2));
  auto st = must(StructArray::try_new({Field::make("a", DataType::int16()), Field::make("b", DataType::utf8())},
                                      {sa.finish(), must(sb.finish())}, std::nullopt));
  auto dict =
      must(DictionaryArray::try_new(*Int32Array::from(dict_keys), StringArray::from_values({"red", "green", "blue"})));
  // The order here must match names below, because the loop pairs them by index.
  std::vector<ArrayRef> cols{i32.finish(),
                             i64.finish(),
                             f64.finish(),
                             b.finish(),
                             must(s.finish()),
                             must(bin.finish()),
                             d32.finish(),
                             ts.finish(),
                             dec.finish(),
                             lst,
                             fsl,
                             st,
                             dict};
  Fields fields;
  const char* names[] = {"i32", "i64", "f64", "b", "s", "bin", "d32", "ts", "dec", "lst", "fsl", "st", "dict"};
  // Only i64, at index 1, is declared non-nullable, and it has no nulls. Only i32, at index 0, has
  // field metadata, which check_all() looks for on field 0.
  for (size_t i = 0; i < cols.size(); ++i)
    fields.push_back(Field::make(names[i], cols[i]->type(), i != 1, i == 0 ? Metadata{{"k", "v"}} : Metadata{}));
  return must(RecordBatch::try_new(Schema::make(fields, {{"origin", "parlevox"}}), cols));
}

void write_bytes(const std::string& path, const pv::Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A file that can't be opened gives empty bytes rather than an error here. The extra parentheses
// keep the line from being parsed as a function declaration.
pv::Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return pv::Bytes::from_string(std::move(s));
}

int write_all(const std::string& dir) {
  RecordBatch full = full_batch();
  // Two batches make the reader handle more than one, and the second starts at row 5, so its
  // values and null bits begin at an offset.
  std::vector<RecordBatch> batches{full.slice(0, 5), full.slice(5, 3)};
  write_bytes(dir + "/cpp_plain.arrow", must(ipc::write_file(full.schema(), batches)));
  write_bytes(dir + "/cpp_zstd.arrow", must(ipc::write_file(full.schema(), batches, {ipc::Compression::Zstd, 3})));
  auto sw = must(ipc::StreamWriter::try_new(full.schema()));
  for (const auto& b : batches)
    if (!sw.write(b).has_value()) return 1;
  // The stream's bytes are taken only after both batches have been written.
  write_bytes(dir + "/cpp_stream.arrows", must(sw.finish()));
  // A separate one-column file with repeated, unsorted ids; check_all() does not read a
  // counterpart of it.
  auto schema = Schema::make({Field::make("row_id", DataType::uint32(), false)});
  auto rows = must(RecordBatch::try_new(schema, {UInt32Array::from_values({3, 1, 4, 1, 5})}));
  write_bytes(dir + "/cpp_rowids.arrow", must(ipc::write_file(schema, {rows}, {ipc::Compression::Zstd, 1})));
  return 0;
}

// Mismatches are counted and reported so that one run covers all three files, whereas a file that
// can't be decoded ends the process through must().
int check_all(const std::string& dir) {
  RecordBatch full = full_batch();
  int failures = 0;
  for (const char* name : {"js_plain.arrow", "js_zstd.arrow", "js_stream.arrows"}) {
    pv::Bytes bytes = read_bytes(dir + "/" + name);
    std::vector<RecordBatch> batches;
    SchemaRef schema;
    // The suffix picks the reader: .arrows is a stream, .arrow a file. A stream carries its schema
    // in the reader, while read_file() fills it in through the pointer.
    if (std::string(name).ends_with(".arrows")) {
      auto r = must(ipc::StreamReader::open(bytes));
      batches = r.batches();
      schema = r.schema();
    } else {
      batches = must(ipc::read_file(bytes, &schema));
    }
    // Joining the batches first makes the comparison independent of how the other side split its
    // rows.
    RecordBatch all = must(concat_batches(schema, batches));
    if (all.num_rows() != kRows) {
      std::cerr << name << ": " << all.num_rows() << " rows\n";
      ++failures;
      // With a different row count each column would differ, so the column checks are skipped for
      // this file.
      continue;
    }
    for (size_t c = 0; c < full.num_columns(); ++c) {
      const Field& want = full.schema()->field(c);
      const Field& got = schema->field(c);
      // Values are compared only when name and type agree. Nullability isn't looked at, and
      // metadata has its own check after the loop.
      if (got.name() != want.name() || got.type() != want.type()) {
        std::cerr << name << ": field " << got.to_string() << " instead of " << want.to_string() << "\n";
        ++failures;
      } else if (!array_equal(*all.column(c), *full.column(c))) {
        std::cerr << name << ": column " << want.name() << " differs:\n"
                  << all.column(c)->to_string() << "\nexpected\n"
                  << full.column(c)->to_string() << "\n";
        ++failures;
      }
    }
    if (schema->field(0).metadata() != Metadata{{"k", "v"}} || schema->metadata().at("origin") != "parlevox") {
      std::cerr << name << ": metadata lost\n";
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

}  // namespace

// Exit status 0 means success, 1 a failed write or check, and 2 a wrong argument count or an
// unknown command.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ipc_interop_tool write|check DIR\n";
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "write") return write_all(argv[2]);
  if (cmd == "check") return check_all(argv[2]);
  return 2;
}
