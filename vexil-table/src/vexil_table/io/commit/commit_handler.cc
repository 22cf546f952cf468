#include "vexil_table/io/commit/commit_handler.h"

#include <fmt/format.h>

namespace vexil_table::io::commit {

void CommitError::debug_fmt(pv::DebugWriter& w) const {
  if (is_conflict()) {
    w.write("CommitConflict");
    return;
  }
  w.tuple("OtherError").item_with([&](pv::DebugWriter& iw) { iw.write(other_error()->debug()); }).finish();
}

vexil_core::Error CommitError::into_engine_error(uint64_t version) && {
  if (auto* o = std::get_if<OtherError>(&v_)) return std::move(o->error);
  return vexil_core::Error::commit_conflict(
      version, vexil_core::error::box_text(fmt::format("another writer published version {} first", version)));
}

}  // namespace vexil_table::io::commit
