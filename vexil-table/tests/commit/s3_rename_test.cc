#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "fake_service/fake_service.h"
#include "pv/objectstore/s3.h"
#include "vexil_io/url.h"
#include "vexil_table/io/commit/from_url.h"

namespace commit_test {
namespace {

using vc::ManifestNamingScheme;

// A loopback S3 bucket that honours If-None-Match: * and can drop the
// answer of one conditional PUT after storing it.
class S3Fake {
 public:
  explicit S3Fake(std::string bucket) : bucket_(std::move(bucket)) {
    fake_.set_fallback([this](const pvtest::RecordedRequest& r) { return serve(r); });
  }
  std::string endpoint() const { return fake_.base_url(); }
  std::atomic<bool> drop_next_conditional_put{false};
  std::atomic<int> dropped{0};

 private:
  // For example, prefix=ds%2Fa&x gives prefix the value ds/a and x an empty one; a repeated key
  // keeps its last value.
  static std::map<std::string, std::string> query_of(const std::string& q) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < q.size()) {
      size_t end = q.find('&', start);
      if (end == std::string::npos) end = q.size();
      auto piece = q.substr(start, end - start);
      auto eq = piece.find('=');
      out[vexil_io::percent_decode(piece.substr(0, eq))] =
          eq == std::string::npos ? "" : vexil_io::percent_decode(piece.substr(eq + 1));
      start = end + 1;
    }
    return out;
  }

  pvtest::Reply missing() const {
    return pvtest::Reply::text(404, "<Error><Code>NoSuchKey</Code><Message>missing</Message></Error>",
                               "application/xml");
  }

  pvtest::Reply serve(const pvtest::RecordedRequest& r) {
    // Holding the lock over the whole request makes the existence check and the store of a
    // conditional PUT one step, so of two writers racing for a new key just one gets 200.
    std::lock_guard lock(mu_);
    std::string prefix = "/" + bucket_;
    if (r.path.rfind(prefix, 0) != 0) return pvtest::Reply::text(404, "no bucket");
    // The path /bucket/ds/a gives /ds/a and then the key ds/a. An empty key stands for the bucket
    // itself, and a GET on it is a listing.
    std::string key = vexil_io::percent_decode(r.path.substr(prefix.size()));
    if (!key.empty() && key[0] == '/') key.erase(0, 1);
    if (r.method == "GET" && key.empty()) {
      auto q = query_of(r.query);
      std::string body = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
      // The map yields its keys in sorted order, which s3_backend relies on when it marks the
      // listing as lexically ordered. Without a prefix parameter the empty string matches every
      // key.
      for (const auto& [k, v] : objects_)
        if (k.rfind(q["prefix"], 0) == 0)
          body += "<Contents><Key>" + k + "</Key><Size>" + std::to_string(v.size()) +
                  "</Size><LastModified>2026-01-01T00:00:00.000Z</LastModified><ETag>\"e\"</ETag></Contents>";
      body += "</ListBucketResult>";
      return pvtest::Reply::text(200, body, "application/xml");
    }
    auto it = objects_.find(key);
    if (r.method == "GET" || r.method == "HEAD") {
      if (it == objects_.end()) return missing();
      return pvtest::Reply::text(200, it->second, "application/octet-stream")
          .with_header("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")
          .with_header("ETag", "\"e\"");
    }
    if (r.method == "DELETE") {
      objects_.erase(key);
      return pvtest::Reply::text(204, "");
    }
    if (r.method == "PUT") {
      if (auto src = r.header("x-amz-copy-source")) {
        // The header reads /bucket/key, so the name's length plus two slashes is skipped: 6 + 2 =
        // 8 for "bucket".
        std::string from = vexil_io::percent_decode(src->substr(bucket_.size() + 2));
        auto f = objects_.find(from);
        if (f == objects_.end()) return missing();
        objects_[key] = f->second;
        return pvtest::Reply::text(200, "<CopyObjectResult></CopyObjectResult>", "application/xml");
      }
      bool conditional = r.header("If-None-Match") == "*";
      if (conditional && it != objects_.end())
        return pvtest::Reply::text(412, "<Error><Code>PreconditionFailed</Code></Error>", "application/xml");
      objects_[key] = r.body;
      // The object is stored before the answer is dropped, so the repeated PUT meets its own
      // object and gets 412. exchange clears the flag, so one answer is lost, and an unconditional
      // PUT leaves the flag alone because conditional is tested first.
      if (conditional && drop_next_conditional_put.exchange(false)) {
        ++dropped;
        return pvtest::Reply::dropped();
      }
      return pvtest::Reply::text(200, "");
    }
    return pvtest::Reply::text(405, "");
  }

  std::string bucket_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
  // Declared last and so destroyed first, before the map and mutex that its handler uses.
  pvtest::FakeService fake_;
};

Backend s3_backend(const S3Fake& fake) {
  pv::objectstore::S3Config cfg;
  cfg.bucket = "bucket";
  cfg.endpoint = fake.endpoint();
  cfg.allow_http = true;
  cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
  // Short, because the test waits through the retry of the dropped PUT.
  cfg.retry.init_backoff = std::chrono::milliseconds(5);
  auto s3 = pv::objectstore::S3Store::make(cfg);
  EXPECT_TRUE(s3.has_value());
  vexil_io::ObjectStore s;
  s.inner = s3.value();
  s.scheme = "s3";
  s.list_is_lexically_ordered = true;
  return Backend{"s3", std::make_shared<vexil_io::ObjectStore>(std::move(s)), os::Path::parse("ds").value(), {}};
}

TEST(S3RenameCommit, ARetriedConditionalPutIsOursAndWritersLoseNothing) {
  S3Fake fake("bucket");
  Backend b = s3_backend(fake);
  auto chosen = block_on(vc::commit_handler_from_url("s3://bucket/ds", std::nullopt));
  ASSERT_TRUE(chosen.has_value());
  vc::CommitHandlerPtr h = chosen.value();
  EXPECT_EQ(pv::debug_string(*h), "RenameCommitHandler");

  // The answer of the publishing PUT is lost; the client sends it again and
  // meets its own object.
  fake.drop_next_conditional_put = true;
  // 0 means no conflict was met: the 412 on the repeated PUT must not be read as another writer's
  // version.
  ASSERT_EQ(block_on(commit_next(h, b, "first", ManifestNamingScheme::V2)), 0);
  // Without this check the test could pass with no answer lost.
  EXPECT_EQ(fake.dropped.load(), 1);

  constexpr int kWriters = 3, kEach = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (block_on(commit_next(h, b, fmt::format("w{}-{}", w, i), ManifestNamingScheme::V2)) < 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The first commit plus 3 * 3 from the threads gives versions 1 to 10.
  const uint64_t total = 1 + kWriters * kEach;
  std::multiset<std::string> markers;
  for (uint64_t v = 1; v <= total; ++v) {
    auto m = block_on(vexil_table::io::manifest::read_manifest(
        b.store, vc::manifest_path(ManifestNamingScheme::V2, b.base, v), std::nullopt));
    ASSERT_TRUE(m.has_value()) << v << ": " << m.error().display();
    markers.insert(m.value().config.at("marker"));
  }
  EXPECT_EQ(markers.count("first"), 1u);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("w{}-{}", w, i)), 1u);
  auto listed = block_on(b.store->inner->list(b.base.child("_versions")));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed.value().size(), total);  // no staged file left
}

}  // namespace
}  // namespace commit_test
