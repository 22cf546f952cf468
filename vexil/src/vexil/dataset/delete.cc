#include "vexil/dataset/delete.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

#include "pv/columnar/array.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/task_set.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/transaction.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_query/planner.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset {

using vexil_core::Error;

namespace {

// Files one fragment's outcome: emptied, changed, or left as it was.
void record_delete_outcome(FragmentDeleteOutcome outcome, std::vector<Fragment>& updated_fragments,
                           std::vector<uint64_t>& deleted_fragment_ids) {
  auto [prior, updated] = std::move(outcome);
  if (!updated) {
    deleted_fragment_ids.push_back(prior.id);
  } else if (!(*updated == prior)) {
    updated_fragments.push_back(std::move(*updated));
  }
}

}  // namespace

Task<vexil_core::Status> collect_delete_results(PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes,
                                                std::vector<Fragment>& updated_fragments,
                                                std::vector<uint64_t>& deleted_fragment_ids) {
  while (auto item = co_await outcomes()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    record_delete_outcome(std::move(*item).value(), updated_fragments, deleted_fragment_ids);
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

void extend_deletions_with_addresses(vexil_core::utils::deletion::DeletionVector& dv,
                                     std::span<const uint32_t> offsets) {
  namespace ud = vexil_core::utils::deletion;
  if (std::holds_alternative<ud::NoDeletions>(dv.value) && !offsets.empty() &&
      offsets.size() < ud::kDeletionSetMaxLen) {
    dv.value = std::unordered_set<uint32_t>(offsets.begin(), offsets.end());
    return;
  }
  ud::deletion_vector_extend(dv, offsets);
}

void extend_deletions_with_bitmap(vexil_core::utils::deletion::DeletionVector& dv,
                                  const vexil_core::utils::mask::Bitmap& offsets) {
  // A bitmap takes the offsets whole; the other forms grow by the rules of
  // deletion_vector_extend.
  if (auto* b = std::get_if<vexil_core::utils::mask::Bitmap>(&dv.value)) {
    *b |= offsets;
    return;
  }
  std::vector<uint32_t> values(offsets.cardinality());
  offsets.toUint32Array(values.data());
  vexil_core::utils::deletion::deletion_vector_extend(dv, values, true);
}

Task<vexil_core::Result<vexil_core::utils::deletion::DeletionVector>> current_deletions(const FileFragment& fragment) {
  auto held = co_await fragment.cached_deletion_vector();
  if (!held) co_return pv::Err(std::move(held).error());
  if (!held.value()) co_return vexil_core::utils::deletion::DeletionVector::none();
  co_return vexil_core::utils::deletion::DeletionVector(**held.value());
}

Task<vexil_core::Result<std::optional<PreparedDeletions>>> prepare_deletions(
    const FileFragment& fragment, uint64_t read_version, vexil_core::utils::deletion::DeletionVector dv) {
  namespace del = vexil_table::io::deletion;
  auto physical = co_await fragment.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto fit = del::check_deletion_vector(dv, physical.value());
  if (!fit) co_return pv::Err(std::move(fit).error());
  if (fit.value() == del::DeletionFit::AllRowsDeleted) co_return std::optional<PreparedDeletions>();
  PreparedDeletions out{fragment.metadata(), std::nullopt, std::move(dv)};
  auto file = del::encode_deletion_file(fragment.dataset()->base, out.updated.id, read_version,
                                        del::random_deletion_file_id(), out.dv);
  if (!file) co_return pv::Err(std::move(file).error());
  out.file = std::move(file).value();
  // No deletions left: the fragment names no deletion file any more.
  out.updated.deletion_file.reset();
  if (out.file) out.updated.deletion_file = out.file->record;
  co_return std::optional<PreparedDeletions>(std::move(out));
}

Fragment deletions_stored(const FileFragment& fragment, PreparedDeletions prepared) {
  if (prepared.file) {
    vexil_core::cache::metadata_cache_insert<vexil_core::utils::deletion::DeletionVector>(
        fragment.dataset()->metadata_cache, prepared.file->path.as_str(),
        std::make_shared<const vexil_core::utils::deletion::DeletionVector>(std::move(prepared.dv)));
  }
  return std::move(prepared.updated);
}

Task<vexil_core::Result<std::optional<Fragment>>> store_deletions(const FileFragment& fragment, uint64_t read_version,
                                                                  vexil_core::utils::deletion::DeletionVector dv,
                                                                  vexil_io::ObjectStorePtr store) {
  auto prepared = co_await prepare_deletions(fragment, read_version, std::move(dv));
  if (!prepared) co_return pv::Err(std::move(prepared).error());
  if (!prepared.value()) co_return std::optional<Fragment>();
  if (const auto& file = prepared.value()->file) {
    auto put = co_await vexil_io::object_store::object_store_put(store ? *store : *fragment.dataset()->object_store,
                                                                 file->path, file->bytes);
    if (!put) co_return pv::Err(std::move(put).error());
  }
  co_return std::optional<Fragment>(deletions_stored(fragment, std::move(*prepared.value())));
}

vexil_core::Result<const pv::columnar::UInt64Array*> deleted_row_addresses(const pv::columnar::RecordBatch& batch) {
  auto column = batch.column_by_name("_rowaddr");
  const auto* addrs = column ? pv::columnar::as_primitive<pv::columnar::UInt64Type>(*column) : nullptr;
  if (!addrs) return pv::Err(Error::internal("Expected a UInt64 _rowaddr column in the batches of a delete"));
  return addrs;
}

Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv) {
  std::vector<uint32_t> offsets;
  while (auto item = co_await batches()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    auto addrs = deleted_row_addresses(item->value());
    if (!addrs) co_return pv::Err(std::move(addrs).error());
    offsets.clear();
    offsets.reserve(addrs.value()->values().size());
    for (uint64_t a : addrs.value()->values()) offsets.push_back(static_cast<uint32_t>(a));
    extend_deletions_with_addresses(dv, offsets);
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset::fragment

// ---- deleting by predicate -------------------------------------------------------

namespace vexil::dataset {

namespace {

// Trimmed of white space and lower-cased by Unicode rules. White space is
// what the Unicode White_Space property names (no-break spaces among it,
// the separator controls U+001C..U+001F not), as the predicate's own
// parser never treats those controls as space.
std::string folded(const std::string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_hasBinaryProperty(u.char32At(start), UCHAR_WHITE_SPACE)) start = u.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = u.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(u.char32At(before), UCHAR_WHITE_SPACE)) break;
    end = before;
  }
  icu::UnicodeString kept(u, start, end - start);
  kept.toLower();
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// The filter's planned form when it is a boolean literal. It is planned as
// the fragment scans plan it: over the dataset's columns and the row columns.
vexil_core::Result<std::optional<bool>> literal_filter(const Dataset& ds, const std::string& predicate) {
  const pv::columnar::Schema columns = vexil_core::datatypes::schema::schema_to_arrow_schema(ds.schema());
  pv::columnar::Fields fields = columns.fields();
  fields.push_back(vexil_core::row_id_field());
  fields.push_back(vexil_core::row_addr_field());
  auto planner = vexil_query::planner::new_planner(
      std::make_shared<const pv::columnar::Schema>(std::move(fields), columns.metadata()));
  auto parsed = PV_TRY(vexil_query::planner::parse_filter(planner, predicate));
  auto optimized = PV_TRY(vexil_query::planner::optimize_expr(planner, parsed));
  if (optimized->kind != pv::query::ExprKind::Literal) return std::optional<bool>();
  if (optimized->value.type() != pv::columnar::DataType::boolean() || optimized->value.is_null()) {
    return std::optional<bool>();
  }
  return optimized->value.as_bool();
}

PullFn<vexil_core::Result<pv::columnar::RecordBatch>> pull_stream(pv::query::SendableRecordBatchStream s) {
  auto shared = std::shared_ptr<pv::query::RecordBatchStream>(std::move(s));
  return [shared]() -> Task<std::optional<vexil_core::Result<pv::columnar::RecordBatch>>> {
    auto item = co_await shared->next();
    if (!item) co_return std::nullopt;
    if (!*item)
      co_return vexil_core::Result<pv::columnar::RecordBatch>(
          pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error())));
    co_return vexil_core::Result<pv::columnar::RecordBatch>(std::move(*item).value());
  };
}

}  // namespace

