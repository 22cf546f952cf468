/*
 * Drives two-half shared streams and shared prerequisites through coroutines run with block_on,
 * and checks a few small helpers for type URLs, blob validity and row id types. The stream tests
 * wrap a scripted inner stream in two halves, read the halves in a chosen order, and record each
 * outcome as text. The assertions run after block_on returns, on those recorded strings. A poll
 * counter shared with the inner stream shows how often it was really asked, apart from how many
 * reads the halves made.
 */
#include "vexil_core/utils/futures.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexil_core/encoding_urls.h"

namespace vexil_core::utils::futures {
namespace {

using pv::runtime::Task;
using Item = Result<std::string>;

// Builds the scripted inner stream. The position lives behind a shared_ptr, so copies of the
// returned function go on from the same place. The lambda is a coroutine whose captures belong to
// the closure and not to the coroutine frame, so the function must outlive every task it hands
// out.
NextFn<Item> from_items(std::vector<std::string> items, std::shared_ptr<std::atomic<int>> polls) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(items), 0);
  return [state, polls]() -> Task<std::optional<Item>> {
    // Counted before the end check, so the poll that finds the end counts too: three items read to
    // the end make 4 polls.
    ++*polls;
    if (state->second == state->first.size()) co_return std::nullopt;
    const std::string& s = state->first[state->second++];
    // The position has already moved past "E", so an error is one item among others and the next
    // poll carries on after it.
    if (s == "E") co_return std::optional<Item>(pv::Err(Error::io(error::box_text("bad"), Location{"F", 1, 2})));
    co_return std::optional<Item>(Item(s));
  };
}

// Folds the three outcomes of a read (end, value, error) into one string, so a whole sequence can
// be compared as a vector.
std::string text(const std::optional<Item>& i) {
  if (!i) return "<end>";
  return i->has_value() ? i->value() : i->error().display();
}

TEST(SharedStreamTest, BothHalvesSeeEveryItemOnce) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto [first, second] = shared_stream_new<Item>(from_items({"A", "B", "C"}, polls), std::nullopt);
  std::vector<std::string> seen =
      pv::runtime::block_on([](SharedStream<Item>& f, SharedStream<Item>& s) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        // With no capacity given, the first half may run to the end before the second reads at
        // all; the fourth turn reads the end itself. The second half must then get the same four
        // outcomes from what was kept for it.
        for (int i = 0; i < 4; ++i) out.push_back(text(co_await f.next()));
        for (int i = 0; i < 4; ++i) out.push_back(text(co_await s.next()));
        co_return out;
      }(first, second));
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "<end>", "A", "B", "C", "<end>"}));
  // A, B, C and the end, each polled once. Halves that polled for themselves would give 8.
  EXPECT_EQ(polls->load(), 4);
}

TEST(SharedStreamTest, AlternatingAndErrors) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto [first, second] = shared_stream_new<Item>(from_items({"A", "E"}, polls), std::nullopt);
  auto seen = pv::runtime::block_on([](SharedStream<Item>& f, SharedStream<Item>& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(text(co_await f.next()));
    out.push_back(text(co_await s.next()));
    // The second half now overtakes the first, so it polls "E" itself and receives the original
    // error.
    out.push_back(text(co_await s.next()));
    // The first half is behind here and gets the stored copy, which arrives as a Cloned error
    // wrapping the original's text. Which half holds the original depends only on who polled.
    out.push_back(text(co_await f.next()));
    out.push_back(text(co_await f.next()));
    co_return out;
  }(first, second));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "A");
  EXPECT_EQ(seen[1], "A");
  EXPECT_EQ(seen[2], "VexilError(IO): bad, F:1:2");
  // Only the start is compared; what follows the last comma is left unchecked.
  EXPECT_TRUE(seen[3].starts_with("Cloned error: VexilError(IO): bad, F:1:2, ")) << seen[3];
  EXPECT_EQ(seen[4], "<end>");
}

