// The time settings of a store's HTTP client, read from their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "pv/objectstore/http_store.h"

namespace pv::objectstore {
namespace {

using std::chrono::milliseconds;

TEST(ClientOptionsTest, DurationTexts) {
  struct Case {
    const char* text;
    std::optional<milliseconds> read;  // none: refused
  };
  const Case cases[] = {
      {"30s", milliseconds(30'000)},
      {"5 seconds", milliseconds(5'000)},
      {"5 s", milliseconds(5'000)},
      {" 2 minutes 30 seconds ", milliseconds(150'000)},
      {"1m30s", milliseconds(90'000)},
      {"1m 30s", milliseconds(90'000)},
      {"250ms", milliseconds(250)},
      {"250 milliseconds", milliseconds(250)},
      {"1h", milliseconds(3'600'000)},
      {"1 day", milliseconds(86'400'000)},
      {"1500us", milliseconds(1)},
      {"0s", milliseconds(0)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10", std::nullopt},
      {"seconds", std::nullopt},
      {"-5s", std::nullopt},
      {"1.5s", std::nullopt},
      {"5 fortnights", std::nullopt},
      {"5 3s", std::nullopt},
      // Beyond 64-bit nanoseconds: refused, not wrapped into a short wait.
      {"106752d", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"106751d", milliseconds(int64_t(106'751) * 86'400'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto options = client_options_from_config({}, {{"timeout", c.text}, {"pool_idle_timeout", c.text}});
    if (!c.read) {
      ASSERT_FALSE(options.has_value());
      EXPECT_NE(options.error().display().find(std::string("invalid timeout: ") + c.text), std::string::npos)
          << options.error().display();
      continue;
    }
    ASSERT_TRUE(options.has_value()) << options.error().display();
    EXPECT_EQ(options.value().timeout, c.read);
    EXPECT_EQ(options.value().pool_idle_timeout, c.read);
  }
}

}  // namespace
}  // namespace pv::objectstore
