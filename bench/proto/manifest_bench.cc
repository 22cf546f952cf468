// Encoding and decoding a manifest of 10,000 fragments with our generated
// codec and with the reference C++ code generated from the same .proto files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/table.pb.h"
#include "proto/table.pv.h"

namespace {

constexpr int kFragments = 10000;

// Fills a manifest with fixed values, so each call gives the same content: twelve fields, then
// kFragments fragments with one data file each, a tenth of them with a deletion file as well.
pb::vexil::table::Manifest ours() {
  namespace tb = pb::vexil::table;
  tb::Manifest m;
  for (int i = 0; i < 12; ++i) {
    // Fields 0 to 7 are top-level, with -1 as parent; 8 to 11 are children of field 7. Even ids
    // are int64, odd ones string.
    m.fields.push_back({.name = "column_" + std::to_string(i),
                        .id = i,
                        .parent_id = i < 8 ? -1 : 7,
                        .logical_type = i % 2 ? "string" : "int64",
                        .nullable = true,
                        .storage_class = "default"});
  }
  // Maps hold a single entry here, as does `config` below: protobuf promises no order for map
  // entries, and with two the byte comparison in check_same_bytes could fail on order alone.
  m.fields[0].metadata["ARROW:extension:name"] = "vexil.json";
  for (int i = 0; i < kFragments; ++i) {
    tb::DataFragment f{.id = static_cast<uint64_t>(i), .physical_rows = 1024u + static_cast<uint64_t>(i % 7)};
    // Counting from 100000 keeps the number at six digits up to the last fragment, 109999, so all
    // paths have the same length.
    tb::DataFile df{.path = "data/0b1e2c5a-" + std::to_string(100000 + i) + "-4d1f-9a7e-1c2b3d4e5f60.vexil",
                    .file_major_version = 2,
                    .file_minor_version = 1};
    // Twelve again, to match the fields pushed above; field c is stored in column c.
    for (int c = 0; c < 12; ++c) {
      df.fields.push_back(c);
      df.column_indices.push_back(c);
    }
    f.files.push_back(std::move(df));
    // Fragments 0, 10, 20 and so on, 1,000 in all, carry a deletion file, so both codecs meet the
    // optional message both set and unset.
    if (i % 10 == 0) {
      f.deletion_file = tb::DeletionFile{.file_type = tb::DeletionFile::DeletionFileType::BITMAP,
                                         .read_version = 3,
                                         .id = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(i),
                                         .num_deleted_rows = 17};
    }
    // The length is given because the bytes include a zero, at which a string built from the bare
    // literal would end.
    f.set_inline_sequence(std::string("\x0a\x06\x0a\x04\x08\x00\x10\x80\x08", 9));
    m.fragments.push_back(std::move(f));
  }
  m.version = 42;
  m.index_section = 123456;
  m.timestamp = tb::Timestamp{.seconds = 1760000000, .nanos = 123456789};
  m.reader_feature_flags = 3;
  m.writer_feature_flags = 3;
  m.max_fragment_id = kFragments - 1;
  m.transaction_file = "41-0b1e2c5a-4d1f-9a7e-1c2b3d4e5f60.txn";
  m.writer_version = tb::WriterVersion{.library = "vexil", .version = "0.21.0"};
  m.next_row_id = 10240000;
  m.data_format = tb::DataStorageFormat{.file_format = "vexil", .version = "2.1"};
  m.config["vexil.auto_cleanup.interval"] = "20";
  return m;
}

// Encoded once and kept: the input of both decoders, and the size by which all four benchmarks
// compute their rate.
const std::vector<uint8_t>& encoded() {
  static const std::vector<uint8_t> bytes = ours().encode();
  return bytes;
}

// Gets its content by parsing our encoder's bytes, so there is no second list of assignments to
// keep in step with ours(). A field added there reaches the reference side through the encoding.
vexil::table::Manifest reference() {
  vexil::table::Manifest m;
  const auto& b = encoded();
  if (!m.ParseFromArray(b.data(), static_cast<int>(b.size()))) std::abort();
  return m;
}

// Each benchmark calls this before its loop, so it runs even if a filter selects just one; the
// flag lets the comparison happen once per process. A mismatch aborts, since times for encoders
// that write different bytes could not be compared.
void check_same_bytes() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string ref = reference().SerializeAsString();
  if (ref != std::string(encoded().begin(), encoded().end())) {
    std::fprintf(stderr, "the two encoders disagree on the benchmark manifest\n");
    std::abort();
  }
}

void BM_ManifestEncode_Ours(benchmark::State& state) {
  check_same_bytes();
  auto m = ours();
  for (auto _ : state) {
    auto bytes = m.encode();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded().size()));
}

void BM_ManifestEncode_Reference(benchmark::State& state) {
  check_same_bytes();
  auto m = reference();
  for (auto _ : state) {
    // A new string on each iteration, so its allocation is timed, as is that of the buffer our
    // encode() returns.
    std::string bytes;
    m.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded().size()));
}

void BM_ManifestDecode_Ours(benchmark::State& state) {
  check_same_bytes();
  const auto& b = encoded();
  for (auto _ : state) {
    // The message is made and destroyed within the iteration, here and in the reference benchmark,
    // so freeing the 10,000 fragments is part of both times.
    auto m = pb::vexil::table::Manifest::decode(b);
    if (!m.has_value()) std::abort();
    benchmark::DoNotOptimize(m.value().fragments.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_ManifestDecode_Reference(benchmark::State& state) {
  check_same_bytes();
  const auto& b = encoded();
  for (auto _ : state) {
    vexil::table::Manifest m;
    // The parse is checked on each iteration: a decoder that gave up early would otherwise look
    // fast.
    if (!m.ParseFromArray(b.data(), static_cast<int>(b.size()))) std::abort();
    benchmark::DoNotOptimize(m.fragments_size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

BENCHMARK(BM_ManifestEncode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManifestEncode_Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManifestDecode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManifestDecode_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
