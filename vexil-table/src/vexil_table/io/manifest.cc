/*
 * Writes manifest files, publishes them through a commit handler, and reads them back with checks.
 * On the write side write_manifest_file completes the manifest in memory and gives the handler a
 * writer callback, which appends dictionary values, index section, message and footer in that
 * order, because each part records positions of parts before it. On the read side read_manifest
 * takes the file's tail, finds the message through the footer, fetches a missing front when
 * needed, decodes, and checks the contents last. The write path changes the caller's manifest
 * through a reference (dictionary offsets, index position, commit time), so the manifest must
 * outlive the task.
 */
#include "vexil_table/io/manifest.h"

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_io/encodings/binary.h"
#include "vexil_io/encodings/plain.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/flags.h"
#include "vexil_table/format/pb.h"

namespace vexil_table::io::manifest {

namespace col = pv::columnar;
namespace ds = vexil_core::datatypes;
namespace tpb = ::pb::vexil::table;
using vexil_core::Error;

namespace {

constexpr const char* kTarget = "vexil_table::io::manifest";

// Gives an empty span when debug tracing is off. The fields are arguments, so the caller has built
// them by then in either case.
pv::tracing::Span debug_span(const char* name, std::vector<pv::tracing::Field> fields) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name, std::move(fields));
}

Error io_text(std::string text, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::io(vexil_core::error::box_text(std::move(text)), loc);
}

// Folds in the highest byte first, so the result does not depend on the host's byte order or on
// the alignment of p. The bytes 10 01 00 00 00 00 00 00 (hex) give 0x0110, that is 272. The caller
// must have made sure that eight bytes are there.
uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Each byte is widened to uint32_t before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first field in pre-order for each id of 0 or more, by ascending id:
// one walk, whatever the number of fields.
void first_fields_by_id(std::vector<ds::Field>& fields, std::unordered_map<int32_t, ds::Field*>& out) {
  for (auto& f : fields) {
    // try_emplace leaves an existing entry alone, which makes the first field win, and a parent is
    // entered before its children are walked. The pointers lead into the schema's own vectors and
    // hold only while no field is added or removed.
    if (f.id >= 0) out.try_emplace(f.id, &f);
    first_fields_by_id(f.children, out);
  }
}

// The choice by id comes before the type test: when the first field with an id is no dictionary, a
// later dictionary field with the same id is left out too. The returned pointers let
// write_dictionaries store offsets straight into the schema.
std::vector<ds::Field*> dictionary_fields_by_id(ds::Schema& schema) {
  std::unordered_map<int32_t, ds::Field*> first;
  first_fields_by_id(schema.fields, first);
  std::vector<ds::Field*> out;
  for (const auto& [id, f] : first) {
    if (ds::field::field_arrow_data_type(*f).id() == col::TypeId::Dictionary) out.push_back(f);
  }
  // The map is iterated in no fixed order; sorting makes the layout of the arrays in the file the
  // same for the same schema.
  std::sort(out.begin(), out.end(), [](const ds::Field* a, const ds::Field* b) { return a->id < b->id; });
  return out;
}

// Chooses the encoder in write_dictionaries: the fixed-width numbers listed here go to
// PlainEncoder. Any other type must be a byte array or the write fails.
bool plain_dictionary_value(col::TypeId t) {
  using T = col::TypeId;
  switch (t) {
    case T::Int8:
    case T::Int16:
    case T::Int32:
    case T::Int64:
    case T::UInt8:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64:
    case T::Float16:
    case T::Float32:
    case T::Float64:
    case T::Decimal128:
    case T::Decimal256:
      return true;
    default:
      return false;
  }
}