// A poll of the inner stream that fails with a fault leaves it broken: the
// half that polled gets the fault, the other half its copies so far and then
// an Internal error, as does every later poll; the inner stream is never
// polled again.
TEST(SharedStreamTest, AFaultWhilePollingEndsBothHalves) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  NextFn<Item> inner = [polls]() -> Task<std::optional<Item>> {
    const int n = ++*polls;
    // Thrown on the second poll only. A third poll would return "after the fault", which would
    // show up among the recorded strings.
    if (n == 2) throw std::runtime_error("boom");
    co_return std::optional<Item>(Item(n == 1 ? "A" : "after the fault"));
  };
  auto [first, second] = shared_stream_new<Item>(std::move(inner), std::nullopt);
  auto seen = pv::runtime::block_on([](SharedStream<Item>& f, SharedStream<Item>& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(text(co_await f.next()));
    try {
      (void)co_await f.next();
      // Keeps the vector at five entries when nothing is thrown, so the failure shows at seen[1]
      // and does not shift the later entries.
      out.push_back("no fault");
    } catch (const std::runtime_error& e) {
      out.push_back(e.what());
    }
    // Uses kind and message in place of display(), so the expected strings need no source
    // location.
    auto kind_and_text = [](const std::optional<Item>& i) -> std::string {
      if (!i || i->has_value()) return text(i);
      return std::string(error_kind_name(i->error().kind())) + ": " + i->error().message();
    };
    // The first turn gives the "A" kept from before the fault, the second the Internal error.
    for (int i = 0; i < 2; ++i) out.push_back(kind_and_text(co_await s.next()));
    out.push_back(kind_and_text(co_await f.next()));
    co_return out;
  }(first, second));
  const std::string fault = "Other half of shared stream panic'd while polling inner stream";
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], "A");
  EXPECT_EQ(seen[1], "boom");
  EXPECT_EQ(seen[2], "A");
  EXPECT_EQ(seen[3], "Internal: " + fault);
  EXPECT_EQ(seen[4], "Internal: " + fault);
  EXPECT_EQ(polls->load(), 2);
}

TEST(SharedStreamTest, CapacityHoldsTheLeaderBack) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  // With a capacity of 1, the "A" read by the first half fills the room kept for the second, so
  // "B" has to wait until the second half takes "A".
  auto [first, second] = shared_stream_new<Item>(from_items({"A", "B", "C"}, polls), 1u);
  auto seen = pv::runtime::block_on([](SharedStream<Item>& f, SharedStream<Item>& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(text(co_await f.next()));
    auto [tx, rx] = pv::runtime::oneshot<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The sender and flag are passed by value, so the spawned coroutine's frame owns them. The
    // stream is passed by reference and must stay alive until the task is done with it.
    auto lead = [](SharedStream<Item>& f, pv::runtime::OneshotSender<std::string> tx,
                   std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      auto i = co_await f.next();
      done->store(true);
      (void)tx.send(text(i));
    };
    auto ex = co_await boost::asio::this_coro::executor;
    pv::runtime::spawn(ex, lead(f, std::move(tx), done));
    // Each post puts this coroutine back in the executor's queue, giving the spawned leader up to
    // twenty turns to get ahead before the flag is read.
    for (int i = 0; i < 20; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    out.push_back(done->load() ? "leader ran ahead" : "leader waits");
    // Taking "A" frees the one place, which lets the leader finish its read of "B".
    out.push_back(text(co_await s.next()));
    out.push_back((co_await rx.recv()).value());
    co_return out;
  }(first, second));
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "leader waits", "A", "B"}));
}

TEST(SharedStreamTest, DroppedHalfNeverHoldsTheOtherBack) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  // If the dropped half still counted against the capacity of 1, the first half's second read
  // would wait for a reader that no longer exists and the test would hang.
  auto pair = shared_stream_new<Item>(from_items({"A", "B", "C"}, polls), 1u);
  SharedStream<Item> first = std::move(pair.first);
  { SharedStream<Item> dropped = std::move(pair.second); }
  auto seen = pv::runtime::block_on([](SharedStream<Item>& f) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) out.push_back(text(co_await f.next()));
    co_return out;
  }(first));
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "<end>"}));
}

TEST(SharedPrerequisiteTest, WaitersAndCachedValue) {
  using vexil::utils::future::SharedPrerequisite;
  auto results = pv::runtime::block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await boost::asio::this_coro::executor;
    // The computation cannot finish before 42 is sent, so the early look at the cached value is
    // certain to find none.
    auto [tx, rx] = pv::runtime::oneshot<int>();
    auto compute = [](pv::runtime::OneshotReceiver<int> rx) -> Task<Result<int>> {
      auto v = co_await rx.recv();
      co_return v.value();
    };
    auto p = SharedPrerequisite<int>::start(ex, compute(std::move(rx)));
    auto early = p->cached_value();
    out.push_back(early ? "value" : early.error().message());
    // The pointers are taken by value because the task is spawned and not joined: its frame keeps
    // the prerequisite and the counter alive.
    auto waiter = [](std::shared_ptr<SharedPrerequisite<int>> p, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
      auto r = co_await p->wait_ready();
      if (r) ++*n;
    };
    auto woken = std::make_shared<std::atomic<int>>(0);
    pv::runtime::spawn(ex, waiter(p, woken));
    pv::runtime::spawn(ex, waiter(p, woken));
    (void)tx.send(42);
    auto r = co_await p->wait_ready();
    out.push_back(r ? "ready" : r.error().display());
    // The waiters run on other pool threads: give them time, even on a loaded machine.
    for (int i = 0; i < 1000 && woken->load() < 2; ++i) co_await pv::runtime::sleep_for(std::chrono::milliseconds(5));
    // The loop above stops at two, or after about five seconds; a waiter that was never woken
    // shows here as a lower count.
    out.push_back(std::to_string(woken->load()));
    out.push_back(std::to_string(p->cached_value().value()));

    auto failing = []() -> Task<Result<int>> { co_return pv::Err(Error::schema("nope", Location{"F", 2, 3})); };
    auto q = SharedPrerequisite<int>::start(ex, failing());
    auto e1 = co_await q->wait_ready();
    // A second wait on the same failed prerequisite must report the failure again, not hang or
    // succeed.
    auto e2 = co_await q->wait_ready();
    out.push_back(e1.error().message());
    // Waiters do not get the Schema error itself but one of kind PrerequisiteFailed, whose message
    // is the original's full display text.
    out.push_back(e2.error().kind() == ErrorKind::PrerequisiteFailed ? "own error" : "?");
    out.push_back(q->cached_value().error().message());
    co_return out;
  }());
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], "SharedPrerequisite cached value accessed without call to wait_ready");
  EXPECT_EQ(results[1], "ready");
  EXPECT_EQ(results[2], "2");
  EXPECT_EQ(results[3], "42");
  EXPECT_EQ(results[4], "VexilError(Schema): nope, F:2:3");
  EXPECT_EQ(results[5], "own error");
  EXPECT_EQ(results[6],
            "SharedPrerequisite cached value accessed without call to wait_ready: \"VexilError(Schema): nope, F:2:3\"");
}

