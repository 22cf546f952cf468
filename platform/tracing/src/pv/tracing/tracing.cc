/*
 * Tracks which span each thread is in and delivers events to subscribers. Entering a span pushes
 * it on a thread-local stack and the returned guard takes it off; new spans and events take the
 * top of that stack as parent or context. Disabled levels are turned away first. Delivery works on
 * a copy of the subscriber list, so callbacks run without the registry lock. The capturing
 * subscriber keeps its own copies of events for later queries.
 */
#include "pv/tracing/tracing.h"
#include "pv/tracing/subscribers.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "pv/base/own_line.h"
#include "pv/runtime/runtime.h"

namespace pv::tracing {

namespace detail {
// Starts at info; atomic because set_max_level may change it while other threads log.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::info)};
}

namespace {

// Written at every new span, by every thread.
pv::OwnLine<std::atomic<std::uint64_t>> g_next_span{1};

// Innermost span last. The entries are Span copies, so an entered span's data stays alive even if
// the caller drops its own handle.
thread_local std::vector<Span> tl_stack;

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

class SpdlogSubscriber : public Subscriber {
 public:
  SpdlogSubscriber() {
    logger_ = std::make_shared<spdlog::logger>("pv", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
    logger_->set_level(spdlog::level::trace);  // filtering happens before
    logger_->flush_on(spdlog::level::warn);
  }
  // The text is passed as an argument to "{}", not as the format itself, because format_event
  // writes braces around span fields.
  void on_event(const Event& e) override { logger_->log(to_spdlog(e.level), "{}", format_event(e)); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// The mutex guards the list and the default output switch. installed mirrors the list's size: it
// is written under the lock but may be read without it.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::shared_ptr<Subscriber> default_output = std::make_shared<SpdlogSubscriber>();
  bool default_on = true;
  // Subscribers installed besides the default output, which ignores new
  // spans: a span made while there are none tells nobody, without the lock.
  std::atomic<size_t> installed{0};

  // Hands out shared pointers, so a subscriber removed meanwhile stays alive and may still receive
  // the event under way. Since the lock is released on return, a callback may add or remove
  // subscribers without deadlock.
  std::vector<std::shared_ptr<Subscriber>> snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Subscriber>> out = subscribers;
    if (default_on) out.push_back(default_output);
    return out;
  }
};

Registry& registry() {
  // Never destroyed: threads may log while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// The buffer is zeroed first, so a failed lookup gives an empty name.
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

void dispatch(const Event& e) {
  for (auto& s : registry().snapshot()) s->on_event(e);
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

// Ignores case but needs the whole name: "Warn" becomes "WARN" and matches, while "warning" gives
// nullopt. The lambda takes unsigned char because toupper is undefined for negative values.
std::optional<Level> parse_level(std::string_view s) {
  std::string up(s);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error})
    if (up == level_name(l)) return l;
  return std::nullopt;
}

void set_max_level(Level l) { detail::g_max_level.store(static_cast<std::uint8_t>(l)); }
Level max_level() { return static_cast<Level>(detail::g_max_level.load()); }

std::vector<Field> SpanData::fields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

Span Span::make(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level)) return Span();
  return make_child_of(current(), level, target, name, std::move(fields));
}

Span Span::make_child_of(const Span& parent, Level level, std::string_view target, std::string_view name,
                         std::vector<Field> fields) {
  if (!enabled(level)) return Span();
  auto d = std::make_shared<SpanData>();
  // Counting starts at 1, which leaves 0 for Span::id() to report an empty span.
  d->id = g_next_span.value.fetch_add(1);
  d->level = level;
  d->target = std::string(target);
  d->name = std::string(name);
  // Holding the parent by value keeps the whole chain of ancestors alive, which the raw pointer
  // walks in format_event and on_event rely on.
  d->parent = parent;
  d->fields_ = std::move(fields);
  // Comes after every member is filled in, so subscribers see a complete span.
  if (auto& r = registry(); r.installed.load(std::memory_order_acquire) > 0)
    for (auto& s : r.snapshot()) s->on_span_new(*d);
  return Span(std::move(d));
}

Span Span::current() { return tl_stack.empty() ? Span() : tl_stack.back(); }

Span::Entered Span::enter() const {
  if (!data_) return Entered(nullptr);
  tl_stack.push_back(*this);
  return Entered(data_.get());
}

// Searches only the calling thread's stack, so the guard must be released on the thread that
// entered the span.
Span::Entered::~Entered() {
  if (!span_) return;
  // Normally the top; search in case guards were released out of order.
  for (auto it = tl_stack.rbegin(); it != tl_stack.rend(); ++it) {
    if (it->data() == span_) {
      // A reverse iterator's base() points one element past the one it refers to. With three spans
      // and the match in the middle, it.base() is the third, so one more step gives the middle one
      // to erase.
      tl_stack.erase(std::next(it).base());
      return;
    }
  }
}

// A repeated name overwrites the value in place, so names recorded here stay unique and keep their
// first position. The lock is needed because copies of a span share the same data across threads.
void Span::record(std::string name, std::string value) const {
  if (!data_) return;
  std::lock_guard lock(data_->mu_);
  for (auto& f : data_->fields_) {
    if (f.name == name) {
      f.value = std::move(value);
      return;
    }
  }
  data_->fields_.push_back(Field{std::move(name), std::move(value)});
}

std::uint64_t Span::id() const { return data_ ? data_->id : 0; }

void add_subscriber(std::shared_ptr<Subscriber> s) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.subscribers.push_back(std::move(s));
  // Stored while the lock is still held, so the count cannot fall out of step with the list. The
  // release pairs with the acquire loads that skip the lock.
  r.installed.store(r.subscribers.size(), std::memory_order_release);
}

