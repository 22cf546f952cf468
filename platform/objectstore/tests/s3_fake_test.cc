// What the S3 emulator lacks, against a scripted loopback server:
// conditional create (with and without a server that honours it),
// multipart abort and the bucket-region header.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_service/fake_service.h"
#include "pv/objectstore/s3.h"

namespace pv::objectstore {
namespace {

using pv::runtime::block_on;

// Each call makes a separate store. Tests call it from several threads, so what they check about
// creates has to hold between stores of one process and not just within a single instance. One
// retry means at most two requests for a failing call.
std::shared_ptr<S3Store> store_for(const pvtest::FakeService& svc) {
  S3Config c;
  c.bucket = "bkt";
  c.endpoint = svc.base_url();
  c.allow_http = true;
  c.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
  c.retry.max_retries = 1;
  c.retry.init_backoff = std::chrono::milliseconds(1);
  return S3Store::make(c).value();
}

// Six threads create the same object at once. Where the server ignores the condition, a 412 cannot
// pick the winner, so the store has to look the object up with a HEAD first, and the creates of
// this process must not overlap between look-up and PUT.
TEST(S3FakeTest, RacingConditionalCreatesHaveOneWinner) {
  // Servers that honour If-None-Match, and servers that ignore it (as the
  // emulator does): creates of one process never overwrite each other.
  for (bool honours : {true, false}) {
    SCOPED_TRACE(honours ? "condition honoured" : "condition ignored");
    pvtest::FakeService svc;
    // Guards exists and overwrites, since requests from six threads may reach the handlers at the
    // same time.
    std::mutex mu;
    bool exists = false;
    int overwrites = 0;
    svc.set_handler("PUT", "/bkt/race/obj", [&](const pvtest::RecordedRequest& r) {
      std::lock_guard lock(mu);
      // Comparing with an optional means a PUT that lacks the header does not match and goes on to
      // be counted as an overwrite if the object exists.
      if (honours && r.header("If-None-Match") == std::optional<std::string>("*") && exists)
        return pvtest::Reply::text(412, "<Error><Code>PreconditionFailed</Code></Error>", "application/xml");
      // Counts a PUT over an existing object instead of refusing it, so a lost race shows up in
      // the final check.
      if (exists) ++overwrites;
      exists = true;
      return pvtest::Reply::text(200, "");
    });
    svc.set_handler("HEAD", "/bkt/race/obj", [&](const pvtest::RecordedRequest&) {
      std::lock_guard lock(mu);
      return pvtest::Reply::text(exists ? 200 : 404, "");
    });
    auto store = store_for(svc);
    std::vector<std::thread> ts;
    std::atomic<int> wins{0}, refused{0};
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&, i] {
        // i is captured by value because the loop goes on while the thread runs; the rest is
        // captured by reference and outlives the threads, which are joined below.
        auto r = block_on(store_for(svc)->put_opts(Path::parse("race/obj").value(),
                                                   pv::Bytes::copy_from(std::to_string(i)), PutOptions{PutMode::Create}));
        // Any other error adds to neither counter, so 1 win and 5 refusals also show that no
        // thread failed for another reason.
        if (r)
          ++wins;
        else if (r.error().kind() == ErrorKind::AlreadyExists)
          ++refused;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refused.load(), 5);
    EXPECT_EQ(overwrites, 0);
    // The condition is sent to both kinds of server, as the client cannot tell them apart
    // beforehand. The authorization header names the key id "AK", and the secret's text must not
    // appear in it.
    for (const auto& r : svc.requests_to("/bkt/race/obj")) {
      if (r.method == "PUT") {
        EXPECT_EQ(r.header("If-None-Match").value_or(""), "*");
      }
      EXPECT_NE(r.header("authorization").value_or("").find("Credential=AK/"), std::string::npos);
      EXPECT_EQ(r.header("authorization").value_or("").find("SK"), std::string::npos);
    }
    // A failed look-up is that failure, not a create.
    svc.set_handler("HEAD", "/bkt/race/other", [](const pvtest::RecordedRequest&) {
      return pvtest::Reply::text(403, "");
    });
    auto denied = block_on(store->put_opts(Path::parse("race/other").value(), pv::Bytes::copy_from(std::string("x")),
                                           PutOptions{PutMode::Create}));
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().kind(), ErrorKind::AlreadyExists);
    // The one request is the HEAD: the 403 is neither retried nor read as "the object is absent".
    EXPECT_EQ(svc.requests_to("/bkt/race/other").size(), 1u) << "no PUT after a failed look-up";
  }
}