Task<vexil_core::Result<FragmentDeleteOutcome>> delete_fragment_rows(DatasetPtr dataset, Fragment fragment,
                                                                     std::string predicate,
                                                                     vexil_io::ObjectStorePtr store) {
  using Out = FragmentDeleteOutcome;
  const Fragment prior = fragment;
  const fragment::FileFragment handle(scanner::version_source(*dataset)->fragment_dataset(), fragment);
  auto current = co_await fragment::current_deletions(handle);
  if (!current) co_return pv::Err(std::move(current).error());
  auto dv = std::move(current).value();
  const uint64_t start_len = vexil_core::utils::deletion::deletion_vector_len(dv);

  const std::string f = folded(predicate);
  if (f == "false") co_return Out{prior, prior};
  if (f == "true") co_return Out{prior, std::nullopt};

  auto scanner = scanner::scan(*dataset);
  // Nothing is read after the filter: only its own columns are read.
  scanner.set_fragments({fragment})
      .with_row_address()
      .materialization_style({scanner::MaterializationStyle::Kind::LateAll, {}});
  scanner.set_sql_filter(predicate);
  if (auto s = scanner.project_str_columns({}); !s) co_return pv::Err(std::move(s).error());
  auto literal = literal_filter(*dataset, predicate);
  if (!literal) co_return pv::Err(std::move(literal).error());
  if (literal.value()) {
    if (*literal.value()) co_return Out{prior, std::nullopt};
    co_return Out{prior, prior};
  }
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto collected = co_await fragment::collect_deleted_row_offsets(pull_stream(std::move(stream).value()), dv);
  if (!collected) co_return pv::Err(std::move(collected).error());
  if (vexil_core::utils::deletion::deletion_vector_len(dv) == start_len) co_return Out{prior, prior};

  if (!store) store = dataset->object_store();
  auto stored = co_await fragment::store_deletions(handle, dataset->version(), std::move(dv), std::move(store));
  if (!stored) co_return pv::Err(std::move(stored).error());
  co_return Out{prior, std::move(stored).value()};
}

