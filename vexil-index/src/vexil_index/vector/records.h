// The JSON records that vector index files carry in their schema metadata
// (index type, IVF position, HNSW graph, quantizer metadata, statistics) and
// the tag-file record.
//
// Every record is written compactly with every key present, in declaration
// order (an absent optional value as null). It is read from an object whose
// members may come in any order (unknown members skipped, or refused by the
// range, repeats refused,
// missing required ones reported in declaration order) or from an array of
// the values in declaration order. Nesting is limited to 127 levels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/json/codec.h"
#include "pv/json/value.h"
#include "vexil_core/error.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil_index::vector {

namespace graph {
class HnswGraph;
}  // namespace graph

namespace json = pv::json;

// A record description: its name (the short expectation text is "struct
// <name>"), the expectation text for an array of the wrong length, the
// serialised members, and whether an object member of another name is
// refused rather than skipped.
template <class S, class... F>
struct RecordDesc {
  std::string_view name;
  std::string_view long_text;
  std::tuple<F...> fields;
  bool deny_unknown = false;
};

template <class S, class... F>
constexpr RecordDesc<S, F...> describe(std::string_view name, std::string_view long_text, F... fields) {
  return RecordDesc<S, F...>{name, long_text, std::tuple<F...>(fields...)};
}

template <class S>
struct RecordCodec {
  static constexpr auto desc() { return vector_record(json::Tag<S>{}); }
  static inline const std::string expecting_text = "struct " + std::string(desc().name);
  static inline const std::string_view expecting = expecting_text;
  static constexpr size_t N = std::tuple_size_v<decltype(desc().fields)>;

  static pv::Result<S, json::Error> read(json::Reader& r) {
    auto c = r.skip_whitespace();
    if (!c) return pv::Err(r.peek_error(json::Code::EofWhileParsingValue));
    if (*c == '[') return read_seq(r);
    return read_map(r);
  }

  static void write(json::Writer& w, const S& s) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                w.key(f.name);
                using M = std::decay_t<decltype(s.*(f.member))>;
                json::Codec<M>::write(w, s.*(f.member));
              }(),
              ...);
        },
        desc().fields);
    w.end_object();
  }

 private:
  static pv::Result<S, json::Error> read_seq(json::Reader& r) {
    S out{};
    struct Each {
      S& out;
      pv::Result<bool, json::Error> operator()(json::Reader& r, size_t i) {
        pv::Result<void, json::Error> res;
        size_t idx = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (idx++ != i) return;
                    using M = std::decay_t<decltype(out.*(f.member))>;
                    auto v = json::Codec<M>::read(r);
                    if (!v) {
                      res = pv::Err(std::move(v).error());
                      return;
                    }
                    out.*(f.member) = std::move(v).value();
                  }(),
                  ...);
            },
            desc().fields);
        if (!res) return pv::Err(std::move(res).error());
        return i + 1 < N;
      }
      pv::Result<void, json::Error> finish(size_t n) {
        if (n < N) return pv::Err(json::Error::invalid_length(n, desc().long_text));
        return {};
      }
    } each{out};
    PV_TRY(json::detail::read_array(r, expecting, each));
    return out;
  }

  static pv::Result<S, json::Error> read_map(json::Reader& r) {
    S out{};
    struct Each {
      S& out;
      std::array<bool, N> seen{};
      pv::Result<void, json::Error> member(json::Reader& r, const std::string& key) {
        bool matched = false;
        pv::Result<void, json::Error> res;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    size_t idx = i++;
                    if (matched || f.name != key) return;
                    matched = true;
                    if (seen[idx]) {
                      res = pv::Err(json::Error::duplicate_field(key));
                      return;
                    }
                    seen[idx] = true;
                    if (auto c = r.parse_colon(); !c) {
                      res = std::move(c);
                      return;
                    }
                    using M = std::decay_t<decltype(out.*(f.member))>;
                    auto v = json::Codec<M>::read(r);
                    if (!v) {
                      res = pv::Err(std::move(v).error());
                      return;
                    }
                    out.*(f.member) = std::move(v).value();
                  }(),
                  ...);
            },
            desc().fields);
        if (!matched) {
          if constexpr (desc().deny_unknown) {
            static constexpr auto names =
                std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, desc().fields);
            return pv::Err(json::Error::unknown_field(key, names));
          }
          PV_TRY(r.parse_colon());
          PV_TRY(r.skip_value());
        }
        return res;
      }
      pv::Result<void, json::Error> finish() {
        pv::Result<void, json::Error> res;
        size_t i = 0;
        bool failed = false;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    size_t idx = i++;
                    using M = std::decay_t<decltype(out.*(f.member))>;
                    // An optional value left out is absent, whatever the
                    // record's default.
                    if constexpr (json::is_optional<M>::value) {
                      if (!seen[idx]) out.*(f.member) = M{};
                      return;
                    }
                    if (failed || seen[idx]) return;
                    failed = true;
                    res = pv::Err(json::Error::missing_field(f.name));
                  }(),
                  ...);
            },
            desc().fields);
        return res;
      }
    } each{out};
    PV_TRY(json::detail::read_object(r, expecting, each));
    return out;
  }
};

