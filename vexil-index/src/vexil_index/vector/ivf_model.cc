/*
 * Keeps the row layout of an IVF model's partitions and converts the model to and from its
 * protobuf message. Entry p of offsets and entry p of lengths describe the same partition, so the
 * two lists must grow together. A partition number becomes a row range through
 * ivf_partition_row_range, which relies on that pairing.
 */
#include "vexil_index/vector/ivf_model.h"

#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector::ivf {

void IvfModel::add_partition(uint32_t length) {
  // Worked out before either push, while back() still means the previous partition. Lengths 3, 5,
  // 2 give offsets 0, 3, 8.
  const uint64_t offset = (offsets.empty() ? 0 : offsets.back()) + (lengths.empty() ? 0 : lengths.back());
  offsets.push_back(offset);
  lengths.push_back(length);
}

size_t IvfModel::size_of_children() const {
  // Counts capacity rather than size, so reserved but unused room is included.
  size_t n = offsets.capacity() * sizeof(uint64_t) + lengths.capacity() * sizeof(uint32_t);
  if (centroids) n += centroids->get_array_memory_size();
  return n;
}

void debug_fmt(pv::DebugWriter& w, const IvfModel& m) {
  w.record("IvfModel")
      .field_with("centroids",
                  [&](pv::DebugWriter& d) {
                    if (m.centroids) {
                      d.write("Some(" + m.centroids->to_string() + ")");
                    } else {
                      d.write("None");
                    }
                  })
      .field("offsets", m.offsets)
      .field("lengths", m.lengths)
      .finish();
}

Result<pb::Ivf> ivf_model_to_pb(const IvfModel& model) {
  pb::Ivf out;
  out.lengths = model.lengths;
  out.offsets = model.offsets;
  // Without centroids the tensor stays unset, and ivf_model_from_pb then leaves them absent again.
  if (model.centroids) out.centroids_tensor = PV_TRY(fixed_size_list_to_tensor(*model.centroids));
  return out;
}

Result<pb::Pq> product_quantizer_to_pb(uint32_t num_bits, uint64_t num_sub_vectors, uint64_t dimension,
                                       const col::FixedSizeListArray& codebook) {
  pb::Pq out;
  // The codebook travels only as a tensor; the message's plain codebook list is left empty.
  out.codebook_tensor = PV_TRY(fixed_size_list_to_tensor(codebook));
  out.num_bits = num_bits;
  // The message fields are 32 bits wide, so this count and the dimension must be below 2^32.
  out.num_sub_vectors = uint32_t(num_sub_vectors);
  out.dimension = uint32_t(dimension);
  return out;
}

}  // namespace vexil_index::vector::ivf

namespace vexil_index::vector::ivf::storage {

namespace {
constexpr std::string_view kTarget = "vexil_index::vector::ivf::storage";
}

Result<IvfModel> ivf_model_from_pb(pb::Ivf message) {
  IvfModel model;
  if (message.centroids_tensor) {
    PV_DEBUG(kTarget, "Ivf: loading IVF centroids from index format v2");
    model.centroids = PV_TRY(utils::tensor_to_fixed_size_list(*message.centroids_tensor));
  } else if (!message.centroids.empty()) {
    PV_DEBUG(kTarget, "Ivf: loading IVF centroids from index format v1");
    // Also keeps the division below from dividing by zero.
    if (message.lengths.empty())
      return pv::Err(Error::index("Ivf: " + std::to_string(message.centroids.size()) +
                                  " centroid values but no partition lengths"));
    // One centroid per partition length: 6 values with 2 lengths make dimension 3.
    size_t dim = message.centroids.size() / message.lengths.size();
    // The list width is a signed 32-bit number, so the cast below needs this limit.
    if (dim > size_t(INT32_MAX))
      return pv::Err(Error::index("Ivf: centroid dimension " + std::to_string(dim) + " is too large"));
    auto values = array_from_vector<col::Float32Type>(std::move(message.centroids));
    model.centroids = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(values, int32_t(dim)));
  }
  if (!message.offsets.empty()) {
    model.offsets = std::move(message.offsets);
  } else {
    // Lengths 4, 0, 6 give offsets 0, 4, 4; an empty partition shares its offset with the next.
    // The sum is 64-bit, as 32-bit lengths may add up past 2^32.
    uint64_t running = 0;
    model.offsets.reserve(message.lengths.size());
    for (uint32_t len : message.lengths) {
      model.offsets.push_back(running);
      running += len;
    }
  }
  // Can only fail for offsets stored in the message, and must run before the lengths are moved
  // out.
  if (model.offsets.size() != message.lengths.size()) {
    return pv::Err(Error::index("Ivf: " + std::to_string(model.offsets.size()) + " partition offsets but " +
                                std::to_string(message.lengths.size()) + " partition lengths"));
  }
  model.lengths = std::move(message.lengths);
  return model;
}

Result<std::pair<uint64_t, uint64_t>> ivf_partition_row_range(const IvfModel& model, size_t p) {
  // Both lists are checked because the fields are public and a caller may have filled them
  // unevenly.
  if (p >= model.num_partitions() || p >= model.offsets.size())
    return pv::Err(Error::index("partition " + std::to_string(p) + " is not below the " +
                                std::to_string(model.num_partitions()) + " partitions of the IVF model"));
  // The end is exclusive: offset 8 and length 2 give 8 and 10, and an empty partition gives two
  // equal numbers.
  return std::pair<uint64_t, uint64_t>(model.offsets[p], model.offsets[p] + model.lengths[p]);
}

}  // namespace vexil_index::vector::ivf::storage
