// Debug forms of the vector index description messages, in the record
// style of the engine's diagnostics: every field, enumerations by name.
#pragma once

#include "proto/index.pv.h"
#include "pv/base/debug.h"

namespace pb::vexil::index::pb {

void debug_fmt(::pv::DebugWriter& w, const Tensor& m);
void debug_fmt(::pv::DebugWriter& w, const Flat& m);
void debug_fmt(::pv::DebugWriter& w, const Ivf& m);
void debug_fmt(::pv::DebugWriter& w, const Pq& m);
void debug_fmt(::pv::DebugWriter& w, const Transform& m);
void debug_fmt(::pv::DebugWriter& w, const DiskAnn& m);
void debug_fmt(::pv::DebugWriter& w, const VectorIndexStage& m);
void debug_fmt(::pv::DebugWriter& w, const VectorIndex& m);

}  // namespace pb::vexil::index::pb