// ---- the records ----

// Schema metadata "vexil:index" of vector index files.
struct VectorIndexFileMetadata {
  std::string type;           // "IVF_PQ", "IVF_HNSW_SQ", ...
  std::string distance_type;  // "l2", "cosine", "dot", "hamming"
  friend bool operator==(const VectorIndexFileMetadata&, const VectorIndexFileMetadata&) = default;
};
constexpr auto vector_record(json::Tag<VectorIndexFileMetadata>) {
  using S = VectorIndexFileMetadata;
  return describe<S>("IndexMetadata", "struct IndexMetadata with 2 elements", json::field("type", &S::type),
                     json::field("distance_type", &S::distance_type));
}

// Schema metadata "vexil:ivf" of index files of the first data-file format.
struct IvfMetadata {
  uint64_t pb_position = 0;
  friend bool operator==(const IvfMetadata&, const IvfMetadata&) = default;
};
constexpr auto vector_record(json::Tag<IvfMetadata>) {
  using S = IvfMetadata;
  return describe<S>("IvfMetadata", "struct IvfMetadata with 1 element", json::field("pb_position", &S::pb_position));
}

// The build's defaults: 7 levels, 20 neighbours a node (40 on level 0), a
// beam of 150, distances prefetched 2 entries ahead.
struct HnswBuildParams {
  uint16_t max_level = 7;
  uint64_t m = 20;
  uint64_t ef_construction = 150;
  std::optional<uint64_t> prefetch_distance = 2;
  friend bool operator==(const HnswBuildParams&, const HnswBuildParams&) = default;

  // The graph built with these parameters over `vectors` (node i is row i)
  // under `distance_type`; the vectors are measured through a flat float
  // storage made for the build and let go after it.
  vexil_core::Result<graph::HnswGraph> build_graph_from_vectors(
      std::shared_ptr<const pv::columnar::FixedSizeListArray> vectors,
      vexil_linalg::distance::DistanceType distance_type) const;
};
constexpr auto vector_record(json::Tag<HnswBuildParams>) {
  using S = HnswBuildParams;
  return describe<S>("HnswBuildParams", "struct HnswBuildParams with 4 elements",
                     json::field("max_level", &S::max_level), json::field("m", &S::m),
                     json::field("ef_construction", &S::ef_construction),
                     json::field("prefetch_distance", &S::prefetch_distance));
}

// Schema metadata "vexil:hnsw" of a stored graph batch; "vexil:ivf:partition"
// holds an array of them.
struct HnswMetadata {
  uint32_t entry_point = 0;
  HnswBuildParams params;
  std::vector<uint64_t> level_offsets;
  friend bool operator==(const HnswMetadata&, const HnswMetadata&) = default;
};
constexpr auto vector_record(json::Tag<HnswMetadata>) {
  using S = HnswMetadata;
  return describe<S>("HnswMetadata", "struct HnswMetadata with 3 elements", json::field("entry_point", &S::entry_point),
                     json::field("params", &S::params), json::field("level_offsets", &S::level_offsets));
}

// Metadata of the uncompressed quantizers.
struct FlatMetadata {
  uint64_t dim = 0;
  friend bool operator==(const FlatMetadata&, const FlatMetadata&) = default;
};
constexpr auto vector_record(json::Tag<FlatMetadata>) {
  using S = FlatMetadata;
  return describe<S>("FlatMetadata", "struct FlatMetadata with 1 element", json::field("dim", &S::dim));
}

// A closed range of 64-bit floats. Like every record here it skips keys it
// does not name.
struct Range {
  double start = 0;
  double end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
constexpr auto vector_record(json::Tag<Range>) {
  using S = Range;
  // The range, alone of the records, refuses a key it does not name.
  auto d = describe<S>("Range", "struct Range", json::field("start", &S::start), json::field("end", &S::end));
  d.deny_unknown = true;
  return d;
}

struct ScalarQuantizationMetadata {
  uint64_t dim = 0;
  uint16_t num_bits = 0;
  Range bounds;
  friend bool operator==(const ScalarQuantizationMetadata&, const ScalarQuantizationMetadata&) = default;
};
constexpr auto vector_record(json::Tag<ScalarQuantizationMetadata>) {
  using S = ScalarQuantizationMetadata;
  return describe<S>("ScalarQuantizationMetadata", "struct ScalarQuantizationMetadata with 3 elements",
                     json::field("dim", &S::dim), json::field("num_bits", &S::num_bits),
                     json::field("bounds", &S::bounds));
}

struct ProductQuantizationMetadata {
  uint64_t codebook_position = 0;
  uint32_t num_bits = 0;
  uint64_t num_sub_vectors = 0;
  uint64_t dimension = 0;
  // An in-memory codebook; never written.
  std::shared_ptr<const pv::columnar::FixedSizeListArray> codebook;
  // The encoded codebook tensor message.
  std::vector<uint8_t> codebook_tensor;
  bool transposed = false;