Task<vexil_core::Result<std::optional<fragment::FileFragment>>> delete_rows(fragment::FileFragment fragment,
                                                                            std::string predicate) {
  using Out = std::optional<fragment::FileFragment>;
  const fragment::FragmentDatasetRef listed = fragment.dataset();
  if (!listed || !listed->handle) {
    co_return pv::Err(Error::internal(
        fmt::format("Fragment {} was not listed from a dataset handle: its rows cannot be deleted", fragment.id())));
  }
  auto outcome = co_await delete_fragment_rows(listed->handle, fragment.metadata(), std::move(predicate));
  if (!outcome) co_return pv::Err(std::move(outcome).error());
  auto& after = outcome.value().second;
  if (!after) co_return Out();
  co_return Out(fragment::FileFragment(listed, std::move(*after)));
}

namespace {

// One fragment's deletions as written, with the number of matched offsets
// they hold.
struct WrittenDeletions {
  uint32_t fragment = 0;
  size_t offsets = 0;
  vexil_core::Result<FragmentDeleteOutcome> outcome = pv::Err(Error::internal("not written"));
};

Task<vexil_core::Result<FragmentDeleteOutcome>> delete_scanned_rows(fragment::FileFragment file,
                                                                    std::vector<uint32_t> offsets,
                                                                    uint64_t read_version,
                                                                    vexil_io::ObjectStorePtr store);

Task<WrittenDeletions> write_matched(fragment::FileFragment file, uint32_t id, std::vector<uint32_t> offsets,
                                     uint64_t read_version, vexil_io::ObjectStorePtr store) {
  WrittenDeletions out;
  out.fragment = id;
  out.offsets = offsets.size();
  out.outcome = co_await delete_scanned_rows(std::move(file), std::move(offsets), read_version, std::move(store));
  co_return out;
}

}  // namespace

