/*
 * Writes the index description messages as debug records, with one debug_fmt overload per message
 * type. A VectorIndex shows its stages, and a stage shows the one member that is set. Enumeration
 * names are listed here by position, so each list has to follow the numbering of its enumeration.
 */
#include "vexil_index/vector/pb_debug.h"

#include <string>

namespace pb::vexil::index::pb {

namespace {

// A known value by its name, any other by its number.
void enum_value(::pv::DebugWriter& w, int32_t v, std::initializer_list<const char*> names) {
  // The value is the position in the list: for the metric names, 2 prints Dot, while 7 or -1
  // prints as the number, so an unknown value still shows.
  if (v >= 0 && size_t(v) < names.size()) {
    w.write(names.begin()[v]);
  } else {
    w.write(std::to_string(v));
  }
}

}  // namespace

void debug_fmt(::pv::DebugWriter& w, const Tensor& m) {
  w.record("Tensor")
      .field_with("data_type",
                  [&](::pv::DebugWriter& x) {
                    // The order is significant: value 2 prints Float32, and a name inserted in the
                    // middle would shift all those after it.
                    enum_value(x, int32_t(m.data_type),
                               {"Bfloat16", "Float16", "Float32", "Float64", "Uint8", "Uint16", "Uint32", "Uint64"});
                  })
      .field("shape", m.shape)
      .field_with("data",
                  [&](::pv::DebugWriter& x) {
                    auto list = x.list();
                    // The step through uint8_t matters where char is signed: byte 0xFF would
                    // otherwise widen to 4294967295 instead of 255. Each byte is an item of its
                    // own, so 1000 float32 values print 4000 numbers.
                    for (char c : m.data) list.item(uint32_t(uint8_t(c)));
                    list.finish();
                  })
      .finish();
}

void debug_fmt(::pv::DebugWriter& w, const Flat&) { w.record("Flat").finish(); }

// Shows both the plain centroid list and the tensor, so the output tells which form the message
// used.
void debug_fmt(::pv::DebugWriter& w, const Ivf& m) {
  w.record("Ivf")
      .field("centroids", m.centroids)
      .field("offsets", m.offsets)
      .field("lengths", m.lengths)
      .field("centroids_tensor", m.centroids_tensor)
      .finish();
}

void debug_fmt(::pv::DebugWriter& w, const Pq& m) {
  w.record("Pq")
      .field("num_bits", m.num_bits)
      .field("num_sub_vectors", m.num_sub_vectors)
      .field("dimension", m.dimension)
      .field("codebook", m.codebook)
      .field("codebook_tensor", m.codebook_tensor)
      .finish();
}

// The type list has a single name, so any value but 0 prints as a number.
void debug_fmt(::pv::DebugWriter& w, const Transform& m) {
  w.record("Transform")
      .field("position", m.position)
      .field("shape", m.shape)
      .field_with("type", [&](::pv::DebugWriter& x) { enum_value(x, int32_t(m.type), {"Opq"}); })
      .finish();
}

void debug_fmt(::pv::DebugWriter& w, const DiskAnn& m) {
  w.record("DiskAnn")
      .field("spec", m.spec)
      .field("filename", m.filename)
      .field("r", m.r)
      .field("alpha", m.alpha)
      .field("l", m.l)
      .field("entries", m.entries)
      .finish();
}

void debug_fmt(::pv::DebugWriter& w, const VectorIndexStage& m) {
  w.record("VectorIndexStage")
      .field_with("stage",
                  [&](::pv::DebugWriter& x) {
                    // The member in a Some of its variant, None when unset.
                    auto member = [&x](const char* name, const auto& v) {
                      // Two tuples are nested, the variant inside Some, and the inner one is
                      // finished before the outer one closes.
                      auto some = x.tuple("Some");
                      some.item_with([&](::pv::DebugWriter& y) {
                        auto t = y.tuple(name);
                        t.item(v);
                        t.finish();
                      });
                      some.finish();
                    };
                    // The getters give null for a member that is not set, so the first one that is
                    // not null decides the variant.
                    if (const auto* s = m.get_flat()) {
                      member("Flat", *s);
                    } else if (const auto* s = m.get_ivf()) {
                      member("Ivf", *s);
                    } else if (const auto* s = m.get_pq()) {
                      member("Pq", *s);
                    } else if (const auto* s = m.get_transform()) {
                      member("Transform", *s);
                    } else if (const auto* s = m.get_diskann()) {
                      // The variant label is spelled Diskann, while the record inside it is named
                      // DiskAnn.
                      member("Diskann", *s);
                    } else {
                      x.write("None");
                    }
                  })
      .finish();
}

void debug_fmt(::pv::DebugWriter& w, const VectorIndex& m) {
  w.record("VectorIndex")
      .field("spec_version", m.spec_version)
      .field("dimension", m.dimension)
      .field("stages", m.stages)
      .field_with("metric_type",
                  [&](::pv::DebugWriter& x) { enum_value(x, int32_t(m.metric_type), {"L2", "Cosine", "Dot", "Hamming"}); })
      .finish();
}

}  // namespace pb::vexil::index::pb