  // Memory held by the in-memory codebook (0 without one).
  size_t memory_size() const { return codebook ? codebook->get_array_memory_size() : 0; }
};
constexpr auto vector_record(json::Tag<ProductQuantizationMetadata>) {
  using S = ProductQuantizationMetadata;
  return describe<S>("ProductQuantizationMetadata", "struct ProductQuantizationMetadata with 6 elements",
                     json::field("codebook_position", &S::codebook_position), json::field("num_bits", &S::num_bits),
                     json::field("num_sub_vectors", &S::num_sub_vectors), json::field("dimension", &S::dimension),
                     json::field("codebook_tensor", &S::codebook_tensor), json::field("transposed", &S::transposed));
}

// A tag file of a dataset.
struct TagContents {
  uint64_t version = 0;
  uint64_t manifest_size = 0;
  friend bool operator==(const TagContents&, const TagContents&) = default;
};
constexpr auto vector_record(json::Tag<TagContents>) {
  using S = TagContents;
  return describe<S>("TagContents", "struct TagContents with 2 elements", json::field("version", &S::version),
                     json::field("manifestSize", &S::manifest_size));
}

// The statistics of an opened IVF index (written only).
struct IvfIndexPartitionStatistics {
  uint32_t size = 0;
};
constexpr auto vector_record(json::Tag<IvfIndexPartitionStatistics>) {
  using S = IvfIndexPartitionStatistics;
  return describe<S>("IvfIndexPartitionStatistics", "struct IvfIndexPartitionStatistics with 1 element",
                     json::field("size", &S::size));
}

struct IvfIndexStatistics {
  std::string index_type;
  std::string uuid;
  std::string uri;
  std::string metric_type;
  uint64_t num_partitions = 0;
  json::Value sub_index;
  std::vector<IvfIndexPartitionStatistics> partitions;
  // One vector per centroid; a value that is not finite is written as null.
  std::vector<std::vector<float>> centroids;
};
constexpr auto vector_record(json::Tag<IvfIndexStatistics>) {
  using S = IvfIndexStatistics;
  return describe<S>("IvfIndexStatistics", "struct IvfIndexStatistics with 8 elements",
                     json::field("index_type", &S::index_type), json::field("uuid", &S::uuid),
                     json::field("uri", &S::uri), json::field("metric_type", &S::metric_type),
                     json::field("num_partitions", &S::num_partitions), json::field("sub_index", &S::sub_index),
                     json::field("partitions", &S::partitions), json::field("centroids", &S::centroids));
}

// ---- entry points ----

// Reads one record (or a list of records, or any other codec type) from a
// whole metadata text: at most 127 levels of nesting, only blanks after it.
template <class T>
pv::Result<T, json::Error> decode_record(std::string_view text) {
  json::Reader r(text);
  // The record's own level counts against a limit one below the reader's.
  (void)r.enter();
  auto v = json::Codec<T>::read(r);
  r.leave();
  if (!v) return v;
  PV_TRY(r.end());
  return v;
}

// Compact JSON text.
template <class T>
std::string encode_record(const T& v) {
  return json::to_string(v);
}

// The record as an in-memory JSON value (keys in order).
template <class T>
json::Value record_to_value(const T& v) {
  std::string text = encode_record(v);
  json::Reader r(text);
  auto parsed = r.parse_value();
  return parsed ? std::move(parsed).value() : json::Value();
}

// A decoding failure as the engine's error of kind Arrow (the reader's text).
vexil_core::Error record_error(const json::Error& e, vexil_core::Location loc = vexil_core::Location::current());

// Reads a record into the engine's result type.
template <class T>
vexil_core::Result<T> parse_record(std::string_view text, vexil_core::Location loc = vexil_core::Location::current()) {
  auto r = decode_record<T>(text);
  if (!r) return pv::Err(record_error(r.error(), loc));
  return std::move(r).value();
}

}  // namespace vexil_index::vector

#define VEXIL_VECTOR_RECORD_CODEC(S) \
  template <>                        \
  struct pv::json::Codec<S> : ::vexil_index::vector::RecordCodec<S> {};

VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::VectorIndexFileMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::IvfMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::HnswBuildParams)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::HnswMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::FlatMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::Range)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::ScalarQuantizationMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::ProductQuantizationMetadata)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::TagContents)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::IvfIndexPartitionStatistics)
VEXIL_VECTOR_RECORD_CODEC(vexil_index::vector::IvfIndexStatistics)