// The dictionary value arrays, in ascending field-id order.
Task<vexil_core::Status> write_dictionaries(vexil_io::ObjectWriter& writer, ds::Schema& schema) {
  if (!ds::schema::schema_has_dictionary_types(schema)) co_return vexil_core::Status();
  for (ds::Field* f : dictionary_fields_by_id(schema)) {
    if (!f->dictionary) co_return pv::Err(io_text(fmt::format("Vexil field {} misses dictionary info", f->name)));
    // Two levels are tested because the values may be absent altogether, or present as a null
    // array reference; the dereference below needs both.
    if (!f->dictionary->values || !*f->dictionary->values) {
      co_return pv::Err(
          io_text(fmt::format("Vexil field {}: is dictionary type, but misses the dictionary value array", f->name)));
    }
    col::ArrayRef values = *f->dictionary->values;
    const col::DataType& vt = values->type();
    // The zero is only a starting value: each branch below either assigns the encoder's result or
    // returns an error.
    vexil_core::Result<uint64_t> pos = uint64_t{0};
    std::vector<col::ArrayRef> arrays{values};
    if (plain_dictionary_value(vt.id())) {
      vexil_io::encodings::plain::PlainEncoder enc(writer, vt);
      pos = co_await enc.encode(std::move(arrays));
    } else if (vt.is_byte_array()) {
      vexil_io::encodings::binary::VarBinaryEncoder enc(writer);
      pos = co_await enc.encode(std::move(arrays));
    } else {
      co_return pv::Err(io_text(fmt::format("Does not support {} as dictionary value type", vt.to_string())));
    }
    if (!pos) co_return pv::Err(std::move(pos).error());
    // The position goes into the schema inside the manifest, so this has to happen before the
    // manifest is converted to its message. The length counts the array's values, not bytes.
    f->dictionary->offset = *pos;
    f->dictionary->length = static_cast<uint64_t>(values->len());
  }
  co_return vexil_core::Status();
}

}  // namespace

vexil_core::Result<format::u128> commit_timestamp_nanos(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The sign is tested before the conversion, since a negative count turned into an unsigned
  // number would become a huge one. The epoch itself, count 0, is accepted.
  if (ns < 0) {
    return pv::Err(
        vexil_core::error::invalid_input_from_str("Commit time lies before 1970-01-01T00:00:00Z and cannot be stored"));
  }
  return static_cast<format::u128>(ns);
}

Task<vexil_core::Result<uint64_t>> write_manifest(vexil_io::ObjectWriter& writer, format::Manifest& manifest,
                                                  const IndexList& indices) {
  auto dict = co_await write_dictionaries(writer, manifest.schema);
  if (!dict) co_return pv::Err(std::move(dict).error());
  // Without a list, index_section is left as it came in and is encoded that way. With a list, its
  // position must be set before the conversion below, or the message would not carry it.
  if (indices) {
    tpb::IndexSection section;
    section.indices.reserve(indices->size());
    for (const auto& i : *indices) section.indices.push_back(format::index_metadata_to_pb(i));
    auto pos = co_await vexil_io::traits::write_message(writer, section);
    if (!pos) co_return pv::Err(std::move(pos).error());
    manifest.index_section = *pos;
  }
  // The conversion takes a snapshot, so it comes after the dictionary offsets and the index
  // position are filled in. The message must also be the last thing before the footer:
  // parse_manifest_region counts everything from its length prefix up to the footer as the
  // message.
  auto message = format::manifest_to_pb(manifest);
  if (!message) co_return pv::Err(std::move(message).error());
  co_return co_await vexil_io::traits::write_message(writer, message.value());
}

Task<vexil_core::Status> write_manifest_file_to_path(vexil_io::ObjectStorePtr store, format::Manifest& manifest,
                                                     IndexList indices, os::Path path) {
  auto created = co_await vexil_io::object_store::object_store_create(*store, path);
  if (!created) co_return pv::Err(std::move(created).error());
  std::unique_ptr<vexil_io::ObjectWriter> writer = std::move(created).value();
  auto pos = co_await write_manifest(*writer, manifest, indices);
  if (!pos) co_return pv::Err(std::move(pos).error());
  // The position of the message becomes the first eight bytes of the 16-byte footer, where
  // parse_manifest_tail looks for it.
  auto st = co_await vexil_io::traits::write_magics(*writer, *pos, kManifestMajorVersion, kManifestMinorVersion,
                                                   std::span<const uint8_t>(vexil_io::utils::kMagic, 4));
  if (!st) co_return st;
  // The result of the shutdown is the result of the whole write, so success is reported only after
  // the writer has finished.
  co_return co_await vexil_io::object_writer::object_writer_shutdown(*writer);
}

