// The schema the first-format file harness reads its input with, and the
// writer of its seed files.
#pragma once

#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"

namespace vexil_file::fuzzing {

namespace col = pv::columnar;

// The order of the fields matters: harness_batch lists its columns in this order and looks up
// fields 2, 3 and 5 by index. The name "dict" is also used to find the field that receives its
// dictionary.
inline col::SchemaRef harness_arrow_schema() {
  return col::Schema::make({
      col::Field::make("i32", col::DataType::int32(), false),
      col::Field::make("text", col::DataType::utf8(), true),
      col::Field::make("l", col::DataType::list_of(col::DataType::int64()), true),
      col::Field::make("st", col::DataType::struct_({col::Field::make("x", col::DataType::float32())}), true),
      col::Field::make("n", col::DataType::null(), true),
      col::Field::make("fsl", col::DataType::fixed_size_list_of(col::DataType::uint8(), 3), true),
      col::Field::make("dict", col::DataType::dictionary(col::DataType::int8(), col::DataType::utf8()), true),
  });
}

// Three values, matching the keys 0 to 2 that harness_batch writes.
inline col::ArrayRef harness_dictionary() { return col::StringArray::from_values({"left", "right", "up"}); }

// Rows [start, start + n) of a seed file.
inline col::RecordBatch harness_batch(int32_t start, int32_t n) {
  auto schema = harness_arrow_schema();
  // The offsets start with a 0, so n rows give n + 1 entries. They count from the start of this
  // batch, whatever start is.
  std::vector<int32_t> ints, offsets = {0};
  std::vector<std::optional<std::string>> text;
  std::vector<int64_t> items;
  std::vector<float> xs;
  std::vector<uint8_t> bytes;
  std::vector<int8_t> keys;
  for (int32_t r = start; r < start + n; ++r) {
    ints.push_back(r * 3);
    // Every fourth row is null: rows 3, 7, 11 and so on.
    text.push_back(r % 4 == 3 ? std::nullopt : std::optional<std::string>("t" + std::to_string(r)));
    // List lengths cycle through 0, 1 and 2. Rows 3 to 5 add nothing, then 400, then 500 and 501,
    // which makes the offsets 0, 0, 1, 3.
    for (int32_t k = 0; k < r % 3; ++k) items.push_back(r * 100 + k);
    offsets.push_back(int32_t(items.size()));
    xs.push_back(float(r) / 2);
    // Three bytes a row, as the fixed list size demands. The cast wraps, so row 254 stores 254,
    // 255, 0.
    for (int k = 0; k < 3; ++k) bytes.push_back(uint8_t(r + k));
    // The remainder stays within the dictionary as long as start is not negative.
    keys.push_back(int8_t(r % 3));
  }
  std::vector<col::ArrayRef> columns = {
      col::Int32Array::from_values(ints),
      col::StringArray::from(text),
      col::ListArray::try_new(schema->field(2).type().item_field(), col::Buffer::from_vector(offsets),
                              col::Int64Array::from_values(items), std::nullopt)
          .value(),
      col::StructArray::try_new(schema->field(3).type().fields(), {col::Float32Array::from_values(xs)}, std::nullopt)
          .value(),
      col::NullArray::make(n),
      col::FixedSizeListArray::try_new(schema->field(5).type().item_field(), 3, col::UInt8Array::from_values(bytes),
                                       std::nullopt)
          .value(),
      col::DictionaryArray::try_new(*col::Int8Array::from_values(keys), harness_dictionary()).value(),
  };
  return col::RecordBatch::try_new(schema, std::move(columns)).value();
}

}  // namespace vexil_file::fuzzing
