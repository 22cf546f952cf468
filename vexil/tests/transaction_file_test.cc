/*
 * Checks the files that record a transaction beside a dataset: how they are named, that their
 * content is the plain encoded message, and that they read back as the same transaction. Writing
 * and loading run against an in-memory store, or against a local directory where real file errors
 * are wanted. The failure tests tell apart errors of the store, of the decoder and of the
 * conversion from message to transaction, by kind and by source.
 */
#include "vexil/io/commit/transaction_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pv/objectstore/local.h"
#include "pv/objectstore/memory.h"
#include "pv/protogen/wire.h"

namespace vexil::io::commit {
namespace {

namespace os = pv::objectstore;
namespace op = dataset::op;
using dataset::Operation;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// Each call gives a new, empty store, so a test that lists its contents sees nothing but its own
// writes.
vexil_io::ObjectStorePtr memory_store() {
  auto store = std::make_shared<vexil_io::ObjectStore>();
  store->inner = os::InMemory::make();
  store->scheme = "memory";
  return store;
}

// Each call makes a transaction with a uuid of its own, so two calls with the same read version
// still differ.
dataset::Transaction append_txn(uint64_t read_version) {
  dataset::Fragment f;
  f.id = 4;
  f.physical_rows = 10;
  return dataset::new_transaction(read_version, Operation{op::Append{{f}}}, std::nullopt, std::string("nightly"));
}

TEST(TransactionFile, NamesCarryReadVersionAndUuid) {
  struct Case {
    uint64_t read_version;
    std::string prefix;
    size_t length;
  };
  // The length is the digits of the version, a dash, 36 characters of uuid and 4 of suffix. The
  // largest version has 20 digits, which gives 20 + 1 + 36 + 4 = 61 and shows that the number is
  // printed unsigned and in full.
  const Case cases[] = {{0, "0-", 2 + 36 + 4}, {41, "41-", 3 + 36 + 4}, {UINT64_MAX, "18446744073709551615-", 61}};
  for (const auto& c : cases) {
    auto t = append_txn(c.read_version);
    auto name = transaction_file_name(t);
    EXPECT_EQ(name, c.prefix + t.uuid + ".txn");
    EXPECT_EQ(name.size(), c.length);
  }
  auto base = os::Path::parse("data/ds").value();
  EXPECT_EQ(transaction_object_path(base, "3-x.txn").as_str(), "data/ds/_transactions/3-x.txn");
}

TEST(TransactionFile, WrittenBytesAreExactlyTheMessage) {
  auto store = memory_store();
  auto base = os::Path::parse("ds").value();
  // Both are based on version 3, so the uuid alone keeps the second file from landing on the
  // first.
  auto first = append_txn(3);
  auto second = append_txn(3);

  auto n1 = block_on(write_transaction_file(store, base, first));
  auto n2 = block_on(write_transaction_file(store, base, second));
  ASSERT_TRUE(n1.has_value()) << n1.error().display();
  ASSERT_TRUE(n2.has_value());
  EXPECT_NE(n1.value(), n2.value());

  auto bytes = block_on(store->inner->get(transaction_object_path(base, n1.value())));
  ASSERT_TRUE(bytes.has_value());
  // The file must equal the encoded message byte for byte, so a length prefix, header or checksum
  // added by the writer would fail here.
  const auto expected = dataset::transaction_to_pb(first).value().encode();
  EXPECT_EQ(std::vector<uint8_t>(bytes.value().data(), bytes.value().data() + bytes.value().size()), expected);

  // Loads the second file while the first is also present, which shows that the name selects the
  // file and not the read version.
  auto back = block_on(load_transaction_file(store, base, n2.value()));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(pv::debug_string(back.value()), pv::debug_string(second));
}

TEST(TransactionFile, UnencodableTransactionWritesNothing) {
  auto store = memory_store();
  auto base = os::Path::parse("ds").value();
  // An append paired with a delete cannot be turned into a message, so the write fails before
  // there are any bytes to store.
  auto bad = dataset::new_transaction(1, Operation{op::Append{}}, Operation{op::Delete{}});
  auto r = block_on(write_transaction_file(store, base, bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  // Lists the store without a prefix, so a stray file under any path would be found, not just one
  // in the transactions directory.
  auto listed = block_on(store->inner->list(std::nullopt));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed.value().empty());
}

TEST(TransactionFile, RefusedPutIsAnIoErrorWithoutName) {
  // The process id keeps runs that happen at the same time apart, and the removal clears what an
  // earlier run with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("txnfile-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "ds");
  // A plain file where the transactions directory should be.
  std::ofstream(dir / "ds" / "_transactions") << "not a directory";
  auto store = std::make_shared<vexil_io::ObjectStore>();
  store->inner = os::LocalFileSystem::make(dir);
  store->scheme = "file";
  auto r = block_on(write_transaction_file(store, os::Path::parse("ds").value(), append_txn(2)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::IO);
  // The store's own error must stay attached as the source, so that the cause is not lost when the
  // kind becomes IO.
  EXPECT_NE(r.error().source(), nullptr);
  std::filesystem::remove_all(dir);
}

// Transaction files in a real directory that do not decode are IO errors
// carrying the decoder's; a message that makes no transaction gives the
// conversion's own error; a missing file is the store's error as IO.
TEST(TransactionFile, HostileContentsAndNames) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("txnhostile-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = std::make_shared<vexil_io::ObjectStore>();
  store->inner = os::LocalFileSystem::make(dir);
  store->scheme = "file";
  auto base = os::Path::parse("ds").value();
  auto good = dataset::transaction_to_pb(append_txn(5)).value().encode();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string detail;  // empty: a decode failure
  };
  // The cases fall into two groups: bytes the decoder refuses, and bytes that decode but name no
  // operation. The empty file is in the second group, because zero bytes are a valid protobuf
  // message with every field absent.
  std::vector<Case> cases;
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), ""});
  cases.push_back({"bad wire type", {0x0F, 0x01}, ""});
  cases.push_back({"length past the end", {0x12, 0x7F, 'a'}, ""});
  cases.push_back({"no operation", {0x08, 0x05}, "Transaction message did not contain an operation"});
  cases.push_back({"empty file", {}, "Transaction message did not contain an operation"});
  {
    auto flipped = good;
    flipped[flipped.size() - 1] ^= 0xFF;
    cases.push_back({"last byte flipped", std::move(flipped), ""});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("5-{}.txn", c.name);
    // The bytes go straight into the underlying store, since the normal writer could not produce
    // such files.
    ASSERT_TRUE(block_on(store->inner->put(transaction_object_path(base, name), pv::Bytes::from_vector(c.bytes))));
    auto r = block_on(load_transaction_file(store, base, name));
    ASSERT_FALSE(r.has_value());
    if (c.detail.empty()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::IO) << r.error().display();
      // The decoder's own error is the source, with its field path.
      ASSERT_NE(r.error().source(), nullptr);
      EXPECT_NE(r.error().source()->downcast<pv::protogen::DecodeError>(), nullptr) << r.error().debug();
    } else {
      // The bytes did decode here, so the error is Internal and keeps the conversion's message
      // instead of being wrapped as a read failure.
      EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << r.error().display();
      EXPECT_EQ(r.error().message(), c.detail);
    }
    // Error text may name the path inside the store but must not reveal the local directory that
    // the store is rooted in.
    EXPECT_EQ(r.error().display().find(dir.string()), std::string::npos) << r.error().display();
  }

  auto missing = block_on(load_transaction_file(store, base, "9-none.txn"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::IO);
  // The message gives the full object path, so a user can tell which file was looked for.
  EXPECT_NE(missing.error().display().find("ds/_transactions/9-none.txn"), std::string::npos);

  // Names with parent steps or separators must end as ordinary IO errors, the same as a file that
  // does not exist.
  for (const char* name : {"", "..", "../../etc/passwd", "a/b.txn"}) {
    auto r = block_on(load_transaction_file(store, base, name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::IO) << name;
  }
  std::filesystem::remove_all(dir);
}

// The fuzz seeds are files a writer could have left: each reads back.
TEST(TransactionFile, FuzzSeedsReadBack) {
  // The path comes from a macro set when the test is built, so the source tree must be present at
  // run time; directory_iterator throws if the directory is not there.
  const auto dir = std::filesystem::path(PV_SOURCE_ROOT) / "vexil/fuzz/corpus/transaction_file";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The reader looks under "_transactions"; read the seed's bytes through
    // a memory store laid out that way.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. Binary mode above keeps the bytes from being translated on platforms that do so
    // for text.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mem = memory_store();
    auto base = os::Path::parse("ds").value();
    const std::string name = entry.path().filename().string();
    ASSERT_TRUE(block_on(mem->inner->put(transaction_object_path(base, name), pv::Bytes::from_vector(bytes))));
    auto r = block_on(load_transaction_file(mem, base, name));
    // The error is read inside the streamed message, which is evaluated only when the expectation
    // fails, so it is not touched on success.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().display();
    ++seen;
  }
  // Without this an empty directory would pass the test with nothing read.
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace vexil::io::commit