// Started without an executor (on the runtime's workers), under either
// name; get_ready reads what cached_value reads.
TEST(SharedPrerequisiteTest, StartedOnTheRuntimeUnderEitherName) {
  using vexil::utils::future::SharedPrerequisite;
  auto results = pv::runtime::block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto seven = []() -> Task<Result<int>> { co_return 7; };
    auto failing = []() -> Task<Result<int>> { co_return pv::Err(Error::schema("nope", Location{"F", 2, 3})); };
    // All three are started while the list is built, before the first is awaited. Each adds two
    // strings, six in all.
    for (auto p : {SharedPrerequisite<int>::start(seven()), SharedPrerequisite<int>::spawn(seven()),
                   SharedPrerequisite<int>::spawn(failing())}) {
      auto r = co_await p->wait_ready();
      out.push_back(r ? std::to_string(p->get_ready().value()) : r.error().message());
      // Reads the result again after the line above: a successful read leaves the value in place,
      // and a failed prerequisite has no value to give.
      out.push_back(p->get_ready() ? "value" : p->get_ready().error().message());
    }
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{
                         "7", "value", "7", "value", "VexilError(Schema): nope, F:2:3",
                         "SharedPrerequisite cached value accessed without call to wait_ready: \"VexilError(Schema): "
                         "nope, F:2:3\""}));
}

TEST(EncodingUrlTest, NamesAndBlobValidity) {
  using namespace vexil_core::encoding;
  const std::string_view column = "/vexil.encodings.ColumnEncoding";
  EXPECT_TRUE(type_url_matches(column, "type.example.com/vexil.encodings.ColumnEncoding"));
  // The slash is part of the match: the bare name without one is refused, and so is a name with a
  // dot after the slash.
  EXPECT_FALSE(type_url_matches(column, "vexil.encodings.ColumnEncoding"));
  EXPECT_FALSE(type_url_matches(column, "/vexil.encodings.PageLayout"));
  EXPECT_FALSE(type_url_matches(column, "/.vexil.encodings.ColumnEncoding"));
  // Only the pair position 1, size 0 marks a null, so row 0 is null while (0, 0), (1, 5) and
  // (4096, 0) are valid. The fifth position has no size, and the result stops at four rows.
  std::vector<uint64_t> pos = {1, 0, 1, 4096, 7}, sizes = {0, 0, 5, 0};
  auto bits = blob_validity(pos, sizes);
  ASSERT_EQ(bits.len(), 4u);
  EXPECT_FALSE(bits.value(0));
  EXPECT_TRUE(bits.value(1));
  EXPECT_TRUE(bits.value(2));
  EXPECT_TRUE(bits.value(3));
}

}  // namespace
}  // namespace vexil_core::utils::futures

#include "vexil_core/unsupported.h"

namespace vexil_core::unsupported {
namespace {
TEST(RowIdGuardTest, RefusesOtherTypes) {
  // The guard returns a message when it refuses a type and nothing when it accepts, so the false
  // result for UInt64 means accepted.
  EXPECT_EQ(row_id_type_guard(*pv::columnar::Int64Array::from_values({1})), "Row ids had an unexpected type: Int64");
  EXPECT_FALSE(row_id_type_guard(*pv::columnar::UInt64Array::from_values({1})));
}
}  // namespace
}  // namespace vexil_core::unsupported