namespace {

// The manifest file written, then `before_publish` awaited; when that
// fails, the file just written is removed again (a failed removal leaves
// only a file no version names). A file written straight under the
// version's own name is published by its write: `before_publish` is
// awaited before it instead.
Task<vexil_core::Status> write_manifest_file_then(std::function<Task<vexil_core::Status>()> before_publish,
                                                  vexil_io::ObjectStorePtr store, format::Manifest& manifest,
                                                  IndexList indices, os::Path path, bool publishes) {
  // The hook and the other arguments except the manifest are held by value, so they live in this
  // task's own frame for as long as it runs.
  if (publishes) {
    auto ready = co_await before_publish();
    if (!ready) co_return ready;
    co_return co_await write_manifest_file_to_path(store, manifest, std::move(indices), path);
  }
  auto st = co_await write_manifest_file_to_path(store, manifest, std::move(indices), path);
  // When the write fails, its error is returned, the hook is not awaited and no removal is tried.
  if (!st) co_return st;
  auto ready = co_await before_publish();
  // The outcome of the removal is dropped on purpose, so that the caller gets the hook's error and
  // not one from the clean-up.
  if (!ready) (void)co_await store->inner->remove(path);
  co_return ready;
}

}  // namespace

Task<commit::CommitResult<os::Path>> write_manifest_file(vexil_io::ObjectStorePtr store,
                                                         commit::CommitHandlerPtr handler, os::Path base_path,
                                                         format::Manifest& manifest, IndexList indices,
                                                         ManifestWriteConfig config,
                                                         commit::ManifestNamingScheme naming_scheme) {
  using R = commit::CommitResult<os::Path>;
  // The steps from here to the handler change the manifest in place. A failure in one of them
  // comes back as CommitError::other before the handler is called, with the fields set so far left
  // changed.
  if (config.auto_set_feature_flags) {
    auto st = feature_flags::recompute_feature_flags(manifest, config.use_move_stable_row_ids);
    if (!st) co_return R(pv::Err(commit::CommitError::other(std::move(st).error())));
  }
  auto ts = commit_timestamp_nanos(config.timestamp.value_or(std::chrono::system_clock::now()));
  if (!ts) co_return R(pv::Err(commit::CommitError::other(std::move(ts).error())));
  manifest.timestamp_nanos = *ts;
  auto st = format::manifest_update_max_fragment_id(manifest);
  if (!st) co_return R(pv::Err(commit::CommitError::other(std::move(st).error())));
  commit::ManifestWriter writer = &write_manifest_file_to_path;
  if (config.before_publish) {
    // The final path is worked out now, while base_path is still intact; it is moved into the
    // handler's call below.
    writer = [hook = config.before_publish,
              final_path = commit::manifest_path(naming_scheme, base_path, manifest.version)](
                 vexil_io::ObjectStorePtr s, format::Manifest& m, IndexList i, os::Path p) {
      // The handler chooses p. If it is the version's final path, the write itself makes the
      // version visible and the hook must come first; at any other path the handler still has a
      // publishing step to take, so the hook can follow the write.
      const bool publishes = p == final_path;
      // The lambda is no coroutine: it copies the hook into the task it returns, so that task does
      // not depend on the lambda staying alive. The manifest is still passed by reference.
      return write_manifest_file_then(hook, std::move(s), m, std::move(i), std::move(p), publishes);
    };
  }
  co_return co_await handler->commit(manifest, std::move(indices), std::move(base_path), std::move(store),
                                     std::move(writer), naming_scheme);
}

