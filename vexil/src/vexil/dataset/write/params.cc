/*
 * Reconciles a write's parameters with the dataset found at the target, refusing combinations that
 * cannot be honoured. An absent manifest stands for "no dataset here" throughout, and most
 * branches turn on it. check_write_params edits the caller's params in place, so code that depends
 * on the final mode or stable row-id setting has to read them after it has succeeded. The limit
 * check and the version choice only read the params.
 */
#include "vexil/dataset/write/params.h"

#include <fmt/format.h>

#include "pv/tracing/tracing.h"

namespace vexil::dataset::write {

namespace vd = vexil_core::datatypes;
using vexil_core::Error;
namespace tf = vexil_table::format;

constexpr std::string_view kInsertTarget = "vexil::dataset::write::insert";

std::string_view write_mode_name(WriteMode m) {
  switch (m) {
    case WriteMode::Create:
      return "Create";
    case WriteMode::Append:
      return "Append";
    case WriteMode::Overwrite:
      return "Overwrite";
  }
  // Reached only by a value outside the enumerators, such as a cast of 3.
  return "Create";
}

vexil_core::Status check_write_limits(const DatasetWriteParams& params) {
  // The cutting divides by both limits, and a file counts its rows in 32
  // bits: refuse before any file is written.
  if (params.max_file_rows == 0)
    return pv::Err(vexil_core::error::invalid_input_from_str("max_file_rows must be at least 1"));
  if (params.max_group_rows == 0)
    return pv::Err(vexil_core::error::invalid_input_from_str("max_group_rows must be at least 1"));
  // The bound itself passes: 4294967295 is accepted, 4294967296 is refused.
  if (params.max_file_rows > 4294967295ull)
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("max_file_rows must be below 4294967296, got {}", params.max_file_rows)));
  return {};
}

vexil_core::Status check_write_params(const WriteTargetView& target, DatasetWriteParams& params,
                                      const vd::Schema& input_schema) {
  if (params.mode == WriteMode::Create && target.manifest) return pv::Err(Error::dataset_already_exists(target.uri));
  // From here on a missing manifest implies Create, so an Append to an empty target skips the
  // schema comparison below and is handled as a new dataset.
  if (params.mode != WriteMode::Create && !target.manifest) {
    PV_WARN(kInsertTarget, "No existing dataset at {}, it will be created", target.uri);
    params.mode = WriteMode::Create;
  }
  // Overwrite takes no part in this: its schema is not compared with the stored one, and the
  // caller's row-id setting stays as given.
  if (params.mode == WriteMode::Append && target.manifest) {
    const bool has = (target.manifest->reader_feature_flags & tf::kFlagStableRowIds) != 0;
    if (has != params.move_stable_row_ids) {
      PV_INFO(kInsertTarget,
              "Ignoring user provided move stable row ids setting of {}, dataset already has it set to {}",
              params.move_stable_row_ids, has);
      params.move_stable_row_ids = has;
    }
    vd::SchemaMatchOptions o;
    o.match_metadata = false;
    o.match_dictionary = true;
    o.match_field_ids = false;
    o.nullability = vd::NullabilityMatch::Ignore;
    // Only a manifest without a blob dataset version relaxes the match on missing nullable fields
    // and on field order.
    const bool lenient = !target.manifest->blob_dataset_version.has_value();
    o.allow_missing_nullable = lenient;
    o.ignore_order = lenient;
    PV_TRY(vd::schema::schema_check_compatible(input_schema, target.manifest->schema, o));
  }
  if (!target.manifest) {
    if (params.move_stable_row_ids) return {};
    // Only the schema's top-level fields are looked at, and one with non-default storage is
    // enough.
    for (const auto& f : input_schema.fields) {
      if (f.storage_class != vd::StorageClass::Default) {
        PV_INFO(kInsertTarget, "Enabling move stable row ids because non-default storage is used");
        params.move_stable_row_ids = true;
        break;
      }
    }
    return {};
  }
  // Compared as a number, so lower flags set alongside make no difference. For an append this
  // comes after the schema check, whose error is therefore reported first.
  if (target.manifest->writer_feature_flags >= tf::kFlagUnknown)
    return pv::Err(vexil_core::error::not_supported_from_str(
        fmt::format("This dataset cannot be written by this version of Vexil. Please upgrade Vexil to write to this "
                    "dataset.\n Flags: {}",
                    target.manifest->writer_feature_flags)));
  return {};
}

vexil_core::Result<VexilFileVersion> storage_version_for(const WriteTargetView& target,
                                                         const DatasetWriteParams& params) {
  if (!target.manifest) return params.storage_version.value_or(VexilFileVersion::V2_0);
  // An overwrite that names its version replaces the stored one, which is
  // then not read; every other write to an existing dataset keeps the stored
  // version and is refused when it cannot be read.
  if (params.mode == WriteMode::Overwrite && params.storage_version) return *params.storage_version;
  // An append that requests a version gets the stored one, without an error or a log line.
  auto stored = tf::storage_format_file_version(target.manifest->data_storage_format);
  if (!stored) return pv::Err(std::move(stored).error());
  return stored.value();
}

}  // namespace vexil::dataset::write
