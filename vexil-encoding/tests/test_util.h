// Helpers of the pipeline tests: arrays of every kind, and round trips of a
// batch through the encoders, an in-memory file image and the decoders.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"

namespace vexil_encoding::testing {

namespace col = pv::columnar;

// What a batch's decode failure wraps: the text after "Error decoding
// batch: " of its Internal error; empty for any other error.
inline std::string decode_failure(const vexil_core::Error& e) {
  static constexpr std::string_view kPrefix = "Error decoding batch: ";
  if (e.kind() != vexil_core::ErrorKind::Internal) return {};
  const std::string& m = e.message();
  return m.rfind(kPrefix, 0) == 0 ? m.substr(kPrefix.size()) : std::string();
}

// Whether a read's error reports damaged pages: found while the pages were
// scheduled or loaded (CorruptFile), or while their rows were decoded.
inline bool reports_damage(const vexil_core::Error& e) {
  return e.kind() == vexil_core::ErrorKind::CorruptFile ||
         decode_failure(e).find("Encountered corrupt file") != std::string::npos;
}

template <class T>
T expect_ok(vexil_core::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  if (!r.has_value()) throw std::runtime_error("unexpected error");
  return std::move(r).value();
}

// A stored Flat description of values of `bits` bits.
inline ::pb::vexil::encodings::ArrayEncoding flat(uint64_t bits) {
  ::pb::vexil::encodings::ArrayEncoding e;
  ::pb::vexil::encodings::Flat f;
  f.bits_per_value = bits;
  e.array_encoding = f;
  return e;
}

inline col::RecordBatch make_batch(std::vector<std::pair<std::string, col::ArrayRef>> columns) {
  col::Fields fields;
  std::vector<col::ArrayRef> arrays;
  for (auto& [name, a] : columns) {
    fields.push_back(col::Field::make(name, a->type(), true));
    arrays.push_back(a);
  }
  auto b = col::RecordBatch::try_new(col::Schema::make(std::move(fields)), std::move(arrays));
  EXPECT_TRUE(b.has_value());
  return std::move(b).value();
}

inline encoder::EncodedBatch encode(const col::RecordBatch& batch, encoder::EncodingOptions options = {},
                                    encoder::FieldEncodingStrategyPtr strategy = nullptr) {
  return expect_ok(pv::runtime::block_on(encoder::encode_batch(batch, options, std::move(strategy))));
}

inline vexil_core::Result<std::vector<col::RecordBatch>> read(const encoder::EncodedBatch& e,
                                                              decoder::RowSelection selection, uint32_t batch_size,
                                                              EncodingsIoPtr io = nullptr) {
  return pv::runtime::block_on(
      decoder::collect_batches(encoder::decode_encoded_batch(e, std::move(selection), batch_size, std::move(io))));
}

// Five rows: an Int64 column, a struct without fields, and a struct holding
// an Int32 and a struct without fields.
inline col::RecordBatch structs_without_fields_batch() {
  auto empty = col::StructArray::new_empty_fields(5, std::nullopt);
  auto inner =
      col::StructArray::try_new({col::Field::make("a", col::DataType::int32()), col::Field::make("e", empty->type())},
                                {col::Int32Array::from_values({1, 2, 3, 4, 5}), empty}, std::nullopt)
          .value();
  return make_batch({{"x", col::Int64Array::from_values({10, 20, 30, 40, 50})}, {"e", empty}, {"s", inner}});
}

// The rows of `batch` that `selection` names, in order.
inline col::RecordBatch expected_rows(const col::RecordBatch& batch, const decoder::RowSelection& selection) {
  std::vector<uint32_t> idx;
  if (auto* r = std::get_if<0>(&selection.rows)) {
    for (const auto& x : *r)
      for (uint64_t i = x.start; i < x.end; ++i) idx.push_back(uint32_t(i));
  } else {
    for (uint64_t i : std::get<1>(selection.rows)) idx.push_back(uint32_t(i));
  }
  auto indices = col::UInt32Array::from_values(idx);
  auto r = col::take_record_batch(batch, *indices);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

inline col::RecordBatch concat(const col::SchemaRef& schema, const std::vector<col::RecordBatch>& batches) {
  if (batches.empty()) return col::RecordBatch::new_empty(schema);
  auto r = col::concat_batches(schema, batches);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  return std::move(r).value();
}

inline void expect_same_rows(const col::RecordBatch& got, const col::RecordBatch& want) {
  ASSERT_EQ(got.num_rows(), want.num_rows());
  ASSERT_EQ(got.num_columns(), want.num_columns());
  for (size_t c = 0; c < got.num_columns(); ++c) {
    EXPECT_TRUE(col::array_equal(*got.column(c), *want.column(c)))
        << "column " << c << " (" << want.schema()->field(c).name() << ")\n got: " << got.column(c)->to_string()
        << "\nwant: " << want.column(c)->to_string();
  }
}

}  // namespace vexil_encoding::testing
