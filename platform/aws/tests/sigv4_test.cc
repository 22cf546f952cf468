#include <gtest/gtest.h>

#include "pv/aws/sigv4.h"

namespace pv::aws {
namespace {

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Published examples of the signing process.
TEST(SigV4Test, KnownSignatures) {
  struct Case {
    SignInput in;
    Credentials creds;
    std::string signature;
  };
  const std::string empty = hex_sha256("");
  std::vector<Case> cases;
  cases.push_back({SignInput{"GET",
                             "examplebucket.s3.amazonaws.com",
                             "/test.txt",
                             {},
                             {{"Range", "bytes=0-9"}},
                             empty,
                             "us-east-1",
                             "s3",
                             utc(2013, 5, 24, 0, 0, 0)},
                   Credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
                   "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
  cases.push_back(
      {SignInput{
           "GET", "example.amazonaws.com", "/", {}, {}, empty, "us-east-1", "service", utc(2015, 8, 30, 12, 36, 0)},
       Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"});
  for (const auto& c : cases) {
    auto s = sign(c.in, c.creds);
    EXPECT_EQ(s.signature, c.signature) << s.canonical_request << "\n---\n" << s.string_to_sign;
  }
}

TEST(SigV4Test, QueryIsSortedAndEncoded) {
  EXPECT_EQ(canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(uri_encode("a b/é", true), "a%20b/%C3%A9");
}

TEST(SigV4Test, SecretsStayOutOfDebugAndSessionTokenIsSigned) {
  Credentials c{"AKID", "very-secret", "the-token"};
  EXPECT_EQ(c.debug().find("very-secret"), std::string::npos);
  EXPECT_EQ(c.debug().find("the-token"), std::string::npos);
  SignInput in{"PUT", "h", "/k", {}, {}, hex_sha256("x"), "eu-west-3", "s3", utc(2024, 1, 1, 0, 0, 0)};
  auto s = sign(in, c);
  bool token = false;
  for (auto& [k, v] : s.headers) token |= (k == "x-amz-security-token" && v == "the-token");
  EXPECT_TRUE(token);
  EXPECT_NE(s.canonical_request.find("x-amz-security-token:the-token"), std::string::npos);
}

}  // namespace
}  // namespace pv::aws
