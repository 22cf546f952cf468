#include "vexil_file/datatypes/dictionary.h"

#include <fmt/format.h>

#include "vexil_io/value_reads.h"

namespace vexil_file::datatypes {

namespace col = pv::columnar;
using col::TypeId;
using vexil_core::Error;
using vexil_core::Status;
using vexil_core::datatypes::Field;

namespace {

bool is_variable_width(const col::DataType& t) {
  return t.id() == TypeId::Binary || t.id() == TypeId::LargeBinary || t.id() == TypeId::Utf8 ||
         t.id() == TypeId::LargeUtf8;
}

// The value types the writer stores as plain pages. The floating-point and
// decimal types are read too, although a narrower list (integers only)
// would refuse them: the manifest writer stores dictionaries of those types,
// and refusing them here would leave every table holding one unreadable.
bool is_plain_value_type(const col::DataType& t) {
  switch (t.id()) {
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
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each child is walked as a task of its own, awaited before the next: the
// nesting of the schema sets no bound here.
pv::runtime::Task<Status> load_field_dictionary(Field& field, vexil_io::encodings::ReaderRef reader) {
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(field);
  if (type.id() != TypeId::Dictionary) {
    for (Field& child : field.children) {
      auto st = co_await load_field_dictionary(child, reader);
      if (!st) co_return st;
    }
    co_return Status{};
  }
  if (!field.dictionary)
    co_return pv::Err(
        Error::io(pv::BoxError::msg(fmt::format("dictionary field `{}` has no dictionary record", field.name))));
  const col::DataType value_type = type.dictionary_value();
  vexil_core::Result<col::ArrayRef> values = col::ArrayRef();
  const uint64_t offset = field.dictionary->offset;
  const uint64_t length = field.dictionary->length;
  if (is_variable_width(value_type)) {
    values = co_await vexil_io::utils::read_variable_width_at(reader, value_type, true, offset, length,
                                                              vexil_io::RowRangeSelection::full());
  } else if (is_plain_value_type(value_type)) {
    values = co_await vexil_io::utils::read_fixed_width_at(reader, value_type, offset, length,
                                                           vexil_io::RowRangeSelection::full());
  } else {
    co_return pv::Err(
        Error::schema(fmt::format("Does not support {} as dictionary value type", value_type.to_string())));
  }
  if (!values) co_return pv::Err(std::move(values).error());
  field.dictionary->values = std::move(values).value();
  co_return Status{};
}

pv::runtime::Task<Status> fill_schema_dictionaries(vexil_core::datatypes::Schema& schema,
                                                   vexil_io::encodings::ReaderRef reader) {
  for (Field& field : schema.fields) {
    auto st = co_await load_field_dictionary(field, reader);
    if (!st) co_return st;
  }
  co_return Status{};
}

}  // namespace vexil_file::datatypes
