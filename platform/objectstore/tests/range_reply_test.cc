// Ranged reads of the HTTP stores against a loopback server that answers
// with other bytes than asked: a whole object is cut to the asked range,
// any other wrong answer is an error that names the object and both
// ranges, sent once (no retry).
#include <gtest/gtest.h>

#include <functional>

#include "fake_service/fake_service.h"
#include "pv/objectstore/azure.h"
#include "pv/objectstore/gcs.h"
#include "pv/objectstore/s3.h"

namespace pv::objectstore {
namespace {

using pv::runtime::block_on;

// Leaves room for one retry, so the later check that exactly one request arrived shows the store
// chose not to ask again. With max_retries at 0 that check would pass whatever the store did.
RetryConfig one_retry() {
  RetryConfig r;
  r.max_retries = 1;
  r.init_backoff = std::chrono::milliseconds(1);
  return r;
}

// One HTTP store together with what differs between them on the wire, so that the same cases can
// run against all of them.
struct StoreKind {
  std::string name;
  // The path the store's ranged GET of "dir/obj" goes to.
  std::string object_path;
  // The header that carries the asked range.
  std::string range_header;
  // Builds the store from a running server, because the endpoint is known only once the server
  // exists. The server has to outlive the store's requests.
  std::function<StorePtr(const pvtest::FakeService&)> make;
};

// The same object "dir/obj" has a different request path in each store: S3 puts the bucket in
// front, Azure the account and container, and GCS keeps the object name in one path segment, so
// its slash travels as %2F. A wrong object_path would leave requests_to() with nothing to count.
std::vector<StoreKind> store_kinds() {
  return {
      {"S3", "/bkt/dir/obj", "Range",
       [](const pvtest::FakeService& svc) -> StorePtr {
         S3Config c;
         c.bucket = "bkt";
         c.endpoint = svc.base_url();
         // The loopback server speaks plain HTTP, which the store refuses unless this is set.
         c.allow_http = true;
         c.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
         c.retry = one_retry();
         return S3Store::make(c).value();
       }},
      {"Azure", "/acct/cont/dir/obj", "x-ms-range",
       [](const pvtest::FakeService& svc) -> StorePtr {
         AzureConfig c;
         c.account = "acct";
         c.container = "cont";
         c.access_key = "a2V5";
         // The account is part of the endpoint here, which is why object_path for Azure begins
         // with "/acct".
         c.endpoint = svc.base_url() + "/acct";
         c.allow_http = true;
         c.retry = one_retry();
         return AzureStore::make(c).value();
       }},
      {"GCS", "/storage/v1/b/bkt/o/dir%2Fobj", "Range",
       [](const pvtest::FakeService& svc) -> StorePtr {
         return GoogleCloudStorageBuilder()
             .with_url("gs://bkt")
             .with_config("google_base_url", svc.base_url())
             .with_config("allow_http", "true")
             .with_retry(one_retry())
             .build()
             .value();
       }},
  };
}

TEST(RangeReplyTest, AnswersAreCheckedAgainstTheAskedRange) {
  const std::string object = "0123456789";
  struct Case {
    std::string name;
    // Half-open, while Content-Range counts its last byte: {2, 5} asks for bytes 2, 3 and 4, which
    // the header writes as "bytes 2-4/10".
    ByteRange asked;
    int status;
    std::optional<std::string> content_range;
    // Sent exactly as written, even where it disagrees with content_range or the object.
    std::string body;
    // The bytes read, or a piece of the error's text.
    std::optional<std::string> bytes;
    // Looked at only when bytes is nullopt; a piece of the text is enough, as it is searched for
    // and not compared whole.
    std::string error;
  };
  // Status 200 means the body is the whole object, so {2, 5} is cut from "0123456789" to "234".
  // Status 206 promises a part, so its Content-Range has to match the asked range and its body has
  // to be as long as that range. "bytes 3-5/10" is reported as 3..6, the half-open form.
  const std::vector<Case> cases = {
      {"exact partial answer", {2, 5}, 206, "bytes 2-4/10", "234", "234", ""},
      {"whole object for a range", {2, 5}, 200, std::nullopt, object, "234", ""},
      {"whole object for the first byte", {0, 1}, 200, std::nullopt, object, "0", ""},
      {"partial answer of another range", {2, 5}, 206, "bytes 3-5/10", "345", std::nullopt,
       "read of range 2..5 of object dir/obj: the answer holds range 3..6"},
      {"whole object as a partial answer", {0, 1}, 206, "bytes 0-9/10", object, std::nullopt,
       "read of range 0..1 of object dir/obj: the answer holds range 0..10"},
      {"right range, longer body", {2, 5}, 206, "bytes 2-4/10", "2345", std::nullopt,
       "read of range 2..5 of object dir/obj: the answer names range 2..5 but its body holds 4 bytes"},
      {"right range, shorter body", {2, 5}, 206, "bytes 2-4/10", "23", std::nullopt,
       "the answer names range 2..5 but its body holds 2 bytes"},
      {"partial answer without a range", {2, 5}, 206, std::nullopt, "234", std::nullopt,
       "read of range 2..5 of object dir/obj: the partial answer has no Content-Range"},
      {"unreadable range", {2, 5}, 206, "bytes 2-/10", "234", std::nullopt,
       "the answer's Content-Range \"bytes 2-/10\" is not a byte range"},
  };
  for (const auto& kind : store_kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.name);
      // A new server for each case keeps the request count below to this case alone.
      pvtest::FakeService svc;
      auto reply = pvtest::Reply::text(c.status, c.body, "application/octet-stream");
      // Rows without a content_range send no such header at all, which is itself one of the
      // refused answers.
      if (c.content_range) reply.with_header("Content-Range", *c.content_range);
      svc.set_reply("GET", kind.object_path, reply);
      auto store = kind.make(svc);
      auto got = block_on(store->get_range(Path::parse("dir/obj").value(), c.asked));
      auto requests = svc.requests_to(kind.object_path);
      // Stops the case if the count is off, since requests[0] is read next.
      ASSERT_EQ(requests.size(), 1u) << "a wrong answer is not asked again";
      // The header's end is inclusive, hence the minus one: 2..5 is sent as "bytes=2-4". This
      // needs a non-empty range, which each row has.
      EXPECT_EQ(requests[0].header(kind.range_header).value_or(""),
                "bytes=" + std::to_string(c.asked.start) + "-" + std::to_string(c.asked.end - 1));
      if (c.bytes) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.value().data()), got.value().size()), *c.bytes);
        continue;
      }
      ASSERT_FALSE(got.has_value());
      // The kind of error matters as well as its text: a range past the object's end must not be
      // taken for a mismatch, as the next test checks.
      EXPECT_TRUE(is_range_mismatch(got.error())) << got.error().debug();
      EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
    }
  }
}

