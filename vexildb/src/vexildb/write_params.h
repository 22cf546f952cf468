// What a dataset write may be given through the table layer: creating a
// table and adding rows to one take the same parameters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vexil_io/object_store.h"

namespace vexildb::connection {

enum class WriteMode : uint8_t { Create, Append, Overwrite };
struct WriteParams {
  WriteMode mode = WriteMode::Create;
  std::optional<uint64_t> max_rows_per_file;
  std::optional<uint64_t> max_rows_per_group;
  std::optional<std::map<std::string, std::string>> storage_options;
  // A store wrapper the caller set itself.
  std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper;
};

}  // namespace vexildb::connection
