// Page statistics of first-format files: the null count and conservative
// bounds of each page of a leaf field, collected while the file is written
// and turned into one record batch when it is finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/builder.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/scalar.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/error.h"

namespace vexil_file::writer::statistics {

namespace col = pv::columnar;

// Text and byte bounds keep at most this many bytes of a value.
inline constexpr size_t kBoundCutLength = 64;

struct PageStatistics {
  int64_t null_count = 0;
  col::ScalarValue min_value;
  col::ScalarValue max_value;
};

// True for the types that get statistics.
bool is_supported_statistics_type(const col::DataType& t);

// The statistics of one page: `arrays` are its arrays, all of the first
// one's type. An empty list or an unsupported type is an InvalidInput
// error; callers never ask for either.
vexil_core::Result<PageStatistics> compute_page_statistics(const std::vector<col::ArrayRef>& arrays);

// The smallest same-length text above every text that starts with `text`,
// raising the last byte that can be raised while the whole stays valid
// UTF-8; nothing when no byte can be.
std::optional<std::string> raise_utf8_upper_bound(std::string text);

struct FieldStatisticsBuilder {
  col::Int64Builder null_counts{1024};
  col::DataType data_type;
  std::unique_ptr<col::ArrayBuilder> min_values;
  std::unique_ptr<col::ArrayBuilder> max_values;
};

struct CollectedField {
  vexil_core::datatypes::Field field;
  FieldStatisticsBuilder builder;
};

struct PageStatisticsCollector {
  std::map<int32_t, CollectedField> builders;
};

// A builder with empty columns for a supported type.
FieldStatisticsBuilder new_field_statistics_builder(const col::DataType& data_type);

// One builder per supported leaf of `fields`, walking into structs but not
// into lists or dictionaries; nothing when no field qualifies.
std::optional<PageStatisticsCollector> new_statistics_collector(
    const std::vector<vexil_core::datatypes::Field>& fields);

FieldStatisticsBuilder* builder_for_field(PageStatisticsCollector& collector, int32_t field_id);

// Adds one row: the null count, then the lower and the upper bound.
vexil_core::Status append_page_statistics(FieldStatisticsBuilder& builder, PageStatistics stats);

// One struct column per builder, in field-id order, named by the field id
// and holding "null_count", "min_value" and "max_value"; one row per page.
// Every builder is left empty. Builders of different lengths fail with
// "Schema error: all columns in a record batch must have the same length".
vexil_core::Result<col::RecordBatch> finish_statistics_batch(PageStatisticsCollector& collector);

}  // namespace vexil_file::writer::statistics