void remove_subscriber(const std::shared_ptr<Subscriber>& s) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Compares pointers, so it removes each entry for this object and leaves the list alone if it
  // was not added.
  r.subscribers.erase(std::remove(r.subscribers.begin(), r.subscribers.end(), s), r.subscribers.end());
  r.installed.store(r.subscribers.size(), std::memory_order_release);
}

bool has_subscribers() { return registry().installed.load(std::memory_order_acquire) > 0; }

void set_default_output(bool on) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.default_on = on;
}

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  if (!enabled(level)) return;
  // The local copy keeps the span alive until every subscriber has been called.
  Span cur = Span::current();
  dispatch(Event{level, target, message, fields, cur});
}

void event_in(const Span& span, Level level, std::string_view target, std::string_view message,
              const std::vector<Field>& fields) {
  if (!enabled(level)) return;
  dispatch(Event{level, target, message, fields, span});
}

namespace {
void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}
}  // namespace

// Example: target "db", span "load" with id=7 around span "read", message "done" and field n=3
// give "db: load{id=7}:read: done n=3". Without a span the part between target and message is left
// out.
std::string format_event(const Event& e) {
  std::string out(e.target);
  out += ": ";
  std::vector<const SpanData*> chain;
  // Collected from the innermost span outwards, then printed in reverse so that the outermost
  // comes first.
  for (const SpanData* s = e.span.data(); s; s = s->parent.data()) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out += ':';
    out += (*it)->name;
    // Takes a copy under the span's lock, since another thread may be recording fields meanwhile.
    auto fields = (*it)->fields();
    if (!fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ' ';
        out += fields[i].name;
        out += '=';
        out += fields[i].value;
      }
      out += '}';
    }
  }
  if (!chain.empty()) out += ": ";
  out += e.message;
  append_fields(out, e.fields);
  return out;
}

void route_runtime_failures() {
  // The event gets whatever span is current on the thread that calls the hook, and is dropped if
  // the error level is disabled.
  runtime::set_failure_hook([](std::string_view what) {
    event(Level::error, "pv::runtime", "task failed", {Field{"error", std::string(what)}});
  });
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

void CaptureSubscriber::on_event(const Event& e) {
  // Target and message are copied into strings because the record outlives the call. Delivery is
  // synchronous, so the thread name is that of the thread that logged.
  CapturedEvent c{e.level, std::string(e.target), std::string(e.message), e.fields, {}, e.span.id(), thread_name()};
  for (const SpanData* s = e.span.data(); s; s = s->parent.data()) c.spans.insert(c.spans.begin(), s->name);
  // The record is built before locking, so threads that log at once hold each other up only for
  // the push.
  std::lock_guard lock(mu_);
  events_.push_back(std::move(c));
}

std::vector<CapturedEvent> CaptureSubscriber::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The target must match exactly; without a level, events of every level match.
std::vector<CapturedEvent> CaptureSubscriber::find(std::string_view target, std::optional<Level> level) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (auto& e : events_)
    if (e.target == target && (!level || e.level == *level)) out.push_back(e);
  return out;
}

// Text may appear anywhere in the message, and an empty text matches every message.
bool CaptureSubscriber::contains(std::string_view target, Level level, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (auto& e : events_)
    if (e.target == target && e.level == level && e.message.find(text) != std::string::npos) return true;
  return false;
}

void CaptureSubscriber::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// The old level is read before the body replaces it. The level is global, so nested captures must
// end in reverse order for the first one's value to come back.
ScopedCapture::ScopedCapture(Level level) : cap_(std::make_shared<CaptureSubscriber>()), saved_(max_level()) {
  set_max_level(level);
  add_subscriber(cap_);
}

ScopedCapture::~ScopedCapture() {
  remove_subscriber(cap_);
  set_max_level(saved_);
}

}  // namespace pv::tracing
