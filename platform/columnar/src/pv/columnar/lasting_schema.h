#pragma once

#include "pv/base/lasting.h"
#include "pv/columnar/types.h"

namespace pv::columnar {

// A schema made once for the whole run of the program (see pv::lasting):
// every batch and stream of every query over it holds one.
inline SchemaRef make_lasting_schema(Fields fields, Metadata metadata = {}) {
  return pv::lasting(new Schema(std::move(fields), std::move(metadata)));
}

}  // namespace pv::columnar
