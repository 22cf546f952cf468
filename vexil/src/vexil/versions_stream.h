// The versions of a dataset as a stream: one record per manifest path that
// the commit handler lists, read one manifest at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::dataset {

struct DatasetVersion {
  uint64_t version = 0;
  vexil_table::format::DateTimeUtc timestamp;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const DatasetVersion&, const DatasetVersion&) = default;
};

// Pulls the next path only after the previous item was taken; an error of
// the path stream or of a manifest read is yielded in its place.
class VersionsStream {
 public:
  VersionsStream(vexil_io::ObjectStorePtr store, vexil_table::io::commit::ManifestPathStreamPtr paths)
      : store_(std::move(store)), paths_(std::move(paths)) {}
  // The next version, or none at the end.
  pv::runtime::Task<std::optional<vexil_core::Result<DatasetVersion>>> next();

 private:
  vexil_io::ObjectStorePtr store_;
  vexil_table::io::commit::ManifestPathStreamPtr paths_;
};

inline VersionsStream versions_stream(vexil_io::ObjectStorePtr store,
                                      vexil_table::io::commit::ManifestPathStreamPtr paths) {
  return VersionsStream(std::move(store), std::move(paths));
}

}  // namespace vexil::dataset
