// Builds a small full-text index in a memory store, damages its three files
// with the bytes of the input, then loads and searches it. Loading or
// searching may fail; it must never read out of range or abort.
//
// Input: byte 0 bit 0 keeps positions, byte 1 the row count, then
// (u16 position, xor) triples; the position's two high bits pick the file
// (tokens, posting lists, documents).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/objectstore/memory.h"
#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_io/object_store.h"

namespace {

namespace col = pv::columnar;
namespace os = pv::objectstore;
using namespace vexil_index::scalar;

const std::vector<std::string> kWords = {"chat", "chien", "été", "maison", "rouge", "le", "la", "jardin"};
const std::vector<std::string> kQueries = {"chat", "chien rouge le", "\"le chat\"", "\"été\"", "inconnu"};

// Each call wraps the same base store with a new metadata cache, so the index loaded from "mut"
// does not share the cache object passed when "clean" was built.
IndexFileStoreRef store_at(const vexil_io::ObjectStore& base, const char* dir) {
  return vexil_format::index_store_new(base, os::Path::parse(dir).value(), vexil_core::cache::metadata_cache_new(0));
}

// The input is taken by value so that the coroutine frame owns it across every co_await. The first
// two bytes are read unchecked, so the caller must pass at least two.
pv::runtime::Task<void> run(std::vector<uint8_t> input) {
  vexil_io::ObjectStore base;
  base.inner = os::InMemory::make();
  base.scheme = "memory";
  const bool with_position = input[0] & 1;
  // Gives 1 to 64 rows, never none: byte 63 gives 64 rows and byte 64 wraps to 1.
  const size_t rows = 1 + size_t(input[1]) % 64;
  std::vector<std::string> texts;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rows; ++i) {
    std::string t;
    // A row has 1 to 6 words, and the step of 3 over 8 words keeps them distinct. Row 1 takes
    // words 5 and 0, "le chat", which the quoted query can match as a phrase.
    for (size_t k = 0; k < 1 + (i * 7) % 6; ++k) t += std::string(k ? " " : "") + kWords[(i * 5 + k * 3) % 8];
    texts.push_back(t);
    ids.push_back(i);
  }
  auto schema = col::Schema::make(
      {col::Field::make("text", col::DataType::utf8()), col::Field::make("_rowid", col::DataType::uint64(), false)});
  auto batch =
      col::RecordBatch::try_new(schema, {col::StringArray::from_values(texts), col::UInt64Array::from_values(ids)})
          .value();
  auto clean = store_at(base, "clean");
  inverted::builder::InvertedIndexBuilder b(
      inverted::InvertedIndexParams{inverted::default_tokenizer_config(), with_position});
  inverted::builder::FtsSettings settings;
  settings.num_shards = 2;
  b.settings = settings;
  auto source = pv::query::memory_stream(schema, {batch});
  auto built = co_await b.update(std::move(source), clean);
  if (!built) co_return;
  const std::vector<std::string> files = {"tokens.vexil", "invert.vexil", "docs.vexil"};
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& f : files) {
    auto data = co_await vexil_io::object_store::object_store_read_all(base, os::Path::parse("clean/" + f).value());
    if (!data) co_return;
    bytes.push_back(data.value().to_vector());
  }
  // A trailing group of one or two bytes is ignored.
  for (size_t p = 2; p + 3 <= input.size(); p += 3) {
    const unsigned pos = unsigned(input[p]) | (unsigned(input[p + 1]) << 8);
    // The two high bits give 0 to 3, and 3 folds back to the tokens file. Bytes 05 40 FF make
    // position 0x4005, which flips every bit of byte 5 in the posting lists.
    auto& target = bytes[(pos >> 14) % 3];
    // An empty file would make the modulo below divide by zero.
    if (target.empty()) continue;
    target[(pos & 0x3fff) % target.size()] ^= input[p + 2];
  }
  // All three files are written under their old names, changed or not, so the loader finds a
  // complete index directory.
  for (size_t i = 0; i < files.size(); ++i) {
    auto put = co_await vexil_io::object_store::object_store_put(base, os::Path::parse("mut/" + files[i]).value(),
                                                                 pv::Bytes::from_vector(bytes[i]));
    if (!put) co_return;
  }
  auto index = co_await inverted::index::InvertedIndex::load(store_at(base, "mut"));
  if (!index) co_return;
  std::shared_ptr<const vexil_index::prefilter::IndexPrefilter> all =
      std::make_shared<const vexil_index::prefilter::PassThroughPrefilter>();
  for (const auto& q : kQueries) {
    inverted::FullTextSearchQuery query;
    query.columns = {"text"};
    query.query = q;
    query.limit = 5;
    auto r = co_await index.value()->full_text_search(query, all);
    // Lists the search read are cached now: the calling-thread road walks
    // them again.
    auto again = index.value()->search_cached(query, *all);
    (void)r;
    (void)again;
  }
  // This query scores the undamaged source rows but is still given the index loaded from the
  // damaged files.
  inverted::FullTextSearchQuery flat_query;
  flat_query.query = "chat le";
  auto scored_rows = pv::query::memory_stream(schema, {batch});
  auto flat = inverted::index::flat_bm25_search_stream(std::move(scored_rows), "text", flat_query, index.value());
  // Collecting drains the stream, so scoring runs over its whole output.
  auto scored = co_await pv::query::collect(std::move(flat));
  (void)scored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pv::runtime::block_on(run(std::vector<uint8_t>(data, data + size)));
  return 0;
}
