#include "vexil_arrow/list.h"

#include "pv/columnar/compute.h"

namespace vexil_arrow {

namespace {

template <class ListT, class OffsetsT>
col::Result<std::shared_ptr<ListT>> try_new(const col::Array& values, const OffsetsT& offsets, bool large) {
  auto item = col::Field::make("item", values.type(), true);
  col::DataType type = large ? col::DataType::large_list(item) : col::DataType::list(item);
  using O = typename ListT::Offset;
  // The offsets' value buffer as it is visible (after the array's own offset).
  col::Buffer buf = offsets.values_buffer();
  int64_t len = int64_t(buf.size() / sizeof(O)) - 1;
  if (len < 0) return pv::Err(col::Error::invalid_argument("list offsets need at least one entry"));
  auto data = PV_TRY(col::ArrayData::try_new(type, len, std::nullopt, {buf}, {values.data()}));
  PV_TRY(data.validate_full());
  return std::make_shared<ListT>(std::move(data));
}

template <class ListT>
std::shared_ptr<ListT> drop_nulls(const std::shared_ptr<ListT>& array, bool large) {
  using O = typename ListT::Offset;
  if (array->len() < 1 || !array->nulls()) return array;
  const auto offs = array->value_offsets();
  const auto& values = array->values();
  const auto& nulls = *array->nulls();
  const int64_t nvalues = values->len();
  std::vector<bool> keep(size_t(nvalues), false);
  std::vector<O> new_offsets;
  new_offsets.reserve(size_t(array->len()) + 1);
  new_offsets.push_back(0);
  for (int64_t i = 0; i < array->len(); ++i) {
    const O span = offs[i + 1] - offs[i];
    const bool valid = nulls.is_valid(size_t(i));
    if (valid)
      for (O j = offs[i]; j < offs[i + 1]; ++j) keep[size_t(j)] = true;
    new_offsets.push_back(new_offsets.back() + (valid ? span : 0));
  }
  auto mask = col::BooleanArray::from_values(keep);
  auto filtered = col::filter(*values, *mask).value();
  auto item = col::Field::make("item", values->type(), values->null_count() > 0);
  col::DataType type = large ? col::DataType::large_list(item) : col::DataType::list(item);
  auto data = col::ArrayData::new_unchecked(type, array->len(), array->nulls(), {col::Buffer::from_vector(new_offsets)},
                                            {filtered->data()});
  return std::make_shared<ListT>(std::move(data));
}

template <class ListT>
col::ArrayRef referenced(const ListT& array) {
  if (array.data().buffers().empty() || array.data().buffer(0).size() == 0) return array.values()->slice(0, 0);
  const auto offs = array.value_offsets();
  return array.values()->slice(int64_t(offs[0]), int64_t(offs[size_t(array.len())] - offs[0]));
}

}  // namespace

col::Result<std::shared_ptr<col::ListArray>> list_array_try_new(const col::Array& values,
                                                                const col::Int32Array& offsets) {
  return try_new<col::ListArray>(values, offsets, false);
}
col::Result<std::shared_ptr<col::LargeListArray>> large_list_array_try_new(const col::Array& values,
                                                                           const col::Int64Array& offsets) {
  return try_new<col::LargeListArray>(values, offsets, true);
}

namespace list {
std::shared_ptr<col::ListArray> drop_null_slot_values(const std::shared_ptr<col::ListArray>& a) {
  return drop_nulls(a, false);
}
std::shared_ptr<col::LargeListArray> drop_null_slot_values(const std::shared_ptr<col::LargeListArray>& a) {
  return drop_nulls(a, true);
}
col::ArrayRef referenced_values(const col::ListArray& a) { return referenced(a); }
col::ArrayRef referenced_values(const col::LargeListArray& a) { return referenced(a); }
}  // namespace list

}  // namespace vexil_arrow