// The manifest built here lives only inside this task. It goes through no commit, so the feature
// flags, commit time and largest fragment id that write_manifest_file fills in are not computed,
// and no footer is written here.
Task<vexil_core::Result<uint64_t>> store_schema_manifest(vexil_io::ObjectWriter& writer, const format::Schema& schema) {
  format::Manifest m =
      format::manifest_new(schema, format::make_fragments({}),
                           format::data_storage_format_new(format::VexilFileVersion::Legacy), std::nullopt);
  // The data file has stored its dictionary values just before, and the
  // schema points at them: the manifest message alone follows.
  auto message = format::manifest_to_pb(m);
  if (!message) co_return pv::Err(std::move(message).error());
  co_return co_await vexil_io::traits::write_message(writer, message.value());
}

// ---- reading ------------------------------------------------------------------------

namespace {

// The fields of a schema in pre-order with their ids.
void collect_field_ids(const std::vector<ds::Field>& fields, std::vector<std::pair<int32_t, const ds::Field*>>& out) {
  for (const auto& f : fields) {
    out.emplace_back(f.id, &f);
    collect_field_ids(f.children, out);
  }
}

// Every field id is given once, at any depth, and never negative.
vexil_core::Status check_field_ids(const ds::Schema& schema) {
  std::vector<std::pair<int32_t, const ds::Field*>> ids;
  ids.reserve(schema.fields.size());
  collect_field_ids(schema.fields, ids);
  // Sorted by id, then by place in the schema: the first of a repeated id
  // comes first.
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // After the sort the smallest id stands in front, so one look finds a negative id anywhere in
  // the schema.
  if (!ids.empty() && ids.front().first < 0) {
    return pv::Err(
        io_text(fmt::format("the field `{}` has the negative id {}", ids.front().second->name, ids.front().first)));
  }
  // Equal ids are neighbours after the sort, so comparing each with the one before is enough. With
  // a=1, b=2, c=1 the order is a, c, b, and the first comparison reports id 1 for a and c.
  for (size_t k = 1; k < ids.size(); ++k) {
    if (ids[k].first == ids[k - 1].first) {
      return pv::Err(io_text(fmt::format("the field id {} is given to both `{}` and `{}`", ids[k].first,
                                         ids[k - 1].second->name, ids[k].second->name)));
    }
  }
  return {};
}

// A data file's column indices, as the readers use them: one column per
// listed field, no column given twice.
vexil_core::Status check_data_file(const format::Fragment& fragment, const format::DataFile& file) {
  auto damaged = [&](const std::string& what) {
    return pv::Err(io_text(fmt::format("fragment {}: the data file {} {}", fragment.id, file.path, what)));
  };
  if (file.path.empty()) return pv::Err(io_text(fmt::format("fragment {}: a data file has no path", fragment.id)));
  // An empty column list is accepted and leaves nothing to check below. Otherwise both lists must
  // have the same length, as entry k of one belongs to entry k of the other.
  if (!file.column_indices.empty() && file.column_indices.size() != file.fields.size()) {
    return damaged(
        fmt::format("lists {} field ids but {} column indices", file.fields.size(), file.column_indices.size()));
  }
  std::vector<bool> taken(file.column_indices.size(), false);
  for (int32_t column : file.column_indices) {
    // A negative entry claims no column, so it may occur several times. For three fields, the
    // columns 0, -1, 1 pass, 0, 3, 1 fail because 3 is past the end, and 0, 0, 1 fail because
    // column 0 is given twice.
    if (column < 0) continue;
    // This bound has to be tested before taken is indexed, since the subscript of a vector does no
    // checking of its own.
    if (size_t(column) >= taken.size()) {
      return damaged(fmt::format("places a field in column {}, past its {} fields", column, taken.size()));
    }
    if (taken[size_t(column)]) return damaged(fmt::format("gives the column {} to two fields", column));
    taken[size_t(column)] = true;
  }
  return {};
}

// Each field of a fragment is stored once: a newer data file that stores a
// field again marks it superseded (a negative id) in the older ones.
vexil_core::Status check_fragment(const format::Fragment& fragment) {
  std::vector<std::pair<int32_t, size_t>> ids;  // (field id, data file)
  for (size_t i = 0; i < fragment.files.size(); ++i) {
    // A file's own form is checked before its ids are collected, so an error there is reported
    // ahead of an id repeated across files.
    PV_TRY(check_data_file(fragment, fragment.files[i]));
    for (int32_t id : fragment.files[i].fields)
      if (id >= 0) ids.emplace_back(id, i);
  }
  // Pairs sort by field id and then by place of the file. If file 0 lists 1, 2 and file 1 lists 2,
  // 3, the order is (1,0), (2,0), (2,1), (3,1), and the third entry shows field 2 stored by both,
  // with the earlier file named first.
  std::sort(ids.begin(), ids.end());
  for (size_t k = 1; k < ids.size(); ++k) {
    if (ids[k].first != ids[k - 1].first) continue;
    const auto& first = fragment.files[ids[k - 1].second].path;
    const auto& second = fragment.files[ids[k].second].path;
    // The same file index on both neighbours means that one file lists the id twice; different
    // indices mean two files store it.
    if (ids[k].second == ids[k - 1].second) {
      return pv::Err(io_text(
          fmt::format("fragment {}: the data file {} lists the field id {} twice", fragment.id, first, ids[k].first)));
    }
    return pv::Err(io_text(fmt::format("fragment {}: the field id {} is stored by both {} and {}", fragment.id,
                                       ids[k].first, first, second)));
  }
  return {};
}

}  // namespace