TEST(S3FakeTest, AnObjectBeingCreatedIsNotListedOrReadEarly) {
  // A server that lists and serves an object while its upload goes on (as
  // the emulator does): this process sees it only once the create ended.
  pvtest::FakeService svc;
  // Atomic because the PUT handler sets it while the test thread and the HEAD handler read it.
  std::atomic<bool> stored{false};
  svc.set_handler("PUT", "/bkt/v/1.manifest", [&](const pvtest::RecordedRequest&) {
    // Set before the delayed reply, so for about a second the server already has the object while
    // the create has not ended.
    stored = true;
    return pvtest::Reply::text(200, "").after(std::chrono::milliseconds(1000));
  });
  // The 404 before the PUT lets the create's own look-up find the name free.
  svc.set_handler("HEAD", "/bkt/v/1.manifest", [&](const pvtest::RecordedRequest&) {
    return pvtest::Reply::text(stored ? 200 : 404, "");
  });
  // This listing names the object from the start, so an empty result can come only from the store
  // leaving the entry out.
  svc.set_reply("GET", "/bkt/",
                pvtest::Reply::text(200,
                                    "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>v/1.manifest</Key>"
                                    "<Size>0</Size></Contents></ListBucketResult>",
                                    "application/xml"));
  auto store = store_for(svc);
  const auto path = Path::parse("v/1.manifest").value();
  // The create runs in another store than the looks below, so knowledge of creates under way has
  // to be shared between them.
  std::thread creator([&] {
    EXPECT_TRUE(
        block_on(store_for(svc)->put_opts(path, pv::Bytes::copy_from(std::string("m")), PutOptions{PutMode::Create}))
            .has_value());
  });
  while (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both looks have to be sent while the PUT is still waiting for its reply; after that the object
  // may rightly be shown.
  auto early = block_on(store->list(Path::parse("v").value()));
  auto head = block_on(store->head(path));
  // Joined before the ASSERT lines: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  creator.join();
  ASSERT_TRUE(early.has_value()) << early.error().display();
  EXPECT_TRUE(early.value().empty()) << "listed while being written";
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), ErrorKind::NotFound);
  // The server's listing has not changed; the entry now counts because the create has ended.
  auto late = block_on(store->list(Path::parse("v").value()));
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late.value().size(), 1u);
  EXPECT_EQ(late.value()[0].location.as_str(), "v/1.manifest");
  EXPECT_TRUE(block_on(store->head(path)).has_value());
}

TEST(S3FakeTest, ALookSentBeforeACreateEndedDoesNotShowTheObject) {
  // The server answers a listing and a head late, with the object as it
  // was while being written (empty): a create of this process began and
  // ended meanwhile, so neither answer shows it.
  pvtest::FakeService svc;
  std::atomic<bool> stored{false};
  svc.set_handler("PUT", "/bkt/v/2.manifest", [&](const pvtest::RecordedRequest&) {
    stored = true;
    return pvtest::Reply::text(200, "");
  });
  // The create's look-up gets its 404 at once; only a HEAD sent after the PUT waits 600 ms.
  svc.set_handler("HEAD", "/bkt/v/2.manifest", [&](const pvtest::RecordedRequest&) {
    return stored ? pvtest::Reply::text(200, "").after(std::chrono::milliseconds(600))
                  : pvtest::Reply::text(404, "");
  });
  svc.set_reply("GET", "/bkt/",
                pvtest::Reply::text(200,
                                    "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>v/2.manifest</Key>"
                                    "<Size>0</Size></Contents></ListBucketResult>",
                                    "application/xml")
                    .after(std::chrono::milliseconds(600)));
  auto store = store_for(svc);
  const auto path = Path::parse("v/2.manifest").value();
  // Filled in by the lister thread. The arrow in the checks below reaches the Result inside, so
  // has_value() there tells whether the listing succeeded.
  std::optional<Result<std::vector<ObjectMeta>>> early;
  std::thread lister([&] { early = block_on(store_for(svc)->list(Path::parse("v").value())); });
  // Gives the listing time to reach the server first. Its answer comes 600 ms after the request,
  // which leaves the create roughly 450 ms to begin and end in between.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(
      block_on(store->put_opts(path, pv::Bytes::copy_from(std::string("m")), PutOptions{PutMode::Create})).has_value());
  std::optional<Result<ObjectMeta>> early_head;
  // Started after put_opts returned, so its answer, late as it is, describes a finished object and
  // is not hidden.
  std::thread header([&] { early_head = block_on(store_for(svc)->head(path)); });
  lister.join();
  header.join();
  ASSERT_TRUE(early->has_value()) << early->error().display();
  EXPECT_TRUE(early->value().empty()) << "a listing sent before the create ended shows it";
  // A head sent after the create ended sees the object.
  EXPECT_TRUE(early_head->has_value());
  // A listing sent after the create shows the entry, so the earlier one was dropped for its timing
  // and not for good.
  auto late = block_on(store->list(Path::parse("v").value()));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late.value().size(), 1u);
}

