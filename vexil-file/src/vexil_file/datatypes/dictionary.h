// Loading the dictionary values of a schema's dictionary-typed fields from
// the file that stores them (a first-format data file or a manifest file).
#pragma once

#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_io/encodings/encoding.h"

namespace vexil_file::datatypes {

// Fills the values of every dictionary-typed field of the subtree of
// `field`: the run of `length` values at `offset` of the file, read whole.
// Text and byte values, integers, floats and decimals are read; any other
// value type is a Schema error "Does not support {type} as dictionary value
// type". Children of a dictionary field are not visited; other fields are
// walked to any depth. The first error ends the walk; values loaded before
// it stay.
pv::runtime::Task<vexil_core::Status> load_field_dictionary(vexil_core::datatypes::Field& field,
                                                            vexil_io::encodings::ReaderRef reader);

// Loads the dictionaries of every top-level field in order, one field at a
// time, stopping at the first error.
pv::runtime::Task<vexil_core::Status> fill_schema_dictionaries(vexil_core::datatypes::Schema& schema,
                                                               vexil_io::encodings::ReaderRef reader);
inline pv::runtime::Task<vexil_core::Status> load_schema_dictionaries(vexil_core::datatypes::Schema& schema,
                                                                      vexil_io::encodings::ReaderRef reader) {
  return fill_schema_dictionaries(schema, std::move(reader));
}

}  // namespace vexil_file::datatypes