// Stops at the first problem found: names, then field ids, then the fragments in their listed
// order. Names are compared at the top level only, while field ids are compared at every depth.
vexil_core::Status check_manifest_contents(const format::Manifest& manifest) {
  // Columns are found by their top-level name.
  boost::unordered_flat_set<std::string_view> names;
  // The set holds views into the names of the manifest's schema, not copies, so the schema must
  // stay unchanged while it is in use.
  names.reserve(manifest.schema.fields.size());
  for (const auto& f : manifest.schema.fields) {
    if (!names.insert(f.name).second) return pv::Err(io_text(fmt::format("two fields are named `{}`", f.name)));
  }
  PV_TRY(check_field_ids(manifest.schema));
  boost::unordered_flat_set<uint64_t> fragment_ids;
  // The fragment list is dereferenced without a test, so the caller must pass a manifest whose
  // list is set.
  fragment_ids.reserve(manifest.fragments->size());
  for (const auto& fragment : *manifest.fragments) {
    if (!fragment_ids.insert(fragment.id).second) {
      return pv::Err(io_text(fmt::format("the fragment id {} is listed twice", fragment.id)));
    }
    PV_TRY(check_fragment(fragment));
  }
  return {};
}

vexil_core::Result<format::Manifest> parse_manifest_region(const pv::Bytes& region) {
  // Twenty bytes are the 4-byte length prefix and the 16-byte footer. The test also keeps the
  // subtraction below from wrapping around.
  if (region.size() < 20) {
    return pv::Err(io_text(fmt::format(
        "Invalid format: manifest region of {} bytes is shorter than its length prefix and footer", region.size())));
  }
  const uint32_t recorded = load_u32_le(region.data());
  const uint64_t actual = region.size() - 20;
  // The recorded length must fill the region exactly. A region of 120 bytes needs a prefix of 100,
  // and the message is then bytes 4 to 103; a position that points at some other place in the file
  // is normally caught here.
  if (recorded != actual) {
    return pv::Err(
        io_text(fmt::format("Invalid format: manifest length does not match. Expected {}, got {}", recorded, actual)));
  }
  auto message = vexil_table::pb::decode_manifest(region.slice(4, actual));
  if (!message) {
    return pv::Err(vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(std::move(message).error())));
  }
  return format::manifest_from_pb(std::move(message).value());
}

vexil_core::Result<RegionAt> manifest_region_at(const pv::Bytes& tail, uint64_t file_size, uint64_t position) {
  // Tested before the subtraction below, which is unsigned and would wrap. A position equal to the
  // file size passes and gives an empty region, which parse_manifest_region refuses as too short.
  if (position > file_size) {
    return pv::Err(io_text(fmt::format("Invalid format: manifest position {} lies past the end of the {}-byte file",
                                       position, file_size)));
  }
  const uint64_t region_len = file_size - position;
  RegionAt out;
  // For a file of 100000 bytes and a tail of 65536, the tail begins at 34464. Position 40000 gives
  // a region of 60000 bytes, cut from the tail at offset 5536. Position 30000 gives 70000 bytes,
  // so the range from 30000 up to 34464 is still needed.
  if (region_len <= tail.size()) {
    out.region = tail.slice(tail.size() - region_len, region_len);
  } else {
    out.front_needed = os::ByteRange{position, file_size - tail.size()};
  }
  return out;
}

