// Trains a small B-tree or bitmap index in a memory store, damages its
// files with the bytes of the input, then loads and queries it. Loading or
// searching may fail; it must never read out of range or abort.
//
// Input: byte 0 chooses the kind (even: B-tree, odd: bitmap) and the value
// type (bit 1: strings), byte 1 the row count, then (u16 position, xor)
// triples applied to the index files; for the B-tree the position's high bit
// picks the page file, otherwise the lookup file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/bitmap.h"
#include "vexil_index/scalar/btree.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace os = pv::objectstore;
using namespace vexil_index::scalar;

using Store = std::shared_ptr<const IpcIndexStore>;

// Both index directories are opened over the one in-memory base, so what is written through a
// store can be read, damaged and rewritten by path through that base.
Store store_at(const vexil_io::ObjectStore& base, const char* dir) {
  return ipc_index_store_new(base, os::Path::parse(dir).value());
}

// Needs at least two bytes, which the entry point checks. The input is taken by value so that the
// coroutine owns it across its suspensions. A refusal at any stage ends the run quietly.
pv::runtime::Task<void> run(std::vector<uint8_t> input) {
  vexil_io::ObjectStore base;
  base.inner = os::InMemory::make();
  base.scheme = "memory";
  const bool bitmap_kind = input[0] & 1;
  const bool strings = input[0] & 2;
  // Between 1 and 2296 rows (255 * 9 + 1), so training never sees an empty column.
  const size_t rows = 1 + size_t(input[1]) * 9;
  std::vector<std::optional<int32_t>> ints;
  std::vector<std::optional<std::string>> texts;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rows; ++i) {
    // 7919 leaves 1 when divided by 37, so row i gets (i + input[1]) % 37: the values climb from 0
    // to 36 and start over, and each comes to hold many rows.
    const int v = int((i * 7919 + input[1]) % 37);
    // Rows 0, 11, 22 and so on are null; as row 0 is one of them, there is a null row whatever the
    // size.
    const bool null = i % 11 == 0;
    ints.push_back(null ? std::nullopt : std::optional<int32_t>(v));
    texts.push_back(null ? std::nullopt : std::optional<std::string>("v" + std::to_string(v)));
    // The fragment goes in the high 32 bits and the offset in the low ones: row 5 is offset 5 of
    // fragment 2, 0x200000005.
    ids.push_back((uint64_t(i % 3) << 32) | i);
  }
  col::ArrayRef values =
      strings ? col::ArrayRef(col::StringArray::from(texts)) : col::ArrayRef(col::Int32Array::from(ints));
  auto schema = col::Schema::make(
      {col::Field::make("value", values->type()), col::Field::make("_rowid", col::DataType::uint64())});
  auto batch = col::RecordBatch::try_new(schema, {values, col::UInt64Array::from_values(ids)}).value();
  auto clean = store_at(base, "clean");
  auto feed = batches_training_feed(schema, {batch});
  if (bitmap_kind) {
    auto st = co_await bitmap::build_bitmap_index(std::move(feed), clean);
    if (!st) co_return;
  } else {
    auto st =
        co_await btree::train_btree_index(std::move(feed), flat::flat_index_metadata_new(values->type()), clean, 64);
    if (!st) co_return;
  }
  const std::vector<std::string> files = bitmap_kind ? std::vector<std::string>{"bitmap_page_lookup.vexil"}
                                                     : std::vector<std::string>{"page_lookup.vexil", "page_data.vexil"};
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& f : files) {
    // Raw bytes are read here, not batches, so the damage can land in a file's framing as well as
    // in its data.
    auto b = co_await vexil_io::object_store::object_store_read_all(base, os::Path::parse("clean/" + f).value());
    if (!b) co_return;
    bytes.push_back(b.value().to_vector());
  }
  // Bytes 03 80 ff give position 0x8003: the second file, byte 3, all bits flipped. One or two
  // bytes left at the end are ignored.
  for (size_t p = 2; p + 3 <= input.size(); p += 3) {
    const unsigned pos = unsigned(input[p]) | (unsigned(input[p + 1]) << 8);
    auto& target = bytes[(pos & 0x8000) && bytes.size() > 1 ? 1 : 0];
    if (target.empty()) continue;
    // The offset wraps at the file's length: 2500 in a file of 1000 bytes hits byte 500. A zero
    // xor changes nothing, so an intact index gets queried as well.
    target[(pos & 0x7fff) % target.size()] ^= input[p + 2];
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto put = co_await vexil_io::object_store::object_store_put(base, os::Path::parse("mut/" + files[i]).value(),
                                                                 pv::Bytes::from_vector(bytes[i]));
    if (!put) co_return;
  }
  auto mutated = store_at(base, "mut");
  ScalarIndexRef index;
  if (bitmap_kind) {
    auto r = co_await bitmap::load_bitmap_index(mutated);
    if (!r) co_return;
    index = r.value();
  } else {
    auto r = co_await btree::load_btree_index(mutated);
    if (!r) co_return;
    index = r.value();
  }
  auto v = [&](int k) { return strings ? ScalarValue::utf8("v" + std::to_string(k)) : ScalarValue::int32(k); };
  // The range from 3 to 20 is an ordinary one for integers, but in text order "v3" comes after
  // "v20", so the string index gets reversed bounds.
  std::vector<ScalarQueryRef> queries{SargableQuery::equals_value(v(5)), SargableQuery::is_null(),
                                      SargableQuery::is_in({v(1), v(30), ScalarValue::null(values->type())}),
                                      SargableQuery::range(Included{v(3)}, Excluded{v(20)}),
                                      SargableQuery::range(Excluded{v(30)}, Unbounded{})};
  for (const auto& q : queries) {
    // Rows and errors are equally welcome, so the result is dropped and the next query still runs.
    auto r = co_await index->search(q);
    (void)r;
  }
  auto stats = index->statistics();
  (void)stats;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pv::runtime::block_on(run(std::vector<uint8_t>(data, data + size)));
  return 0;
}
