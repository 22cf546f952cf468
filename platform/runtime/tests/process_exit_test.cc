#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/runtime.h"

namespace {

namespace asio = boost::asio;

// Keeps posting work to the blocking pool from an I/O thread, yielding to the
// I/O pool between posts, for as long as the I/O pool runs it.
asio::awaitable<void> post_to_blocking_forever() {
  for (;;) {
    asio::post(pv::runtime::blocking_executor(), [] {});
    co_await asio::post(pv::runtime::io_executor(), asio::use_awaitable);
  }
}

// The pools are torn down newest first at exit: the blocking pool goes while
// an I/O thread still posts to it. That must not touch a freed pool.
TEST(ProcessExit, PostingToAPoolAlreadyStoppedAtExitIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)pv::runtime::io_executor();
        (void)pv::runtime::cpu_executor();
        (void)pv::runtime::blocking_executor();
        asio::co_spawn(pv::runtime::io_executor(), post_to_blocking_forever(), asio::detached);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