Task<vexil_core::Status> delete_matched_rows(DatasetPtr dataset,
                                             PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                             size_t limit, std::vector<Fragment>& updated_fragments,
                                             std::vector<uint64_t>& deleted_fragment_ids,
                                             vexil_io::ObjectStorePtr store) {
  if (!store) store = dataset->object_store();
  // The version's own fragment records and opened state serve the writes.
  const auto source = scanner::version_source(*dataset);
  const auto& fd = source->fragment_dataset();
  std::unordered_map<uint32_t, const Fragment*> by_id;
  for (const Fragment& f : *fd->manifest->fragments) by_id.emplace(uint32_t(f.id), &f);
  const uint64_t version = dataset->version();
  limit = std::max<size_t>(limit, 1);

  std::unordered_map<uint32_t, std::vector<uint32_t>> matched;
  std::unordered_map<uint32_t, WrittenDeletions> written;
  pv::runtime::TaskSet<WrittenDeletions> running(pv::runtime::io_executor());
  std::optional<Error> failure;
  auto join_one = [&]() -> Task<void> {
    auto next = co_await running.join_next();
    if (!next) co_return;
    if (!*next) {
      if (!failure) failure = vexil_core::error_from_join_error(next->error());
      co_return;
    }
    WrittenDeletions w = std::move(*next).value();
    if (!w.outcome && !failure) failure = vexil_core::clone_error(w.outcome.error());
    // Of two writes of one fragment, the one given more rows holds.
    const uint32_t id = w.fragment;
    auto have = written.find(id);
    if (have == written.end()) {
      written.emplace(id, std::move(w));
    } else if (w.offsets > have->second.offsets) {
      have->second = std::move(w);
    }
  };
  // Writes the fragment's offsets matched so far; at most `limit` at once.
  auto write = [&](uint32_t id) -> Task<void> {
    auto f = by_id.find(id);
    auto m = matched.find(id);
    if (f == by_id.end() || m == matched.end()) co_return;
    while (running.size() >= limit && !failure) co_await join_one();
    if (failure) co_return;
    fragment::FileFragment file(fd, std::shared_ptr<const Fragment>(fd->manifest->fragments, f->second));
    running.spawn(write_matched(std::move(file), id, m->second, version, store));
  };

  // A scan in fragment order has finished a fragment once its rows move on
  // to another: that fragment's file is written while the scan goes on.
  std::optional<uint32_t> current;
  std::unordered_map<uint32_t, size_t> sent;  // offsets each fragment's write was given
  while (!failure) {
    auto item = co_await batches();
    if (!item) break;
    if (!*item) {
      failure = std::move(*item).error();
      break;
    }
    auto addrs = fragment::deleted_row_addresses(item->value());
    if (!addrs) {
      failure = std::move(addrs).error();
      break;
    }
    for (uint64_t a : addrs.value()->values()) {
      const auto id = uint32_t(a >> 32);
      if (current && *current != id && !sent.contains(*current)) {
        sent[*current] = matched[*current].size();
        co_await write(*current);
      }
      current = id;
      matched[id].push_back(uint32_t(a));
    }
  }
  if (!failure) {
    // The fragments still open, and those met again after their file was
    // written (a scan in another order), are written with all their rows.
    for (const auto& [id, offsets] : matched) {
      auto s = sent.find(id);
      if (s != sent.end() && s->second == offsets.size()) continue;
      sent[id] = offsets.size();
      co_await write(id);
    }
  }
  // Nothing is left running behind the answer, whatever it is.
  while (!running.empty()) co_await join_one();
  if (failure) co_return pv::Err(std::move(*failure));

  for (const Fragment& f : *fd->manifest->fragments) {
    auto w = written.find(uint32_t(f.id));
    if (w == written.end()) continue;
    // A write given fewer offsets than the fragment matched was superseded.
    if (w->second.offsets != matched[uint32_t(f.id)].size())
      co_return pv::Err(Error::internal(fmt::format("the deletions of fragment {} were not all written", f.id)));
    record_delete_outcome(std::move(w->second.outcome).value(), updated_fragments, deleted_fragment_ids);
  }
  co_return vexil_core::Status{};
}

