// Finding the fields of one schema that the fields of another name.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil_core/datatypes/schema.h"

namespace vexil_core::datatypes::schema {

// For each of `named`, the field of `s` its name leads to as
// `schema_field_by_path` finds it, or null. Plain names are matched in place
// where the two lists agree and through one index otherwise, so that a pass
// over every field of a wide schema stays linear; dotted names are followed
// along their path.
std::vector<const Field*> schema_fields_named_by(const Schema& s, const std::vector<Field>& named);
std::vector<const Field*> schema_fields_named_by(const Schema& s, const std::vector<const Field*>& named);

// The first field, at any depth and in schema order (a field before its
// children), whose id is `id`; null when none has it.
const Field* schema_field_by_id(const Schema& s, int32_t id);

}  // namespace vexil_core::datatypes::schema
