// The bucket-region lookup against a scripted loopback server: the region
// header is the answer, and every answer that names no region fails with
// its own text instead of leaving the region to a guess.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_service/fake_service.h"
#include "pv/objectstore/s3.h"

namespace pv::objectstore {
namespace {

using pv::runtime::block_on;

TEST(S3RegionTest, AnswersAndRefusals) {
  struct Case {
    const char* name;
    std::optional<pvtest::Reply> reply;  // none: nothing listens
    const char* region;                  // expected region, or null
    const char* text;                    // expected error text, or null
  };
  const std::vector<Case> cases = {
      {"redirect with the header", pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "eu-west-3"),
       "eu-west-3", nullptr},
      {"forbidden with the header", pvtest::Reply::text(403, "").with_header("x-amz-bucket-region", "us-east-2"),
       "us-east-2", nullptr},
      {"no header", pvtest::Reply::text(200, ""), nullptr, "Failed to parse the region for bucket 'bkt'"},
      {"header not ASCII", pvtest::Reply::text(301, "").with_header("x-amz-bucket-region", "eu-\xc3\xa9"), nullptr,
       "Failed to parse the region for bucket 'bkt'"},
      {"missing bucket", pvtest::Reply::text(404, ""), nullptr, "Bucket 'bkt' not found"},
      {"nothing listens", std::nullopt, nullptr, "Failed to resolve region for bucket 'bkt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<pvtest::FakeService> svc;
    std::string endpoint = fmt::format("http://127.0.0.1:{}", pvtest::unused_port());
    if (c.reply) {
      svc.emplace();
      svc->set_reply("HEAD", "/bkt", *c.reply);
      endpoint = svc->base_url();
    }
    auto r = block_on(s3_bucket_region("bkt", {}, endpoint));
    if (c.region) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value().value_or("<none>"), c.region);
    } else {
      ASSERT_FALSE(r.has_value()) << r.value().value_or("<none>");
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
  }
}

}  // namespace
}  // namespace pv::objectstore
