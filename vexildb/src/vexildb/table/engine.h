// Internal to the table layer: what the table operations share.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/index.h"
#include "vexildb/error.h"
#include "vexildb/index.h"
#include "vexildb/table.h"

namespace vexildb {

// The store parameters of a table's read or write: the table's own storage
// options, the connection's filling in the keys the table does not set,
// and the connection's store wrapper (Other "can not patch param because
// object store is already set" when the table's options carry one too).
Result<vexil_io::StoreParams> inherited_store_params(
    const std::optional<std::map<std::string, std::string>>& own,
    std::shared_ptr<const vexil_io::StoreWrapper> own_wrapper, const std::map<std::string, std::string>& connection,
    const std::shared_ptr<const vexil_io::StoreWrapper>& connection_wrapper);

namespace table {

// An age limit as the cleanup takes it: whole seconds (rounded down) and
// the nanoseconds past them.
vexil::dataset::cleanup::MaxAge cleanup_age(std::chrono::nanoseconds age);

// What the engine's index build is given for a request.
struct IndexBuild {
  IndexType kind;
  std::shared_ptr<const IndexParams> params;
};

// One index entry of the version as a table lists it: its name, the kind
// its statistics name and the names of its fields.
Task<Result<IndexConfig>> index_config_of(vexil::dataset::Dataset ds, vexil_table::format::IndexMetadata entry);

// The engine's parameter record for what the table planned.
Result<std::shared_ptr<const vexil::index::IndexParams>> engine_index_params(const IndexBuild& build);

// The checks and defaults of index creation, without building anything.
Task<Result<IndexBuild>> plan_index_build(const NativeTable& table, IndexRequest request);

}  // namespace table

}  // namespace vexildb
