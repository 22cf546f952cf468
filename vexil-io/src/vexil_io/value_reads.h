// Runs of column values stored at known positions of a first-format file,
// read back as arrays: fixed-stride values through the plain decoder,
// variable-width values through the binary decoder.
#pragma once

#include <cstdint>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/encodings/encoding.h"
#include "vexil_io/row_range.h"

namespace vexil_io::utils {

// True for the types a plain page stores with a fixed stride.
bool is_fixed_stride_type(const pv::columnar::DataType& t);

// The selected values of a run of `length` values of `data_type` stored at
// byte `position`. A type without a fixed stride is a Schema error
// "{type} is not a fixed stride type", raised before any read.
pv::runtime::Task<vexil_core::Result<pv::columnar::ArrayRef>> read_fixed_width_at(encodings::ReaderRef reader,
                                                                                  pv::columnar::DataType data_type,
                                                                                  uint64_t position, uint64_t length,
                                                                                  RowRangeSelection selection);

// The same for Binary, LargeBinary, Utf8 and LargeUtf8 runs; with
// `nullable` a zero-length value reads back as null. Another type is an IO
// error "Unsupported binary type: {type}", raised before any read.
pv::runtime::Task<vexil_core::Result<pv::columnar::ArrayRef>> read_variable_width_at(encodings::ReaderRef reader,
                                                                                     pv::columnar::DataType data_type,
                                                                                     bool nullable, uint64_t position,
                                                                                     uint64_t length,
                                                                                     RowRangeSelection selection);

}  // namespace vexil_io::utils
