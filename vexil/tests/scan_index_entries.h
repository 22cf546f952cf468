// Index entries made by hand for tests: an index extended without being
// rebuilt has several entries of one name, each trained on and covering
// fragments of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_fixture.h"
#include "pv/base/random.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/index.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::dataset::scanner::index_entries {

using vexil::index::ScalarIndexKind;
using vexil::index::testing::block_on;
using vexil_table::format::IndexMetadata;

inline vexil_table::format::Uuid new_uuid() {
  vexil_table::format::Uuid u;
  pv::os_random_bytes(u);
  u[6] = uint8_t((u[6] & 0x0F) | 0x40);
  u[8] = uint8_t((u[8] & 0x3F) | 0x80);
  return u;
}

// The handle with only the fragments at these positions, so that an index
// trained on it holds their rows and nothing else.
inline Dataset restricted(const Dataset& ds, const std::vector<size_t>& positions) {
  auto m = std::make_shared<vexil_table::format::Manifest>(ds.manifest());
  auto kept = std::make_shared<std::vector<vexil_table::format::Fragment>>();
  for (size_t p : positions) kept->push_back(ds.fragments()[p]);
  m->fragments = std::move(kept);
  Dataset out = ds;
  out.set_manifest(std::move(m), ds.manifest_file());
  return out;
}

// One entry named `name` on `column`, trained on the fragments at
// `positions` and claiming them.
inline IndexMetadata entry(const Dataset& ds, const std::string& name, const std::string& column, bool inverted,
                           const std::vector<size_t>& positions, ScalarIndexKind kind = ScalarIndexKind::BTree) {
  IndexMetadata m;
  m.uuid = new_uuid();
  const auto uuid = vexil_table::format::uuid_to_string(m.uuid);
  const Dataset part = restricted(ds, positions);
  if (inverted) {
    auto st = block_on(vexil::index::scalar::build_inverted_index(part, column, uuid, {}));
    EXPECT_TRUE(st.has_value()) << st.error().display();
    m.index_details = vexil::index::index_details_for_kind(ScalarIndexKind::Inverted);
  } else {
    auto details =
        block_on(vexil::index::scalar::build_scalar_index(part, column, uuid, vexil::index::ScalarIndexParams(kind)));
    EXPECT_TRUE(details.has_value()) << details.error().display();
    if (details) m.index_details = details.value();
  }
  m.name = name;
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), column);
  EXPECT_NE(field, nullptr);
  if (field) m.fields = {field->id};
  m.dataset_version = ds.version();
  m.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  for (size_t p : positions) m.fragment_bitmap->add(uint32_t(ds.fragments()[p].id));
  return m;
}

}  // namespace vexil::dataset::scanner::index_entries
