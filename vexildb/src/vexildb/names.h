// Table names: which names a table may have, and how the names of the
// tables of a database are read back from a directory listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/objectstore/store.h"
#include "vexildb/error.h"

namespace vexildb {

// The extension of a table's directory: table "docs" lives in "docs.vexil".
inline constexpr std::string_view kTableExtension = "vexil";

// Accepts a non-empty name made of ASCII letters, digits, '_', '-' and '.'.
// A name too long for the store fails where its folder is made, with the
// store's error.
Result<void> check_table_name(std::string_view name);

// InvalidTableName with the reason "Name is not valid URL".
Error invalid_location_error(std::string_view name);

// The entry names directly under a listed directory: sub-directories first,
// then objects, each group in listing order.
std::vector<std::string> list_dir_names(const pv::objectstore::ListResult& listing);

// The table name of a directory entry ("a.b.vexil" gives "a.b"), or nothing
// when the entry is not a table directory.
std::optional<std::string> table_name_of_entry(std::string_view entry);

// The SQL literal of a text value: single quotes around it, every quote
// inside doubled. Predicates built from outside values use this, never
// plain concatenation.
std::string quote_literal(std::string_view value);

}  // namespace vexildb
