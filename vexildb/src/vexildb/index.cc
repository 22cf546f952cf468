/*
 * Builds the engine parameters for index creation and reads the engine's statistics text back into
 * the table's own index kinds. The vector builders fill an ordered stage list, while small helpers
 * derive default partition and sub-vector counts from row count and dimension. Two name lookups
 * stand side by side: an exact one behind the JSON codec, and a case-blind one for callers that
 * hold plain text. The column type predicates build on one another, with the integer test
 * underneath. No state is kept between calls, and failures come back as results.
 */
#include "vexildb/index.h"

#include <cmath>

#include "pv/tracing/tracing.h"
#include "vexildb/json_records.h"

namespace vexildb {

namespace col = pv::columnar;
using vexil_linalg::distance::DistanceType;

std::string_view index_type_name(IndexType t) {
  switch (t) {
    case IndexType::Scalar:
      return "Scalar";
    case IndexType::BTree:
      return "BTree";
    case IndexType::Bitmap:
      return "Bitmap";
    case IndexType::LabelList:
      return "LabelList";
    case IndexType::Inverted:
      return "Inverted";
    case IndexType::Vector:
      return "Vector";
    case IndexType::IvfFlat:
      return "IvfFlat";
    case IndexType::IvfSq:
      return "IvfSq";
    case IndexType::IvfPq:
      return "IvfPq";
    case IndexType::IvfHnswSq:
      return "IvfHnswSq";
    case IndexType::IvfHnswPq:
      return "IvfHnswPq";
  }
  // Each case returns, so this is reached only by a value that has no case above.
  return "Unknown";
}

IndexType ScalarIndexParams::index_type() const {
  // With no forced kind the index is a B-tree, so default-constructed parameters already name a
  // usable type.
  if (!force_index_type) return IndexType::BTree;
  switch (*force_index_type) {
    case ScalarKind::BTree:
      return IndexType::BTree;
    case ScalarKind::Bitmap:
      return IndexType::Bitmap;
    case ScalarKind::LabelList:
      return IndexType::LabelList;
    case ScalarKind::Inverted:
      return IndexType::Inverted;
  }
  return IndexType::BTree;
}

// Only the partition count is taken from the caller; the stage's other settings keep their
// defaults, such as 50 iterations. A single stage with no quantizer after it is what makes the
// index flat.
VectorIndexParams VectorIndexParams::ivf_flat(uint32_t partitions, DistanceType d) {
  VectorIndexParams p;
  IvfStage ivf;
  ivf.num_partitions = partitions;
  p.stages.push_back(ivf);
  p.metric_type = d;
  return p;
}

VectorIndexParams VectorIndexParams::ivf_pq(uint32_t partitions, uint32_t num_bits, uint32_t sub_vectors,
                                            DistanceType d, uint32_t max_iters) {
  VectorIndexParams p;
  IvfStage ivf;
  ivf.num_partitions = partitions;
  // The one max_iters argument bounds both trainings, here for the partitions and below for the
  // product quantizer.
  ivf.max_iters = max_iters;
  PqStage pq;
  pq.num_bits = num_bits;
  pq.num_sub_vectors = sub_vectors;
  pq.max_iters = max_iters;
  p.stages.push_back(ivf);
  p.stages.push_back(pq);
  p.metric_type = d;
  return p;
}

VectorIndexParams VectorIndexParams::ivf_hnsw_pq(DistanceType d, IvfStage ivf, HnswStage hnsw, PqStage pq) {
  VectorIndexParams p;
  // The order in the list is the build order: partitions, then the graph, then the quantizer. The
  // stages go in as the caller filled them, with no defaults recomputed.
  p.stages = {ivf, hnsw, pq};
  p.metric_type = d;
  return p;
}

VectorIndexParams VectorIndexParams::ivf_hnsw_sq(DistanceType d, IvfStage ivf, HnswStage hnsw, SqStage sq) {
  VectorIndexParams p;
  p.stages = {ivf, hnsw, sq};
  p.metric_type = d;
  return p;
}

// Each name returned here is accepted by both lookups below, so a kind written with it can be read
// back. A new kind needs an entry in both tables to keep that true.
std::string_view table_index_type_name(TableIndexType t) {
  switch (t) {
    case TableIndexType::IvfFlat:
      return "IVF_FLAT";
    case TableIndexType::IvfPq:
      return "IVF_PQ";
    case TableIndexType::IvfHnswPq:
      return "IVF_HNSW_PQ";
    case TableIndexType::IvfHnswSq:
      return "IVF_HNSW_SQ";
    case TableIndexType::BTree:
      return "BTREE";
    case TableIndexType::Bitmap:
      return "BITMAP";
    case TableIndexType::LabelList:
      return "LABEL_LIST";
    case TableIndexType::FTS:
      return "FTS";
  }
  return "";
}

// The match is exact, so "BTREE" and "BTree" are found but "btree" gives nullopt. Several
// spellings may share a kind: "INVERTED" and "Inverted" both mean FTS.
std::optional<TableIndexType> table_index_type_from_spelling(std::string_view s) {
  struct Spelling {
    std::string_view text;
    TableIndexType kind;
  };
  static constexpr Spelling kSpellings[] = {
      {"IVF_FLAT", TableIndexType::IvfFlat},
      {"IvfFlat", TableIndexType::IvfFlat},
      {"IVF_PQ", TableIndexType::IvfPq},
      {"IvfPq", TableIndexType::IvfPq},
      {"IVF_HNSW_PQ", TableIndexType::IvfHnswPq},
      {"IvfHnswPq", TableIndexType::IvfHnswPq},
      {"IVF_HNSW_SQ", TableIndexType::IvfHnswSq},
      {"IvfHnswSq", TableIndexType::IvfHnswSq},
      {"BTREE", TableIndexType::BTree},
      {"BTree", TableIndexType::BTree},
      {"BITMAP", TableIndexType::Bitmap},
      {"Bitmap", TableIndexType::Bitmap},
      {"LABEL_LIST", TableIndexType::LabelList},
      {"LabelList", TableIndexType::LabelList},
      {"FTS", TableIndexType::FTS},
      {"INVERTED", TableIndexType::FTS},
      {"Inverted", TableIndexType::FTS},
  };
  for (const auto& sp : kSpellings) {
    if (sp.text == s) return sp.kind;
  }
  return std::nullopt;
}

namespace {

// The Unicode upper case of `text`, as far as it can meet ASCII: ASCII
// letters, and the few other characters whose upper case is made of ASCII
// letters (dotless i, long s and the Latin ligatures ff, fi, fl, ffi, ffl,
// long s t and st). Every other character is kept: its upper case holds no
// ASCII letter, so it can match no ASCII name either way.
std::string upper_case_for_ascii_names(std::string_view text) {
  static constexpr std::string_view kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
  std::string out;
  // The output never outgrows the input: the two-byte characters become one letter and the
  // three-byte ligatures become two or three.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 'a' && b <= 'z') {
      out += static_cast<char>(b - 'a' + 'A');
    } else if (b == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out += 'I';  // U+0131
      // Steps over the second byte of the character; the loop's own increment covers the first.
      ++i;
    } else if (b == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out += 'S';  // U+017F
      ++i;
    } else if (b == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xAC &&
               static_cast<unsigned char>(text[i + 2]) <= 0x86 && static_cast<unsigned char>(text[i + 2]) >= 0x80) {
      // The third byte picks the entry, and the range test before it keeps the index within 0 to
      // 6. For example, the bytes EF AC 82 give index 2, "FL".
      out += kLigatures[static_cast<unsigned char>(text[i + 2]) - 0x80];  // U+FB00..U+FB06
      i += 2;
    } else {
      // Bytes of other multi-byte characters pass through one by one. In UTF-8 they are all 0x80
      // or above, so none can be taken for an ASCII letter.
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

Result<TableIndexType> index::table_index_type_from_text(std::string_view text) {
  // Names are compared after upper-casing the whole text.
  const std::string upper = upper_case_for_ascii_names(text);
  struct Name {
    std::string_view text;
    TableIndexType kind;
  };
  // "LABELLIST" has its own entry because upper-casing "LabelList" adds no underscore, so it would
  // not meet "LABEL_LIST".
  static constexpr Name kNames[] = {
      {"IVF_FLAT", TableIndexType::IvfFlat},
      {"IVF_PQ", TableIndexType::IvfPq},
      {"IVF_HNSW_PQ", TableIndexType::IvfHnswPq},
      {"IVF_HNSW_SQ", TableIndexType::IvfHnswSq},
      {"BTREE", TableIndexType::BTree},
      {"BITMAP", TableIndexType::Bitmap},
      {"LABEL_LIST", TableIndexType::LabelList},
      {"LABELLIST", TableIndexType::LabelList},
      {"FTS", TableIndexType::FTS},
      {"INVERTED", TableIndexType::FTS},
  };
  for (const auto& n : kNames) {
    if (n.text == upper) return n.kind;
  }
  // The message quotes the text as the caller gave it, not the upper-cased copy.
  return pv::Err(Error::invalid_input("the input value " + std::string(text) + " is not a valid IndexType"));
}

Result<IndexStatistics> index_statistics_from_text(std::string_view text) {
  auto impl = parse_index_statistics(text);
  if (!impl) return pv::Err(Error::runtime("error deserializing index statistics: " + impl.error().display()));
  // This check must come before the calls to back() below, which are undefined on an empty vector.
  if (impl->indices.empty()) return pv::Err(Error::runtime("index statistics is empty"));
  // A type at the top level wins; otherwise the last entry of indices supplies it. The distance
  // type has no top-level member and is taken from that last entry in either case, so it may be
  // absent.
  std::optional<TableIndexType> kind = impl->index_type ? impl->index_type : impl->indices.back().index_type;
  if (!kind) return pv::Err(Error::runtime("index statistics was missing index type"));
  IndexStatistics out;
  out.num_indexed_rows = impl->num_indexed_rows;
  out.num_unindexed_rows = impl->num_unindexed_rows;
  out.index_type = *kind;
  out.distance_type = impl->indices.back().metric_type;
  out.num_indices = impl->num_indices;
  return out;
}

Result<TableIndexType> index_type_of_statistics(std::string_view text) {
  pv::json::Reader r(text);
  auto value = r.parse_value();
  if (value) {
    auto end = r.end();
    // Text left over after the first value turns the parse into a failure. Each check overwrites
    // value with its own error, so the single test below reports whichever came up.
    if (!end) value = pv::Err(std::move(end).error());
  }
  // The text is read as one object; any other value fails the reading.
  if (value && !value->is_object()) value = pv::Err(pv::json::Error::invalid_type(value->describe(), "a map"));
  if (!value) return pv::Err(Error::runtime("error deserializing index statistics: " + value.error().display()));
  const auto* kind = value->find("index_type");
  if (!kind || !kind->is_string()) return pv::Err(Error::runtime("index statistics was missing index type"));
  // Case does not matter on this path, so "btree" is accepted here although the exact lookup
  // refuses it.
  auto parsed = index::table_index_type_from_text(kind->as_string());
  if (!parsed) return pv::Err(Error::runtime("error parsing index type: " + parsed.error().display()));
  return parsed.value();
}

// The error stays a JSON error here; index_statistics_from_text wraps it as a Runtime error with
// its own prefix.
pv::Result<IndexStatisticsImpl, pv::json::Error> parse_index_statistics(std::string_view text) {
  return json::record_from_str<IndexStatisticsImpl>(text);
}

// The square root rounded down, and at least 1: 1000000 rows give 1000 partitions, 10 rows give 3,
// and 0 rows give 1.
uint32_t sqrt_partitions(uint64_t rows) {
  double root = std::sqrt(static_cast<double>(rows));
  // The largest row counts round up to 2^64 as a double, whose root is 2^32, one more than
  // uint32_t holds. Converting that would be undefined, hence the cap.
  uint32_t p = root >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(root);
  return p <= 1 ? 1 : p;
}

// One partition for each full 1280000000 values, and at least one. Ten million rows of dimension
// 1536 hold 15360000000 values and give 12, while a million rows of dimension 768 divide to 0 and
// are raised to 1.
uint32_t graph_partitions(uint64_t rows, uint64_t dim) {
  uint64_t p = rows * dim / 1280000000ull;
  auto low = static_cast<uint32_t>(p);
  return low <= 1 ? 1 : low;
}

uint32_t index::vector::default_num_sub_vectors(uint32_t dim) {
  // Sixteen is tried first because each multiple of 16 is also a multiple of 8. So 1536 gives 96
  // sub-vectors of 16 values, 24 gives 3 of 8 values, and 100 falls through to the warning.
  if (dim % 16 == 0) return dim / 16;
  if (dim % 8 == 0) return dim / 8;
  PV_WARN("vexildb::index::vector",
          "The dimension of the vector is not divisible by 8 or 16, which may cause performance degradation in PQ");
  return 1;
}

namespace {
bool is_int_8_to_64(col::TypeId id) {
  switch (id) {
    case col::TypeId::Int8:
    case col::TypeId::Int16:
    case col::TypeId::Int32:
    case col::TypeId::Int64:
    case col::TypeId::UInt8:
    case col::TypeId::UInt16:
    case col::TypeId::UInt32:
    case col::TypeId::UInt64:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool is_vector_type(const col::DataType& t) {
  // The item type is read only once the type is known to be a list. A variable-length List is
  // refused even when its items are floats.
  if (t.id() != col::TypeId::FixedSizeList) return false;
  auto e = t.item_type().id();
  return e == col::TypeId::Float16 || e == col::TypeId::Float32 || e == col::TypeId::Float64 || e == col::TypeId::UInt8;
}

// Wider than the bitmap class, adding booleans, floats, dates and times to the integers and Utf8.
// LargeUtf8 is not in the list, though full-text search takes it.
bool is_btree_type(const col::DataType& t) {
  auto id = t.id();
  if (is_int_8_to_64(id)) return true;
  switch (id) {
    case col::TypeId::Boolean:
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
    case col::TypeId::Timestamp:
    case col::TypeId::Date32:
    case col::TypeId::Date64:
    case col::TypeId::Time32:
    case col::TypeId::Time64:
    case col::TypeId::Utf8:
      return true;
    default:
      return false;
  }
}

bool is_bitmap_type(const col::DataType& t) { return is_int_8_to_64(t.id()) || t.id() == col::TypeId::Utf8; }

bool is_label_list_type(const col::DataType& t) {
  if (t.id() != col::TypeId::List && t.id() != col::TypeId::FixedSizeList) return false;
  // Items must qualify for a bitmap index themselves. A FixedSizeList of UInt8 therefore passes
  // both this test and is_vector_type, so a caller that tries several classes gets an answer that
  // depends on its order.
  return is_bitmap_type(t.item_type());
}

bool is_fts_type(const col::DataType& t) { return t.id() == col::TypeId::Utf8 || t.id() == col::TypeId::LargeUtf8; }

}  // namespace vexildb

namespace pv::json {

Result<vexildb::TableIndexType, Error> Codec<vexildb::TableIndexType>::read(Reader& r) {
  // The names listed here repeat the table in table_index_type_from_spelling; a spelling added to
  // one must be added to the other.
  return vexildb::json::read_unit_enum<vexildb::TableIndexType>(
      r, expecting, [](std::string_view s) { return vexildb::table_index_type_from_spelling(s); },
      {"IVF_FLAT", "IvfFlat", "IVF_PQ", "IvfPq", "IVF_HNSW_PQ", "IvfHnswPq", "IVF_HNSW_SQ", "IvfHnswSq", "BTREE",
       "BTree", "BITMAP", "Bitmap", "LABEL_LIST", "LabelList", "FTS", "INVERTED", "Inverted"});
}

Result<vexil_linalg::distance::DistanceType, Error> Codec<vexil_linalg::distance::DistanceType>::read(Reader& r) {
  return vexildb::json::read_unit_enum<vexil_linalg::distance::DistanceType>(
      r, expecting, [](std::string_view s) { return vexil_linalg::distance::distance_type_from_display_name(s); },
      {"l2", "cosine", "dot", "hamming"});
}

}  // namespace pv::json