TEST(RangeReplyTest, RangesPastTheEndStayOutOfBounds) {
  // A server that cuts a range at the object's end answers with fewer
  // bytes: that is the caller's range past the end, not a wrong answer.
  for (const auto& kind : store_kinds()) {
    SCOPED_TRACE(kind.name);
    pvtest::FakeService svc;
    // The answer covers 8..10 of 10 bytes, so it starts where asked and stops at the object's end.
    // The total after the slash supplies the size 10 in the expected error.
    svc.set_reply("GET", kind.object_path,
                  pvtest::Reply::text(206, "89", "application/octet-stream").with_header("Content-Range", "bytes 8-9/10"));
    auto got = block_on(kind.make(svc)->get_range(Path::parse("dir/obj").value(), ByteRange{8, 20}));
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(is_range_mismatch(got.error()));
    EXPECT_NE(got.error().display().find("Range 8..20 is out of bounds for object dir/obj of size 10"),
              std::string::npos)
        << got.error().display();
  }
}

TEST(RangeReplyTest, WholeObjectsSentInChunksAreAsLongAsTheirBody) {
  // A server may send a whole object without Content-Length: its length is
  // then the body that arrived.
  const std::string object = "0123456789";
  struct Case {
    std::string name;
    // nullopt asks for the whole object, with no range in the options.
    std::optional<ByteRange> asked;
    std::optional<std::string> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a range of it", ByteRange{2, 5}, "234", ""},
      {"its last byte", ByteRange{9, 10}, "9", ""},
      {"the whole object", std::nullopt, object, ""},
      {"a range past its end", ByteRange{8, 20}, std::nullopt,
       "Range 8..20 is out of bounds for object dir/obj of size 10"},
  };
  for (const auto& kind : store_kinds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.name);
      pvtest::FakeService svc;
      auto reply = pvtest::Reply::text(200, object, "application/octet-stream");
      // Makes the server send the body in chunks, and so without a Content-Length to take the size
      // from.
      reply.chunked = 3;
      svc.set_reply("GET", kind.object_path, reply);
      auto store = kind.make(svc);
      const auto path = Path::parse("dir/obj").value();
      GetOptions opts;
      opts.range = c.asked;
      // Uses get_opts instead of get_range because the size and range of the result are checked
      // before its body is read.
      auto got = block_on(store->get_opts(path, opts));
      ASSERT_EQ(svc.requests_to(kind.object_path).size(), 1u);
      // A range past the end has to fail in get_opts itself, before the caller gets a result to
      // read from.
      if (!c.bytes) {
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().display();
      // The size is that of the whole object, 10, even when the asked range holds one byte or
      // three.
      EXPECT_EQ(got.value().meta().size, object.size());
      EXPECT_EQ(got.value().range(), c.asked.value_or(ByteRange{0, object.size()}));
      auto body = block_on(got.value().bytes());
      ASSERT_TRUE(body.has_value()) << body.error().display();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.value().data()), body.value().size()), *c.bytes);
    }
  }
}

}  // namespace
}  // namespace pv::objectstore
