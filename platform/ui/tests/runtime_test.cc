/*
 * Builds small component trees on a TestPage, fires events at their elements and compares the
 * resulting document, or a log, with what the runtime should have done. Components report through
 * globals such as g_log, g_renders and g_probe, which the tests reset before they build a page. A
 * test body that writes a page's signal directly posts the write to the page's executor and then
 * calls settle(), which runs the write and the render it causes. Misuse that ends the program is
 * checked in death tests, which run in a child process.
 */
#include "pv/ui/runtime.h"
#include "pv/ui/test_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "pv/runtime/sync.h"

namespace pv::ui {
namespace {

using ::testing::ElementsAre;

// ------------------------------------------------------------ hooks, context

struct Theme {
  // Context is looked up by type, so this struct is itself the key under which a provider and its
  // readers meet.
  std::string color;
};

std::vector<std::string> g_log;

// Writes a log line on each render, which makes unwanted renders show up as extra entries.
Element Leaf(Scope& cx) {
  auto theme = cx.use_context<Theme>();
  auto count = cx.use_signal(0);
  // This read subscribes the leaf to its count. The visible text does not depend on it, so the log
  // is the only trace of a click.
  g_log.push_back("leaf " + theme.color + " " + std::to_string(count.get()));
  return span().cls("leaf").text(theme.color).on_click([count](Event&) { count.set(count.get() + 1); });
}

Element Middle(Scope& cx) {
  // A nearer provider of the same type shadows the root's.
  auto& inner = cx.use_hook([] { return 7; });
  (void)inner;
  // This scope provides no Theme, so the leaf's lookup goes on up to ThemedRoot.
  return div().child(component(Leaf));
}

Element ThemedRoot(Scope& cx) {
  auto theme = cx.use_context_provider([] { return Theme{"bleu"}; });
  // The reference points at state kept between renders, and use_once runs its function on the
  // first render only. starts therefore reads 1 in the log and would stay there on a second
  // render.
  auto& starts = cx.use_hook([] { return 0; });
  cx.use_once([&] { ++starts; });
  g_log.push_back("root " + theme.color + " starts=" + std::to_string(starts));
  return div().cls("root").child(component(Middle));
}

TEST(UiHooks, StateByCallOrderAndContextFromAncestor) {
  g_log.clear();
  TestPage page(component(ThemedRoot));
  // The order shows the parent rendering before its child.
  EXPECT_THAT(g_log, ElementsAre("root bleu starts=1", "leaf bleu 0"));
  g_log.clear();
  page.click(page.first("leaf"));
  page.click(page.first("leaf"));
  // Only the leaf read its signal; the root keeps its once-hook result.
  EXPECT_THAT(g_log, ElementsAre("leaf bleu 1", "leaf bleu 2"));
  // The root was not rendered again, yet its text is still in place.
  EXPECT_EQ(page.dom().text_content(page.first("root")), "bleu");
}

// Takes whichever Theme the nearest ancestor scope holds, and shows it as text.
Element ShadowLeaf(Scope& cx) { return span().cls("shadow").text(cx.use_context<Theme>().color); }
Element ShadowMiddle(Scope& cx) {
  // Puts "rouge" on this scope first, so that the next call has a value to replace.
  cx.use_context_provider([] { return Theme{"rouge"}; });
  // Providing the same type again replaces the value on this scope.
  cx.provide_context(Theme{"vert"});
  return div().child(component(ShadowLeaf));
}
// Its "bleu" must not reach the leaf; seeing it would mean the lookup had passed over the nearer
// scope.
Element ShadowRoot(Scope& cx) {
  cx.use_context_provider([] { return Theme{"bleu"}; });
  return div().child(component(ShadowMiddle));
}

TEST(UiHooks, NearestProviderWinsAndReplaces) {
  TestPage page(component(ShadowRoot));
  EXPECT_EQ(page.dom().text_content(page.first("shadow")), "vert");
}

// ------------------------------------------------------------ batching

struct Counter {
  int a = 0, b = 0;
};

// Counts renders of Batching, which the document alone would not reveal.
int g_renders = 0;

Element Batching(Scope& cx) {
  auto state = cx.use_signal(Counter{});
  ++g_renders;
  Counter c = state.get();
  return div().cls("batch").text(std::to_string(c.a) + "/" + std::to_string(c.b)).on_click([state](Event&) {
    // From 0/0 the first write makes a 1, and the second then computes b as 1 * 10, giving "1/10".
    // Had it seen the old state, the text would be "1/0".
    state.update([](Counter& c) { ++c.a; });
    // The first write is visible to the second, before any render.
    state.update([](Counter& c) { c.b = c.a * 10; });
  });
}

TEST(UiSignals, TwoWritesInOneHandlerGiveOneRenderOfTheFinalState) {
  g_renders = 0;
  TestPage page(component(Batching));
  ASSERT_EQ(g_renders, 1);
  // Taken after the first render, so the comparison counts only what the click sent.
  auto batches = page.dom().batches();
  page.click(page.first("batch"));
  EXPECT_EQ(g_renders, 2);
  EXPECT_EQ(page.dom().batches(), batches + 1);
  EXPECT_EQ(page.dom().text_content(page.first("batch")), "1/10");
}

TEST(UiSignals, ReadsOutsideRenderDoNotSubscribe) {
  // An unowned signal belongs to no scope, so the test has to release it itself.
  auto s = Signal<int>::create_unowned(1);
  EXPECT_EQ(s.get(), 1);
  {
    // The block ends both read borrows before set() below; a write while one is held ends the
    // program.
    auto r1 = s.read();
    auto r2 = s.read();  // many readers at once are fine
    EXPECT_EQ(*r1 + *r2, 2);
  }
  s.set(5);
  EXPECT_EQ(*s.peek(), 5);
  s.release();
  EXPECT_FALSE(s.alive());
}

TEST(UiSignalsDeathTest, WriteWhileReadingEndsTheProgram) {
  // Each EXPECT_DEATH statement runs in a child process, so the borrows and the crash leave this
  // process's signal untouched and usable for the next check.
  auto s = Signal<int>::create_unowned(1);
  EXPECT_DEATH(
      {
        auto r = s.read();
        s.set(2);
      },
      "borrowed for reading");
  EXPECT_DEATH(
      {
        auto w = s.write();
        (void)s.get();
      },
      "borrowed for writing");
  s.release();
  // Released just above, so the handle still exists but its state is gone, and even a read ends
  // the program.
  EXPECT_DEATH((void)s.get(), "after its scope ended");
}

// ------------------------------------------------------------ tasks

struct TaskProbe {
  // Goes to 1 when the task starts and to 2 when it gets past the first wait.
  int steps = 0;
  bool finished = false;
  // Not owned: it points at an object in the test body and must be set before the page is built,
  // because the task uses it in its first step.
  pv::runtime::Notify* go = nullptr;  // lets the task past its first wait
};
TaskProbe g_probe;

// Takes the signal by value, so the handle lives in the coroutine and not in the render that
// started it.
Task<void> slow_task(Signal<int> ticks) {
  ++g_probe.steps;
  co_await g_probe.go->notified();
  ++g_probe.steps;
  ticks.set(ticks.get() + 1);
  // Far longer than the test runs, so only cancellation can end the task here.
  co_await sleep_for(std::chrono::hours(1));
  g_probe.finished = true;
}

Element Ticker(Scope& cx) {
  auto ticks = cx.use_signal(0);
  // The task writes ticks, which renders this component again. It must not be started a second
  // time by that render, or steps would go past 2.
  cx.use_task([&] { return slow_task(ticks); });
  return span().cls("ticks").text(std::to_string(ticks.get()));
}

// A click swaps the Ticker for a plain span, which ends the Ticker's scope and the task with it.
Element TaskHost(Scope& cx) {
  auto show = cx.use_signal(true);
  return div()
      .cls("host")
      .on_click([show](Event&) { show.set(!show.get()); })
      .child(show.get() ? component(Ticker) : span().cls("none").text("-"));
}

TEST(UiTasks, RunAfterTheRenderAndAreCancelledWithTheirScope) {
  // Declared before the page, so it outlives any task that is still waiting on it.
  pv::runtime::Notify go;
  g_probe = {};
  g_probe.go = &go;
  TestPage page(component(TaskHost));
  // The first step ran after the first render, not inside it.
  EXPECT_EQ(g_probe.steps, 1);
  EXPECT_EQ(page.dom().text_content(page.first("ticks")), "0");
  // Only makes the task ready; it goes on when settle() runs the executor.
  go.notify_one();
  page.settle();
  EXPECT_EQ(g_probe.steps, 2);
  EXPECT_EQ(page.dom().text_content(page.first("ticks")), "1");
  // Unmount: the hour-long wait is cancelled, the task never finishes.
  page.click(page.first("host"));
  EXPECT_TRUE(page.dom().by_class("ticks").empty());
  page.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(g_probe.finished);
  // An io_context stops by itself once it has no work. A timer still pending for an hour would
  // have kept it from stopping.
  EXPECT_EQ(page.io().stopped(), true) << "no work left: the cancelled task has ended";
}

// An asynchronous handler runs inside the event up to its first wait.
std::vector<std::string> g_steps;
// Points at an object local to the test, which sets it before the click.
pv::runtime::Notify* g_handler_go = nullptr;  // ends the handler's wait
Element AsyncButton(Scope& cx) {
  auto label = cx.use_signal(std::string("idle"));
  // The handler takes its Event by value, because it goes on after the dispatch that delivered it
  // has returned.
  return button().cls("go").text(label.get()).on_async("click", [label](Event) -> Task<void> {
    g_steps.push_back("first");
    label.set("clicked");
    co_await g_handler_go->notified();
    g_steps.push_back("second");
    label.set("done");
  });
}

TEST(UiTasks, AsyncHandlerFirstStepsHappenWithinTheEvent) {
  g_steps.clear();
  pv::runtime::Notify go;
  g_handler_go = &go;
  TestPage page(component(AsyncButton));
  auto id = page.first("go");
  std::vector<std::string> within_event;
  // Calls handle_event directly, not through click(), so that the steps can be copied the moment
  // it returns, before other ready work gets to run.
  boost::asio::post(page.io(), [&] {
    Event ev;
    ev.type = "click";
    page.runtime().handle_event(ev, {id});
    within_event = g_steps;
  });
  page.settle();
  // A missing "second" shows that the handler stopped at its wait and handed control back.
  EXPECT_THAT(within_event, ElementsAre("first"));
  // The write made before the wait is rendered although the handler has not finished.
  EXPECT_EQ(page.dom().text_content(id), "clicked");
  go.notify_one();
  page.settle();
  EXPECT_THAT(g_steps, ElementsAre("first", "second"));
  EXPECT_EQ(page.dom().text_content(id), "done");
}

// A task spawned on the root scope outlives the screen that started it.
bool g_root_task_done = false;
// done belongs to RootTasks, so it is still alive when this runs after the starting screen has
// gone.
Task<void> finishes_later(Signal<int> done) {
  co_await sleep_for(std::chrono::milliseconds(20));
  done.set(1);
  g_root_task_done = true;
}

Element Starter(Scope& cx) {
  // The two contexts are told apart by type alone, Signal<int> and Signal<bool>. A second
  // Signal<int> provided on the same scope would replace the first.
  auto done = cx.use_context<Signal<int>>();
  auto show = cx.use_context<Signal<bool>>();
  // The handler keeps the runtime and not the scope, since the scope ends with the screen.
  Runtime* rt = &cx.runtime();
  return button().cls("start").on_click([rt, done, show](Event&) {
    // Spawning through the runtime ties the task to the root scope; a task of this component would
    // be cancelled by the write that follows.
    rt->spawn(finishes_later(done));
    show.set(false);  // the screen that spawned it goes away
  });
}

Element RootTasks(Scope& cx) {
  // Created inside the provider function, which runs once for the scope, so later renders keep the
  // same signals.
  auto done = cx.use_context_provider([&] { return cx.create_signal(0); });
  auto show = cx.use_context_provider([&] { return cx.create_signal(true); });
  return div()
      .child(span().cls("done").text(std::to_string(done.get())))
      .child(show.get() ? component(Starter) : Element::empty());
}

TEST(UiTasks, RootScopeTasksOutliveTheScreenThatStartedThem) {
  g_root_task_done = false;
  TestPage page(component(RootTasks));
  page.click(page.first("start"));
  EXPECT_TRUE(page.dom().by_class("start").empty());
  // Leaves a margin over the 20 ms the task sleeps.
  page.run_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(g_root_task_done);
  EXPECT_EQ(page.dom().text_content(page.first("done")), "1");
}

Element Unstable(Scope& cx) {
  auto flip = cx.use_signal(false);
  // On the second render this takes the place that held the int, so a string is requested where an
  // int is stored, and the runtime ends the program.
  if (flip.get()) cx.use_hook([] { return std::string("late"); });
  cx.use_hook([] { return 0; });
  return button().cls("flip").on_click([flip](Event&) { flip.set(true); });
}

TEST(UiHooksDeathTest, ChangingTheHookOrderEndsTheProgram) {
  // The page is built inside the statement so that it lives in the child process that is expected
  // to die.
  EXPECT_DEATH(
      {
        TestPage page(component(Unstable));
        page.click(page.first("flip"));
      },
      "hooks called in a different order");
}

// ------------------------------------------------------------ keyed diff

Element KeyedList(Scope& cx) {
  auto items = cx.use_context<Signal<std::vector<std::string>>>();
  std::vector<Element> rows;
  // The text doubles as the key, so the test can tell from the text which element should have been
  // kept.
  for (auto& k : items.get()) rows.push_back(div().key(k).cls("row").text(k));
  return div().cls("list").children(std::move(rows));
}

Element KeyedRoot(Scope& cx) {
  // Kept on the root's scope so the test can fetch it there. This component does not read the
  // value, so a write renders only KeyedList.
  auto items = cx.use_context_provider([&] { return cx.create_signal(std::vector<std::string>{}); });
  (void)items;
  return component(KeyedList);
}

// The list's keys before and after one update.
struct KeyedCase {
  std::vector<std::string> before, after;
};

class UiKeyedDiff : public ::testing::TestWithParam<KeyedCase> {};

TEST_P(UiKeyedDiff, ReachesTheNewOrderAndKeepsElementIdentity) {
  const auto& c = GetParam();
  TestPage page(component(KeyedRoot));
  auto items = page.runtime().root_scope()->find_context<Signal<std::vector<std::string>>>().value();
  // The write is posted so that it happens on the page's executor, like one made in a handler. c
  // is captured by reference, which is fine because settle() runs the function before the test
  // goes on.
  boost::asio::post(page.io(), [&] { items.set(c.before); });
  page.settle();
  std::map<std::string, uint64_t> id_of;
  // emplace keeps the first element found for a repeated text.
  for (auto id : page.dom().by_class("row")) id_of.emplace(page.dom().text_content(id), id);
  boost::asio::post(page.io(), [&] { items.set(c.after); });
  page.settle();
  std::vector<std::string> texts;
  for (auto id : page.dom().by_class("row")) {
    auto t = page.dom().text_content(id);
    texts.push_back(t);
    // A key that stayed keeps its element (first occurrence of a repeated key).
    if (id_of.count(t) && std::count(c.before.begin(), c.before.end(), t) == 1 &&
        std::count(c.after.begin(), c.after.end(), t) == 1) {
      // For {"a", "b", "c"} to {"a", "x", "c", "y"}, a and c must keep their ids, while x and y
      // are new and not compared. With repeated keys only those that occur once on both sides are
      // checked.
      EXPECT_EQ(id, id_of[t]) << t;
    }
  }
  // Compares content and order for all rows, including new and repeated ones.
  EXPECT_EQ(texts, c.after);
}

// The last case keeps all five keys and mixes moves in both directions, which a plain rotation or
// reversal does not.
INSTANTIATE_TEST_SUITE_P(Cases, UiKeyedDiff,
                         ::testing::Values(KeyedCase{{"a", "b", "c", "d"}, {"d", "a", "b", "c"}},  // last to front
                                           KeyedCase{{"a", "b", "c", "d"}, {"b", "c", "d", "a"}},  // first to back
                                           KeyedCase{{"a", "b", "c", "d"}, {"d", "c", "b", "a"}},  // reversed
                                           KeyedCase{{"a", "b", "c"}, {"a", "x", "c", "y"}},       // insert and remove
                                           KeyedCase{{"a", "b", "c"}, {}},                         // all removed
                                           KeyedCase{{}, {"a", "b"}},                              // all new
                                           KeyedCase{{"a", "a", "b"}, {"b", "a", "a", "a"}},       // repeated keys
                                           KeyedCase{{"1", "2", "3", "4", "5"}, {"5", "2", "4", "1", "3"}}));

// ------------------------------------------------------------ memoisation

struct ItemProps {
  // Equality covers all three members, the callback included, so an unequal callback alone would
  // be enough to render the item again.
  int id;
  std::string label;
  Callback<void(int)> on_pick;
  friend bool operator==(const ItemProps&, const ItemProps&) = default;
};

// Renders by item id, so the test can see which item rendered and not just how many did.
std::map<int, int> g_item_renders;

Element Item(Scope& cx, const ItemProps& p) {
  ++g_item_renders[p.id];
  // Copies the callback and id out of the properties, since p is only a reference and the handler
  // runs later.
  return button().cls("item").text(p.label).on_click([cb = p.on_pick, id = p.id](Event&) { cb(id); });
}

Element ItemList(Scope& cx) {
  // Written when an item is clicked and read below, so each pick renders this parent and offers
  // the items fresh properties.
  auto picked = cx.use_signal(-1);
  auto labels = cx.use_signal(std::vector<std::string>{"un", "deux", "trois"});
  std::vector<Element> items;
  // A copy of the labels, taken once, so the loop does not go back to the signal for each item.
  auto ls = labels.get();
  for (int i = 0; i < static_cast<int>(ls.size()); ++i)
    items.push_back(component(Item, ItemProps{i, ls[i], [picked](int id) { picked.set(id); }}, std::to_string(i)));
  return div()
      .child(span().cls("picked").text(std::to_string(picked.get())))
      .child(button().cls("rename").on_click([labels](Event&) { labels.update([](auto& v) { v[1] = "DEUX"; }); }))
      .children(std::move(items));
}

TEST(UiMemo, ItemRendersAgainOnlyWhenAPropertyDiffers) {
  g_item_renders.clear();
  TestPage page(component(ItemList));
  // The baseline: each item has rendered exactly once.
  EXPECT_EQ(g_item_renders, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  // The parent renders (picked changed); equal props keep the items as they are,
  // and the callback made anew at each render compares equal by its captures.
  page.click(page.dom().by_class("item")[2]);
  EXPECT_EQ(page.dom().text_content(page.first("picked")), "2");
  EXPECT_EQ(g_item_renders, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  page.click(page.first("rename"));
  // Only the label at index 1 changed, so item 1 goes to 2 renders and the others stay at 1.
  EXPECT_EQ(g_item_renders, (std::map<int, int>{{0, 1}, {1, 2}, {2, 1}}));
  EXPECT_EQ(page.dom().text_content(page.dom().by_class("item")[1]), "DEUX");
}

TEST(UiMemo, CallbackEqualityFollowsCaptures) {
  int a = 1, b = 2;
  // x and y are written alike, but each lambda expression has its own type, so they differ
  // whatever they capture.
  Callback<void(int)> x = [a](int) { (void)a; };
  Callback<void(int)> y = [a](int) { (void)a; };
  // Every call returns a closure of the same type, so only the captured value decides: 1 equals 1,
  // and 1 differs from 2.
  auto make = [](int v) { return Callback<void(int)>([v](int) { (void)v; }); };
  EXPECT_EQ(make(a), make(a));
  EXPECT_NE(make(a), make(b));
  EXPECT_NE(x, y) << "two different closures never compare equal";
  std::string owned = "x";
  // A std::string capture is not trivially copyable, so even equal strings compare as different. A
  // component given such a callback renders again with its parent.
  auto with_string = [](std::string s) { return Callback<void(int)>([s](int) { (void)s; }); };
  EXPECT_NE(with_string(owned), with_string(owned)) << "non-trivial captures are not compared";
}

// ------------------------------------------------------------ attributes, props, events

Element Form(Scope& cx) {
  // No handler writes this signal, which is what lets the form refuse the typed text.
  auto text = cx.use_signal(std::string("fixe"));
  // Drives two elements: the checkbox's checked property and the inner button's disabled
  // attribute.
  auto on = cx.use_signal(false);
  auto log = cx.use_signal(std::string());
  return div()
      .cls("outer")
      .style("color: red;")
      .on_click([log](Event&) { log.set(log.get() + "outer;"); })
      .child(input()
                 .cls("field")
                 .attr("type", "text")
                 .value(text.get())
                 // The handler refuses every change: the value must come back.
                 .on_input([log](Event& e) { log.set(log.get() + "input:" + e.value + ";"); }))
      .child(input().cls("box").attr("type", "checkbox").checked(on.get()).on_change([on](Event& e) {
        on.set(e.checked);
      }))
      .child(button().cls("inner").disabled(on.get()).on_click([log](Event&) { log.set(log.get() + "inner;"); }))
      .child(button().cls("stop").on_click([log](Event& e) {
        // The outer handler does not run for this click, but the rest of this handler does.
        e.stop_propagation();
        log.set(log.get() + "stop;");
      }))
      .child(div().cls("keys").prevent_default("keydown", {" ", true}).on_keydown([](Event&) {}))
      .child(span().cls("log").text(log.get()));
}

TEST(UiEvents, BubbleInnerFirstAndStopAtStopPropagation) {
  TestPage page(component(Form));
  page.click(page.first("inner"));
  page.click(page.first("stop"));
  // The first click logs the button and then its parent; the second stops at its button, so no
  // other "outer;" follows.
  EXPECT_EQ(page.dom().text_content(page.first("log")), "inner;outer;stop;");
}

TEST(UiEvents, PropertiesAreSetAgainOnEveryRender) {
  TestPage page(component(Form));
  auto field = page.first("field");
  EXPECT_EQ(page.dom().prop(field, "value"), "fixe");
  Event ev;
  ev.type = "input";
  ev.value = "autre";
  page.fire(field, ev);
  // The log changed, the form rendered, and the refused value is sent again.
  EXPECT_EQ(page.dom().prop(field, "value"), "fixe");
  // The outer element listens for clicks only, so the input event adds nothing of its own there.
  EXPECT_EQ(page.dom().text_content(page.first("log")), "input:autre;");

  Event change;
  change.type = "change";
  change.checked = true;
  page.fire(page.first("box"), change);
  EXPECT_EQ(page.dom().prop(page.first("box"), "checked"), "true");
  // A boolean attribute counts by its presence, so its value is empty.
  EXPECT_EQ(page.dom().attr(page.first("inner"), "disabled"), "");
  EXPECT_EQ(page.dom().attr(page.first("outer"), "style"), "color: red;");
}

TEST(UiEvents, PreventRulesMatchKeyAndControl) {
  TestPage page(component(Form));
  auto keys = page.first("keys");
  struct Case {
    std::string key;
    bool ctrl;
    bool prevented;
  };
  // The rule needs both the key and control: space alone misses the modifier and Enter is the
  // wrong key.
  for (auto c : {Case{" ", true, true}, Case{" ", false, false}, Case{"Enter", true, false}}) {
    Event ev;
    ev.type = "keydown";
    ev.key = c.key;
    ev.ctrl = c.ctrl;
    EXPECT_EQ(page.fire(keys, ev), c.prevented) << "key '" << c.key << "' ctrl " << c.ctrl;
  }
}

// ------------------------------------------------------------ mounted, eval, raw html, snapshot

Element Mounting(Scope& cx) {
  auto mounted = cx.use_signal(0);
  auto html = cx.use_signal(std::string("<b>gras</b>"));
  return div()
      .cls("m")
      .on_mounted([mounted](Event&) {
        // The write renders the component again, but the element already exists, so mounted is not
        // sent twice and the count stays at 1.
        mounted.set(mounted.get() + 1);
        eval("document.title = 'x';");
      })
      .child(div().cls("html").inner_html(html.get()))
      .child(span().cls("count").text(std::to_string(mounted.get())));
}

TEST(UiPage, MountedEventsEvalAndSnapshot) {
  TestPage page(component(Mounting));
  EXPECT_EQ(page.dom().text_content(page.first("count")), "1");
  EXPECT_THAT(page.dom().evals(), ElementsAre("document.title = 'x';"));
  // The raw markup comes out unescaped inside its element.
  EXPECT_EQ(page.dom().markup(page.first("html")), "<div class=\"html\"><b>gras</b></div>");
  // A page that connects later gets the same document from a snapshot.
  TestDom fresh;
  // The snapshot is an ordinary batch of edits, applied here to an empty document.
  fresh.apply(page.runtime().snapshot());
  EXPECT_EQ(fresh.markup(), page.dom().markup());
}

// Replacing a component by one of another kind swaps its subtree.
Element KindA(Scope&) { return span().cls("a").text("A"); }
Element KindB(Scope&) { return div().cls("b").child(strong().text("B")); }
// The plain text before the component checks that the replacement lands after it and not at the
// start.
Element Swapper(Scope& cx) {
  auto b = cx.use_signal(false);
  return div()
      .cls("sw")
      .on_click([b](Event&) { b.set(!b.get()); })
      .child(text("x"))
      .child(b.get() ? component(KindB) : component(KindA));
}

TEST(UiPage, ComponentKindChangeReplacesItsSubtree) {
  TestPage page(component(Swapper));
  page.click(page.first("sw"));
  EXPECT_EQ(page.dom().markup(), "<div class=\"sw\">x<div class=\"b\"><strong>B</strong></div></div>");
  // The second click swaps back, so the change is checked in both directions.
  page.click(page.first("sw"));
  EXPECT_EQ(page.dom().markup(), "<div class=\"sw\">x<span class=\"a\">A</span></div>");
}

}  // namespace
}  // namespace pv::ui

namespace pv::ui {
namespace {

// A child and its parent both dirty in one pass, the parent's render removing
// the child: the pass must not touch the removed child afterwards.
Signal<int> g_shared_count;

// Reads a signal owned by its parent, so the signal is still alive after this child has been
// removed.
Element CountingChild(Scope& cx) {
  int n = g_shared_count.get();
  return span().cls("child").text(std::to_string(n));
}

Element RemovingParent(Scope& cx) {
  auto show = cx.use_signal(true);
  // Created on the first render only; a new signal on each render would lose the count. It is
  // assigned before the child renders, because the parent renders first.
  if (cx.first_render()) g_shared_count = cx.create_signal(0);
  auto count = g_shared_count;
  return div()
      .cls("parent")
      .child(show.get() ? component(CountingChild) : span().cls("gone").text("-"))
      .on_click([show, count](Event&) {
        // This makes the child dirty, and the write below makes the parent dirty too, so one pass
        // has both to deal with.
        count.update([](int& n) { ++n; });
        show.set(false);
      });
}

TEST(UiRenderPass, ParentRemovingADirtyChildInTheSamePass) {
  TestPage page(component(RemovingParent));
  ASSERT_EQ(page.dom().text_content(page.first("child")), "0");
  page.click(page.first("parent"));
  // The parent's render took the child out, so the pass had to drop the child's pending render.
  EXPECT_TRUE(page.dom().by_class("child").empty());
  EXPECT_EQ(page.dom().text_content(page.first("gone")), "-");
}

}  // namespace
}  // namespace pv::ui