// Begin, part upload and abort all go to the same path and differ only by method and query, which
// is why the checks below sort the requests by method.
TEST(S3FakeTest, MultipartAbortAndPartNumbers) {
  pvtest::FakeService svc;
  svc.set_reply("POST", "/bkt/big",
                pvtest::Reply::text(
                    200, "<InitiateMultipartUploadResult><UploadId>U-1</UploadId></InitiateMultipartUploadResult>",
                    "application/xml"));
  svc.set_reply("PUT", "/bkt/big", pvtest::Reply::text(200, "").with_header("ETag", "\"e\""));
  svc.set_reply("DELETE", "/bkt/big", pvtest::Reply::text(204, ""));
  auto store = store_for(svc);
  auto up = block_on(store->put_multipart(Path::parse("big").value()));
  ASSERT_TRUE(up.has_value()) << up.error().display();
  // Part indexes start at 0 here but at 1 in S3, so put_part(0) goes out as partNumber=1. Sending
  // it twice must not advance the number to 2.
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("a")))).has_value());
  ASSERT_TRUE(block_on(up.value()->put_part(0, pv::Bytes::copy_from(std::string_view("a")))).has_value());
  ASSERT_TRUE(block_on(up.value()->abort()).has_value());
  auto puts = svc.requests_to("/bkt/big");
  int part_puts = 0;
  for (const auto& r : puts) {
    if (r.method == "PUT") {
      ++part_puts;
      EXPECT_NE(r.query.find("partNumber=1"), std::string::npos) << "a part sent again keeps its number";
      EXPECT_NE(r.query.find("uploadId=U-1"), std::string::npos);
    }
    if (r.method == "DELETE") {
      EXPECT_EQ(r.query, "uploadId=U-1");
    }
  }
  // Both sends reach the server; the repeat is not dropped as a duplicate.
  EXPECT_EQ(part_puts, 2);
}

TEST(S3FakeTest, BucketRegionHeaderAndServerErrorsAreRetried) {
  pvtest::FakeService svc;
  // The region is read from the header even though the status is a redirect and not a success.
  svc.set_reply("HEAD", "/bkt", pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "eu-west-3"));
  auto region = block_on(s3_bucket_region("bkt", {}, svc.base_url()));
  ASSERT_TRUE(region.has_value()) << region.error().display();
  EXPECT_EQ(region.value().value_or(""), "eu-west-3");

  // Queued ahead of the standing reply set next: the first GET gets the 503 and the retry gets
  // "data", which makes two requests.
  svc.push_reply("GET", "/bkt/flaky", pvtest::Reply::text(503, "<Error><Code>SlowDown</Code></Error>"));
  svc.set_reply("GET", "/bkt/flaky",
                pvtest::Reply::text(200, "data").with_header("Last-Modified", "Wed, 12 Oct 2009 17:50:00 GMT"));
  auto store = store_for(svc);
  auto got = block_on(store->get(Path::parse("flaky").value()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(svc.requests_to("/bkt/flaky").size(), 2u);

  svc.set_reply("GET", "/bkt/down", pvtest::Reply::text(500, ""));
  EXPECT_FALSE(block_on(store->get(Path::parse("down").value())).has_value());
  EXPECT_EQ(svc.requests_to("/bkt/down").size(), 2u) << "one try and max_retries = 1";
}

// The scheme is checked when the store is made, so no server is started here; the same endpoint is
// accepted once allow_http is set.
TEST(S3FakeTest, PlainHttpNeedsAllowHttp) {
  S3Config c;
  c.bucket = "b";
  c.endpoint = "http://127.0.0.1:1";
  EXPECT_FALSE(S3Store::make(c).has_value());
  c.allow_http = true;
  EXPECT_TRUE(S3Store::make(c).has_value());
}

}  // namespace
}  // namespace pv::objectstore
