#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vexil_io/url.h"

namespace vexil_io {
namespace {

// How locations read as URLs: the written form of the URL, or absent when
// the text is no absolute URL.
TEST(UrlTest, LocationsReadAsUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      // Cloud and memory locations keep their host and path.
      {"s3://bucket/db", "s3://bucket/db"},
      {"S3://bucket/db/", "s3://bucket/db/"},
      {"memory://", "memory://"},
      {"s3+ddb://b/db?ddbTableName=t", "s3+ddb://b/db?ddbTableName=t"},
      {"  s3://bucket/db \n", "s3://bucket/db"},
      {"s3://buck\tet/d\nb", "s3://bucket/db"},
      // Dot segments are resolved; spaces and quotes are encoded.
      {"s3://b/a/./c/../d", "s3://b/a/d"},
      {"s3://b/a/%2E%2e/d", "s3://b/d"},
      {"s3://b/my db/\"x\"", "s3://b/my%20db/%22x%22"},
      {"s3:/db", "s3:/db"},
      // The authority: user information and port apart from the host.
      {"s3://user:pw@bucket:9000/db", "s3://user:pw@bucket:9000/db"},
      {"s3://bucket:/db", "s3://bucket/db"},
      {"s3://:9000/db", std::nullopt},
      {"s3://bucket:90x/db", std::nullopt},
      {"s3://bucket:70000/db", std::nullopt},
      {"s3://buc ket/db", std::nullopt},
      {"s3://u@/db", std::nullopt},
      // A fragment stays with the URL, apart from the path.
      {"s3://b/db#v2", "s3://b/db#v2"},
      // Special schemes: lower-case host, backslashes as slashes, default
      // ports dropped, IPv4 and IPv6 addresses in their usual form.
      {"HTTP://Example.COM:80/a\\b", "http://example.com/a/b"},
      {"http://127.1:8000/", "http://127.0.0.1:8000/"},
      {"https://[0:0::1]:4443", "https://[::1]:4443/"},
      {"http://1.2.3.256/", std::nullopt},
      {"http:///x", "http://x/"},
      {"http://", std::nullopt},
      // "file" URLs: no slashes, one, two or three read alike; localhost is
      // this machine; a drive letter begins the path.
      {"file:tmp/x", "file:///tmp/x"},
      {"file:/tmp/x", "file:///tmp/x"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"FILE://LOCALHOST/tmp/x", "file:///tmp/x"},
      {"file://server/share", "file://server/share"},
      {"file:\\\\server\\share", "file://server/share"},
      {"file:///tmp/../..", "file:///"},
      {"file:C|/data/..", "file:///C:/"},
      {"file://C:/data", "file:///C:/data"},
      {"file:///tmp/[x]^|é", "file:///tmp/[x]^|%C3%A9"},
      // A drive path has the drive letter as its scheme, the rest as written.
      {"C:\\data", "c:\\data"},
      {"c:/data", "c:/data"},
      // Not absolute URLs.
      {"/tmp/x", std::nullopt},
      {"dbfiles/base.vexil", std::nullopt},
      {"./a:b", std::nullopt},
      {"1a:b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    if (!c.url) {
      EXPECT_FALSE(u.has_value()) << c.text << " read as " << u->to_string();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->to_string(), *c.url) << c.text;
    // The written form reads back as itself.
    auto again = Url::parse(u->to_string());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->to_string(), *c.url) << c.text;
  }
}

TEST(UrlTest, PartsOfTheAuthority) {
  auto s3 = Url::parse("s3://us%3Aer:p@ss@bucket:9000/a/db?x=1");
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->host.value(), "bucket");
  EXPECT_EQ(s3->port.value(), 9000);
  EXPECT_EQ(s3->username, "us%3Aer");
  EXPECT_EQ(s3->password, "p%40ss");
  EXPECT_EQ(s3->path, "/a/db");
  EXPECT_EQ(s3->query.value(), "x=1");

  auto no_host = Url::parse("s3:///db");
  ASSERT_TRUE(no_host.has_value());
  EXPECT_FALSE(no_host->has_host());
  EXPECT_EQ(no_host->path, "/db");

  // A path that begins with an empty segment and has no host is written
  // so that it does not read back as an authority.
  auto odd = Url::parse("s3:/.//db");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->path, "//db");
  EXPECT_EQ(odd->to_string(), "s3:/.//db");
}

// A file-system path written into a "file" URL decodes back to itself.
TEST(UrlTest, FilePathsEncodeOnlyWhatTheUrlRulesNeed) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"/data/[x]^|~!$&'()*+,;=:@", "/data/[x]^|~!$&'()*+,;=:@"},
      {"/data/a b/50%/é", "/data/a%20b/50%25/%C3%A9"},
      {"/data/\"#<>?`{}\\", "/data/%22%23%3C%3E%3F%60%7B%7D%5C"},
      {std::string("/data/\x01\x7f", 8), "/data/%01%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_path(c.path), c.encoded) << c.path;
    auto u = Url::parse("file://" + percent_encode_path(c.path));
    ASSERT_TRUE(u.has_value()) << c.path;
    EXPECT_EQ(percent_decode(u->path), c.path);
  }
}

}  // namespace
}  // namespace vexil_io
