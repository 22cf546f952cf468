/*
 * Adjusts a candidate manifest in place so that its schema, data files and recorded storage
 * version agree, and answers two small questions for the commit path. The field-id repair first
 * finds ids claimed twice within a fragment, then renumbers files and schema together, and drops
 * files last, since that step tests against the renumbered schema. The storage check either leaves
 * the manifest alone, raises a legacy record, or returns an error.
 */
#include "vexil/io/commit/fixups.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/version.h"

namespace vexil::io::commit {

namespace tf = vexil_table::format;
namespace ver = vexil_encoding::version;
using vexil_core::Error;
using vexil_core::datatypes::Field;

namespace {

constexpr std::string_view kTarget = "vexil::io::commit";

// Depth-first search that changes the first match only; the true result stops the search in the
// callers up the recursion.
bool rename_field(std::vector<Field>& fields, int32_t from, int32_t to) {
  for (auto& f : fields) {
    if (f.id == from) {
      f.id = to;
      return true;
    }
    if (rename_field(f.children, from, to)) return true;
  }
  return false;
}

void collect_ids(const std::vector<Field>& fields, std::unordered_set<int32_t>& out) {
  for (const auto& f : fields) {
    out.insert(f.id);
    collect_ids(f.children, out);
  }
}

}  // namespace

// Example: schema ids 0, 1, 2 and one fragment with files [0, 1] and [1, 2]. Id 1 is duplicated
// and, if the highest id is 2, becomes 3: the files end as [0, 1] and [3, 2], and the schema's
// field 1 as 3. An earlier file holding just [1] would be dropped.
void fix_duplicate_field_ids(tf::Manifest& manifest) {
  const auto& fragments = *manifest.fragments;
  if (std::none_of(fragments.begin(), fragments.end(), [](const tf::Fragment& f) { return f.files.size() > 1; }))
    return;

  std::unordered_set<int32_t> schema_ids;
  collect_ids(manifest.schema.fields, schema_ids);

  std::set<int32_t> duplicated;
  for (const auto& f : fragments) {
    // Reset per fragment: the same id in different fragments is the normal case, not a duplicate.
    std::unordered_set<int32_t> seen;
    for (const auto& file : f.files)
      for (int32_t id : file.fields) {
        if (id < 0) continue;
        if (!seen.insert(id).second) duplicated.insert(id);
      }
  }
  // An id no schema field carries cannot be followed by the schema; leave it.
  for (auto it = duplicated.begin(); it != duplicated.end();) {
    it = schema_ids.count(*it) ? std::next(it) : duplicated.erase(it);
  }
  if (duplicated.empty()) return;

  int32_t next = tf::manifest_max_field_id(manifest);
  std::map<int32_t, int32_t> renumber;
  for (int32_t id : duplicated) renumber.emplace(id, ++next);

  // Fragments without the duplicate are renumbered too, because the schema's field changes id for
  // the whole dataset.
  std::vector<tf::Fragment> copy = fragments;
  for (auto& f : copy) {
    std::unordered_set<int32_t> done;
    // Walking backwards makes the last file win: `done` records the old id, so earlier files in
    // the fragment keep it.
    for (auto file = f.files.rbegin(); file != f.files.rend(); ++file)
      for (auto& id : file->fields) {
        auto hit = renumber.find(id);
        if (hit != renumber.end() && done.insert(id).second) id = hit->second;
      }
  }
  for (const auto& [from, to] : renumber) {
    rename_field(manifest.schema.fields, from, to);
    rename_field(manifest.local_schema.fields, from, to);
  }

  // Must be collected after the renaming, or files left with only old ids would still count as
  // named by the schema.
  std::unordered_set<int32_t> kept_ids;
  collect_ids(manifest.schema.fields, kept_ids);
  for (auto& f : copy) {
    std::erase_if(f.files, [&](const tf::DataFile& file) {
      return std::none_of(file.fields.begin(), file.fields.end(), [&](int32_t id) { return kept_ids.count(id) > 0; });
    });
  }
  manifest.fragments = tf::make_fragments(std::move(copy));
}

vexil_core::Status check_storage_version(tf::Manifest& manifest) {
  auto recorded = tf::storage_format_file_version(manifest.data_storage_format);
  if (!recorded) return pv::Err(std::move(recorded).error());
  const auto v = recorded.value();
  auto inferred = tf::fragments_infer_file_version(*manifest.fragments);
  if (v != tf::VexilFileVersion::Legacy) {
    if (!inferred) return pv::Err(std::move(inferred).error());
    // With no inferred version there is nothing to compare, and the record stands.
    if (inferred.value() && *inferred.value() != v) {
      return pv::Err(
          Error::internal(fmt::format("The operation added files with version {}.  However, the data storage "
                                      "version is {}.",
                                      ver::print(*inferred.value()), ver::print(v))));
    }
    return {};
  }
  if (!inferred) {
    return pv::Err(Error::internal(fmt::format(
        "The dataset contains a mixture of file versions.  You will need to rollback to an earlier version: {}",
        inferred.error().display())));
  }
  if (inferred.value() && *inferred.value() > tf::VexilFileVersion::Legacy) {
    const auto x = *inferred.value();
    PV_WARN(kTarget,
            "Data storage version {} is less than the actual file version {}.  This has been automatically "
            "updated.",
            ver::print(v), ver::print(x));
    manifest.data_storage_format = tf::DataStorageFormat{"vexil", std::string(ver::print(x))};
  }
  return {};
}

pv::objectstore::Path transaction_file_path(const pv::objectstore::Path& base, uint64_t version) {
  return base.child("_transactions").child(fmt::format("{}.txn", version));
}

bool index_bitmap_needs_refresh(const tf::IndexMetadata& index,
                                const std::optional<tf::WriterVersion>& writer_version) {
  if (!writer_version) return true;
  if (!index.fragment_bitmap) return true;
  auto older = tf::writer_version_older_than(*writer_version, 0, 8, 15);
  // A writer version that does not parse gives no reason to trust the bitmap.
  return !older || older.value();
}

}  // namespace vexil::io::commit