namespace {

using OutcomeRunner = pv::runtime::BufferUnordered<vexil_core::Result<FragmentDeleteOutcome>>;

PullFn<vexil_core::Result<FragmentDeleteOutcome>> pull_outcomes(std::shared_ptr<OutcomeRunner> runner) {
  return [runner]() -> Task<std::optional<vexil_core::Result<FragmentDeleteOutcome>>> {
    co_return co_await runner->next();
  };
}

// One fragment's share of a scanned delete: its matching offsets added to
// the rows it had deleted.
Task<vexil_core::Result<FragmentDeleteOutcome>> delete_scanned_rows(fragment::FileFragment file,
                                                                    std::vector<uint32_t> offsets,
                                                                    uint64_t read_version,
                                                                    vexil_io::ObjectStorePtr store) {
  using Out = FragmentDeleteOutcome;
  const Fragment prior = file.metadata();
  auto dv = co_await fragment::current_deletions(file);
  if (!dv) co_return pv::Err(std::move(dv).error());
  const uint64_t start_len = vexil_core::utils::deletion::deletion_vector_len(dv.value());
  fragment::extend_deletions_with_addresses(dv.value(), offsets);
  if (vexil_core::utils::deletion::deletion_vector_len(dv.value()) == start_len) co_return Out{prior, prior};
  auto stored = co_await fragment::store_deletions(file, read_version, std::move(dv).value(), std::move(store));
  if (!stored) co_return pv::Err(std::move(stored).error());
  co_return Out{prior, std::move(stored).value()};
}

// The delete of a filter that reads data: one scan of every fragment finds
// the matching rows (the filter planned once); their deletion files are
// written while the scan goes on.
Task<vexil_core::Status> delete_by_one_scan(DatasetPtr ds, const std::string& predicate, size_t limit, op::Delete& del,
                                            vexil_io::ObjectStorePtr store) {
  auto scan = scanner::scan(*ds);
  // Nothing is read after the filter: only its own columns are read.
  scan.with_row_address().materialization_style({scanner::MaterializationStyle::Kind::LateAll, {}});
  scan.set_sql_filter(predicate);
  if (auto s = scan.project_str_columns({}); !s) co_return pv::Err(std::move(s).error());
  auto stream = co_await scan.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return co_await delete_matched_rows(ds, pull_stream(std::move(stream).value()), limit, del.updated_fragments,
                                         del.deleted_fragment_ids, std::move(store));
}

}  // namespace

Task<vexil_core::Status> delete_rows(Dataset& dataset, std::string predicate) {
  // The predicate is planned before any fragment is read; a version
  // without fragments plans nothing and commits an empty delete. "true" and
  // "false" are literals without planning.
  std::optional<bool> literal;
  if (const std::string f = folded(predicate); dataset.fragments().empty()) {
  } else if (f != "true" && f != "false") {
    auto planned = literal_filter(dataset, predicate);
    if (!planned) co_return pv::Err(std::move(planned).error());
    literal = planned.value();
  } else {
    literal = f == "true";
  }
  auto shared = std::make_shared<const Dataset>(dataset);
  auto fragments = std::make_shared<std::vector<Fragment>>(shared->fragments());
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  if (!cpus) co_return pv::Err(std::move(cpus).error());
  op::Delete del;
  del.predicate = predicate;
  // The deletion files and the transaction file are written without
  // waiting on the disk for each: the commit flushes them all in one round,
  // with its manifest, before it publishes the version.
  vexil_io::ObjectStorePtr writes = shared->object_store();
  if (auto deferring = vexil_io::object_store::object_store_deferring_flushes(*writes))
    writes = std::make_shared<const vexil_io::ObjectStore>(std::move(*deferring));
  // Filters that read data are answered by one scan; the literal ones, and
  // a version without fragments, fragment by fragment as before.
  if (!fragments->empty() && !literal.has_value()) {
    auto done =
        co_await delete_by_one_scan(shared, predicate, size_t(std::max<uint64_t>(cpus.value(), 1)), del, writes);
    if (!done) co_return pv::Err(std::move(done).error());
  } else {
    size_t i = 0;
    auto runner = std::make_shared<OutcomeRunner>(
        size_t(cpus.value()),
        [shared, fragments, predicate, i,
         writes]() mutable -> std::optional<Task<vexil_core::Result<FragmentDeleteOutcome>>> {
          if (i == fragments->size()) return std::nullopt;
          return delete_fragment_rows(shared, (*fragments)[i++], predicate, writes);
        });
    auto collected =
        co_await collect_delete_results(pull_outcomes(runner), del.updated_fragments, del.deleted_fragment_ids);
    runner.reset();
    if (!collected) co_return pv::Err(std::move(collected).error());
  }

  auto txn = new_transaction(shared->version(), Operation{std::move(del)});
  io::commit::ManifestBuildOptions options;
  // The dataset's own stable row-id setting, not off: committed with it off,
  // a version left without fragments would lose the setting, and the rows
  // appended next would get no row ids (a take by their ids finds nothing).
  options.stable_row_ids = (shared->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  io::commit::CommitOptions commit_options;
  commit_options.max_attempts = 20;
  auto committed = co_await io::commit::commit_transaction(*shared, writes, shared->commit_handler(), std::move(txn),
                                                           options, commit_options, shared->manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  dataset.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset
