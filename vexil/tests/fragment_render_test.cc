// Debug renderings of the fragment readers and of a dataset handle whose
// store holds credentials.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pv/aws/credentials.h"
#include "pv/objectstore/s3.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::dataset::fragment {
namespace {

namespace vd = vexil_core::datatypes;
namespace col = pv::columnar;

// Field ids are assigned while the schema is still mutable, since the result is shared as const.
// Each call builds a separate but equal schema, which lets a test render one copy and hand another
// to a reader.
SchemaRef one_field() {
  auto s = vd::schema::schema_from_arrow_schema(col::Schema({col::Field::make("n", col::DataType::int32())})).value();
  vd::schema::schema_set_field_ids(s);
  return std::make_shared<const Schema>(std::move(s));
}

TEST(FragmentRenderings, Readers) {
  const std::string schema = pv::debug_string(*one_field());
  NullReader null_reader(one_field(), 3);
  EXPECT_EQ(null_reader.debug(), "NullReader { schema: " + schema + ", num_rows: 3 }");
  // The expected text above is built from the schema's own rendering, so it would match even if
  // that were blank. This search makes sure the column really shows up in it.
  EXPECT_NE(schema.find("name: \"n\""), std::string::npos) << schema;

  std::vector<DataFileReaderBox> readers;
  readers.push_back(null_reader.boxed_copy());
  // The 7 and the two 3s come back in the text below as fragment_id, num_rows and
  // num_physical_rows.
  auto reader = FragmentReader::create(7, nullptr, nullptr, std::move(readers), col::Schema::make({}), 3, 3).value();
  // Asking for the row id column changes the reader's state, so it has to come before the
  // rendering: with_row_id turns true while with_row_address stays false.
  ASSERT_TRUE(reader.add_row_id_column().has_value());
  const std::string text = reader.debug();
  // The head and the tail of the text are checked apart, which leaves the fields between them free
  // to change.
  EXPECT_TRUE(text.starts_with("FragmentReader { readers: [NullReader { schema: ")) << text;
  EXPECT_NE(text.find("fragment_id: 7, num_rows: 3, num_physical_rows: 3, with_row_id: true, with_row_address: false, "
                      "make_deletions_null: false }"),
            std::string::npos)
      << text;
}

// A session shows each cache's entries and bytes, and its extensions by name.
TEST(FragmentRenderings, SessionShowsItsCaches) {
  struct Ext : IndexExtension {
    std::string name() const override { return "ext"; }
  };
  auto session = new_session();
  // An empty cache reports the size of its own object, not zero. The same number is expected for
  // both caches, so the format string uses argument 0 twice.
  const size_t record = sizeof(vexil_core::cache::FileMetadataCache);
  EXPECT_EQ(pv::debug_string(*session),
            fmt::format("Session {{ index_cache: IndexCache(items=0, size_bytes={0}), file_metadata_cache: "
                        "FileMetadataCache(items=0, size_bytes={0}), index_extensions: [] }}",
                        record));

  auto deleted = std::make_shared<const vexil_core::utils::deletion::DeletionVector>(
      vexil_core::utils::deletion::DeletionVector::set({1, 2, 3}));
  // The entry goes into the file metadata cache alone, so the index cache must still show no items
  // and its bare size below.
  vexil_core::cache::metadata_cache_insert(session->file_metadata_cache(), "_deletions/0-1-2.arrow", deleted);
  session->register_index_extension("ext", std::make_shared<Ext>());
  const size_t bytes = vexil_core::cache::metadata_cache_deep_size(session->file_metadata_cache());
  // The comparison below takes its byte count from this same value and would pass with an entry
  // counted as nothing, hence the separate check for a nonzero size.
  EXPECT_GT(bytes, 0u);
  // The deep size covers the contents without the cache object, so the object's size is added:
  // contents of 100 bytes would show as 100 + record.
  EXPECT_EQ(pv::debug_string(*session),
            fmt::format("Session {{ index_cache: IndexCache(items=0, size_bytes={}), file_metadata_cache: "
                        "FileMetadataCache(items=1, size_bytes={}), index_extensions: [\"ext\"] }}",
                        record, bytes + record));
}

TEST(FragmentRenderings, DatasetHidesStoreSecrets) {
  pv::objectstore::S3Config c;
  c.bucket = "chunks";
  c.endpoint = "http://127.0.0.1:9";
  c.allow_http = true;
  c.credentials = pv::aws::static_provider(
      pv::aws::Credentials{"AKIDVISIBLE", "very-secret-key-123", std::string("session-token-456"), std::nullopt});
  // The concrete store keeps its own handle because its display() later supplies the expected
  // inner part of the wrapper's rendering.
  auto inner = pv::objectstore::S3Store::make(c).value();
  auto store = std::make_shared<vexil_io::ObjectStore>();
  store->inner = inner;
  store->scheme = "s3";
  auto manifest = std::make_shared<const Manifest>();
  Dataset ds(store, pv::objectstore::Path::parse("road").value(), "s3://chunks/road", manifest,
             pv::objectstore::Path::parse("road/_versions/1.manifest").value(), new_session(),
             std::make_shared<vexil_table::io::commit::RenameCommitHandler>(),
             vexil_table::io::commit::ManifestNamingScheme::V2);
  const std::string text = pv::debug_string(ds);
  // Every field, in order, each by its own rendering.
  const std::string store_render = pv::debug_string(*store);
  const std::string handler_render = pv::debug_string(*ds.commit_handler());
  const std::string base_render = ds.base().debug();
  // Tags repeats the store, handler and base of its dataset, so the store's text occurs twice in
  // the dataset's rendering and a secret there would show in both places.
  EXPECT_EQ(pv::debug_string(ds.tags()),
            "Tags { object_store: " + store_render + ", commit_handler: " + handler_render + ", base: " + base_render +
                " }");
  // The parts are rendered by their own types, so this fixes field names, order and separators but
  // not what a part says. Adding or moving a field of Dataset means changing this text.
  EXPECT_EQ(text, "Dataset { object_store: " + store_render + ", commit_handler: " + handler_render +
                      ", uri: \"s3://chunks/road\", base: " + base_render + ", manifest: " + pv::debug_string(*manifest) +
                      ", manifest_file: " + ds.manifest_file().debug() + ", session: " +
                      pv::debug_string(*ds.session()) + ", tags: " + pv::debug_string(ds.tags()) +
                      ", manifest_naming_scheme: V2 }");
  // The test sets just inner and scheme; the block size, parallelism and retry count expected here
  // are the defaults of ObjectStore, and changing a default breaks this line.
  EXPECT_EQ(store_render, "ObjectStore { inner: " + inner->display() +
                              ", scheme: \"s3\", block_size: 65536, use_constant_size_upload_parts: false, "
                              "list_is_lexically_ordered: false, io_parallelism: 64, download_retry_count: 3 }");
  // The equalities above would hold even if a secret were printed, as both sides would contain it.
  // The searches that follow are what prove its absence, first in the store's own text and then in
  // the dataset's.
  const std::string store_text = inner->display();
  EXPECT_EQ(store_text.find("very-secret-key-123"), std::string::npos) << store_text;
  EXPECT_EQ(store_text.find("session-token-456"), std::string::npos) << store_text;
  EXPECT_NE(text.find("uri: \"s3://chunks/road\""), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-key-123"), std::string::npos) << text;
  EXPECT_EQ(text.find("session-token-456"), std::string::npos) << text;
  // Options given with a location show their secret values masked.
  auto options = vexil_io::object_store::storage_options_new(
      {{"aws_access_key_id", "AKIDVISIBLE"}, {"aws_secret_access_key", "very-secret-key-123"}});
  EXPECT_EQ(options.debug().find("very-secret-key-123"), std::string::npos) << options.debug();
  // A fragment reaches the same store through its dataset, so its rendering is searched as well.
  const std::string fragment_text = FileFragment(fragment_dataset_of(ds), Fragment{}).debug();
  EXPECT_EQ(fragment_text.find("very-secret-key-123"), std::string::npos);
}

}  // namespace
}  // namespace vexil::dataset::fragment