vexil_core::Result<TailParse> parse_manifest_tail(const pv::Bytes& tail, uint64_t file_size) {
  if (tail.size() < 16) return pv::Err(io_text("Invalid format: file size is smaller than 16 bytes"));
  // A tail longer than the file would make the start of the missing range, file_size less the
  // tail's size, wrap around in manifest_region_at.
  if (tail.size() > file_size) {
    return pv::Err(io_text(fmt::format("Invalid format: read {} bytes of a {}-byte file", tail.size(), file_size)));
  }
  if (std::memcmp(tail.data() + tail.size() - 4, vexil_io::utils::kMagic, 4) != 0) {
    return pv::Err(io_text("Invalid format: magic number does not match"));
  }
  // The position is read from the first eight bytes of the footer. The four version bytes between
  // it and the magic are not looked at here.
  auto at = manifest_region_at(tail, file_size, load_u64_le(tail.data() + tail.size() - 16));
  if (!at) return pv::Err(std::move(at).error());
  TailParse out;
  // On success exactly one member of the result is set: the manifest when its region lies in the
  // tail, otherwise the range to fetch.
  if (at.value().region) {
    auto m = parse_manifest_region(*at.value().region);
    if (!m) return pv::Err(std::move(m).error());
    out.manifest = std::move(m).value();
  } else {
    out.front_needed = at.value().front_needed;
  }
  return out;
}

// Runs as the last step of read_manifest_steps. The parsing functions above do not call it, so a
// manifest taken from them directly has had only its framing and decoding checked.
vexil_core::Status check_read_manifest(const os::Path& path, const format::Manifest& manifest) {
  // A manifest that names one field, fragment or column twice, or a column
  // its data file does not have, would give silently wrong rows: a damaged
  // manifest, named.
  if (auto st = check_manifest_contents(manifest); !st) return pv::Err(commit::corrupt_manifest_error(path, st.error()));
  // A manifest copied to another version's name must not pass for that
  // version: commits build on the version read, and readers would never see
  // what they publish.
  return commit::check_manifest_version(path, manifest.version);
}

