/*
 * Turns a type, a position and a length into a decoder and awaits the selected rows from it. The
 * fixed-stride path checks the type itself, while the variable-width path leaves that to the
 * decoder's factory. Either way a refused type returns before `get` is called.
 */
#include "vexil_io/value_reads.h"

#include "vexil_io/encodings/binary.h"
#include "vexil_io/encodings/plain.h"

namespace vexil_io::utils {

namespace col = pv::columnar;
using col::TypeId;
using vexil_core::Error;
using vexil_core::Result;

bool is_fixed_stride_type(const col::DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::FixedSizeBinary:
    case TypeId::FixedSizeList:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return true;
    // A type missing from the list above is refused by read_fixed_width_at, so a new fixed-stride
    // type has to be added there.
    default:
      return false;
  }
}

pv::runtime::Task<Result<col::ArrayRef>> read_fixed_width_at(encodings::ReaderRef reader, col::DataType data_type,
                                                             uint64_t position, uint64_t length,
                                                             RowRangeSelection selection) {
  // Must come before the decoder is built, since `data_type` is moved into it.
  if (!is_fixed_stride_type(data_type))
    co_return pv::Err(Error::schema(data_type.to_string() + " is not a fixed stride type"));
  // The decoder is a local of the coroutine, so it stays alive while its reads are awaited.
  encodings::plain::PlainDecoder decoder(std::move(reader), std::move(data_type), position, length);
  co_return co_await decoder.get(std::move(selection));
}

pv::runtime::Task<Result<col::ArrayRef>> read_variable_width_at(encodings::ReaderRef reader, col::DataType data_type,
                                                                bool nullable, uint64_t position, uint64_t length,
                                                                RowRangeSelection selection) {
  auto decoder = encodings::binary::BinaryDecoder::for_type(data_type, std::move(reader), position, length, nullable);
  if (!decoder) co_return pv::Err(std::move(decoder).error());
  co_return co_await decoder.value().get(std::move(selection));
}

}  // namespace vexil_io::utils
