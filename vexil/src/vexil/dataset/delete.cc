#include "vexil/dataset/delete.h"

#include <unicode/unistr.h>
#include "pv/columnar/array.h"
#include "pv/runtime/buffered.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"
#include "vexil/dataset/transaction.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_query/planner.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset {

using vexil_core::Error;

Task<vexil_core::Status> collect_delete_results(PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes,
                                                std::vector<Fragment>& updated_fragments,
                                                std::vector<uint64_t>& deleted_fragment_ids) {
  while (auto item = co_await outcomes()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    auto [prior, updated] = std::move(*item).value();
    if (!updated) {
      deleted_fragment_ids.push_back(prior.id);
    } else if (!(*updated == prior)) {
      updated_fragments.push_back(std::move(*updated));
    }
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv) {
  std::vector<uint32_t> offsets;
  while (auto item = co_await batches()) {
    if (!*item) co_return pv::Err(std::move(*item).error());
    const pv::columnar::RecordBatch& batch = item->value();
    auto column = batch.column_by_name("_rowaddr");
    const auto* addrs = column ? pv::columnar::as_primitive<pv::columnar::UInt64Type>(*column) : nullptr;
    if (!addrs) co_return pv::Err(Error::internal("Expected a UInt64 _rowaddr column in the batches of a delete"));
    offsets.clear();
    offsets.reserve(addrs->values().size());
    for (uint64_t a : addrs->values()) offsets.push_back(static_cast<uint32_t>(a));
    vexil_core::utils::deletion::deletion_vector_extend(dv, offsets);
  }
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset::fragment

// ---- deleting by predicate -------------------------------------------------------

namespace vexil::dataset {

namespace {

// Trimmed of white space and lower-cased by Unicode rules.
std::string folded(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.trim();
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The filter's planned form when it is a boolean literal.
vexil_core::Result<std::optional<bool>> literal_filter(const Dataset& ds, const std::string& predicate) {
  auto planner =
      vexil_query::planner::new_planner(vexil_core::datatypes::schema::schema_to_arrow_schema_ref(ds.schema()));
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
                                                                     std::string predicate) {
  using Out = FragmentDeleteOutcome;
  const Fragment prior = fragment;
  auto current =
      co_await vexil_table::io::deletion::read_deletion_file(dataset->base(), fragment, *dataset->object_store());
  if (!current) co_return pv::Err(std::move(current).error());
  auto dv = current.value() ? std::move(*current.value()) : vexil_core::utils::deletion::DeletionVector::none();
  const uint64_t start_len = vexil_core::utils::deletion::deletion_vector_len(dv);

  const std::string f = folded(predicate);
  if (f == "false") co_return Out{prior, prior};
  if (f == "true") co_return Out{prior, std::nullopt};

  auto scanner = scanner::scan(*dataset);
  scanner.with_fragments({fragment}).with_row_address();
  if (auto s = scanner.filter(predicate); !s) co_return pv::Err(std::move(s).error());
  if (auto s = scanner.project({}); !s) co_return pv::Err(std::move(s).error());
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

  fragment::FileFragment handle(take::fragment_dataset_of(*dataset), fragment);
  auto physical = co_await handle.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto stored = co_await vexil_table::io::deletion::store_deletion_vector(
      dataset->base(), fragment, physical.value(), dataset->version(), std::move(dv), *dataset->object_store());
  if (!stored) co_return pv::Err(std::move(stored).error());
  co_return Out{prior, std::move(stored).value()};
}

Task<vexil_core::Status> delete_rows(Dataset& dataset, std::string predicate) {
  // The predicate is planned against the schema before any fragment is
  // looked at: a dataset without rows refuses what one with rows refuses.
  if (const std::string f = folded(predicate); f != "true" && f != "false") {
    auto planned = literal_filter(dataset, predicate);
    if (!planned) co_return pv::Err(std::move(planned).error());
  }
  auto shared = std::make_shared<const Dataset>(dataset);
  auto fragments = std::make_shared<std::vector<Fragment>>(shared->fragments());
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  if (!cpus) co_return pv::Err(std::move(cpus).error());
  size_t i = 0;
  auto runner = std::make_shared<pv::runtime::BufferUnordered<vexil_core::Result<FragmentDeleteOutcome>>>(
      size_t(cpus.value()),
      [shared, fragments, predicate, i]() mutable -> std::optional<Task<vexil_core::Result<FragmentDeleteOutcome>>> {
        if (i == fragments->size()) return std::nullopt;
        return delete_fragment_rows(shared, (*fragments)[i++], predicate);
      });
  PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes =
      [runner]() -> Task<std::optional<vexil_core::Result<FragmentDeleteOutcome>>> {
    co_return co_await runner->next();
  };
  op::Delete del;
  del.predicate = predicate;
  auto collected =
      co_await collect_delete_results(std::move(outcomes), del.updated_fragments, del.deleted_fragment_ids);
  runner.reset();
  if (!collected) co_return pv::Err(std::move(collected).error());

  auto txn = new_transaction(shared->version(), Operation{std::move(del)});
  io::commit::ManifestBuildOptions options;
  options.stable_row_ids = (shared->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  io::commit::CommitOptions commit_options;
  commit_options.max_attempts = 20;
  auto committed =
      co_await io::commit::commit_transaction(*shared, shared->object_store(), shared->commit_handler(), std::move(txn),
                                              options, commit_options, shared->manifest_naming_scheme());
  if (!committed) co_return pv::Err(std::move(committed).error());
  auto [manifest, path] = std::move(committed).value();
  dataset.set_manifest(std::make_shared<const vexil_table::format::Manifest>(std::move(manifest)), std::move(path));
  co_return vexil_core::Status{};
}

}  // namespace vexil::dataset