namespace {

Task<vexil_core::Result<format::Manifest>> read_manifest_steps(vexil_io::ObjectStorePtr store, os::Path path,
                                                               std::optional<uint64_t> known_size) {
  uint64_t size = 0;
  // A known size saves the head request. The tail's range and the position arithmetic are computed
  // from it, so it must be the size of the file as stored.
  if (known_size) {
    size = *known_size;
  } else {
    auto meta = co_await store->inner->head(path);
    if (!meta)
      co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(meta).error())));
    size = meta.value().size;
  }
  // The comparison keeps the unsigned subtraction from wrapping for small files: 100000 bytes
  // start at 34464, while 5000 bytes start at 0 and are read whole.
  const uint64_t start = size > kTailSize ? size - kTailSize : 0;
  auto tail = co_await store->inner->get_range(path, os::ByteRange{start, size});
  if (!tail) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(tail).error())));
  pv::Bytes tail_bytes = std::move(tail).value();
  // A store that answers with other than the bytes asked for (a file cut
  // while it was read) would have its footer and message taken from the
  // wrong place: a damaged manifest, named.
  if (tail_bytes.size() != size - start && tail_bytes.size() >= 16) {
    co_return pv::Err(commit::corrupt_manifest_error(
        path, fmt::format("Invalid format: expected {} bytes of the manifest file's tail, got {}", size - start,
                          tail_bytes.size())));
  }
  // A tail under 16 bytes gets past the check above whatever length was expected, and is refused
  // here with the parser's own message.
  auto parsed = parse_manifest_tail(tail_bytes, size);
  if (!parsed) co_return pv::Err(std::move(parsed).error());
  std::optional<format::Manifest> manifest = std::move(parsed.value().manifest);
  if (!manifest) {
    // No manifest from a successful parse means that front_needed is set, so it can be
    // dereferenced.
    const os::ByteRange front = *parsed.value().front_needed;
    auto head_bytes = co_await store->inner->get_range(path, front);
    if (!head_bytes) {
      co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(head_bytes).error())));
    }
    // As for the tail: the message would be read from the wrong bytes.
    if (head_bytes.value().size() != front.size()) {
      co_return pv::Err(commit::corrupt_manifest_error(
          path, fmt::format("Invalid format: expected {} bytes of the manifest message, got {}", front.size(),
                            head_bytes.value().size())));
    }
    // The front ends where the tail begins, so joined they are the whole region from the position
    // to the end of the file: in the example of a 100000-byte file with position 30000, 4464 and
    // 65536 bytes make 70000.
    pv::Bytes region = vexil_io::utils::detail::concat(head_bytes.value(), tail_bytes);
    auto m = parse_manifest_region(region);
    if (!m) co_return pv::Err(std::move(m).error());
    manifest = std::move(m).value();
  }
  // Both ways of getting the manifest, from the tail alone or with a second request, meet here, so
  // neither goes round the checks.
  if (auto st = check_read_manifest(path, *manifest); !st) co_return pv::Err(std::move(st).error());
  co_return std::move(*manifest);
}

Task<vexil_core::Result<std::vector<format::IndexMetadata>>> read_indexes_steps(vexil_io::ObjectStorePtr store,
                                                                                os::Path path,
                                                                                const format::Manifest& manifest) {
  using R = vexil_core::Result<std::vector<format::IndexMetadata>>;
  if (!manifest.index_section) co_return R(std::vector<format::IndexMetadata>{});
  // The position is copied out before the first await and the manifest is not used after that. The
  // path must name the file that this manifest came from, since the position counts from that
  // file's start.
  const uint64_t position = *manifest.index_section;
  auto reader = co_await vexil_io::object_store::object_store_open(*store, path);
  if (!reader) co_return pv::Err(std::move(reader).error());
  auto section = co_await vexil_io::utils::read_message<tpb::IndexSection>(*reader.value(), position);
  if (!section) co_return pv::Err(std::move(section).error());
  std::vector<format::IndexMetadata> out;
  out.reserve(section.value().indices.size());
  for (auto& m : section.value().indices) {
    auto r = format::index_metadata_from_pb(std::move(m));
    // One entry that cannot be converted fails the whole read; no partial list is returned.
    if (!r) co_return pv::Err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  co_return out;
}

}  // namespace

// The reads of the store and the parsing all run inside the span.
Task<vexil_core::Result<format::Manifest>> read_manifest(vexil_io::ObjectStorePtr store, os::Path path,
                                                         std::optional<uint64_t> known_size) {
  // The path is formatted in a statement of its own, before it is moved into the task below.
  auto span =
      debug_span("read_manifest",
                 {pv::tracing::field("path", path.debug()),
                  pv::tracing::field("known_size", known_size ? fmt::format("Some({})", *known_size) : std::string("None"))});
  return pv::tracing::in_span(std::move(span), read_manifest_steps(std::move(store), std::move(path), known_size));
}

// Every call has its span, also one that finds no section to read; the
// section's read and decoding run inside it.
Task<vexil_core::Result<std::vector<format::IndexMetadata>>> read_manifest_indexes(vexil_io::ObjectStorePtr store,
                                                                                   os::Path path,
                                                                                   const format::Manifest& manifest) {
  auto span = debug_span("read_manifest_indexes", {pv::tracing::field("path", path.debug())});
  // The manifest goes into the task by reference, so the caller must keep it alive until the task
  // has read its index position.
  return pv::tracing::in_span(std::move(span), read_indexes_steps(std::move(store), std::move(path), manifest));
}

}  // namespace vexil_table::io::manifest
