// Structured logging: events and spans with a target, a level and fields.
//
//   PV_INFO("vexil::dataset::scanner", "scanning {} fragments", n);
//   pv::tracing::event(Level::warn, "vexil::io", "retrying", {{"attempt", "2"}});
//
//   auto span = pv::tracing::Span::make(Level::info, "vexil::io", "read_range", {field("path", p)});
//   auto entered = span.enter();          // events on this thread now carry the span
//
// A span is entered per thread: to carry it to another thread or task,
// capture Span::current() and enter the copy there. Do not keep an Entered
// guard across a co_await (the task may resume on another thread).
//
// Only levels at or above the global maximum (INFO by default) are
// recorded. Events go to every installed subscriber; by default that is the
// spdlog output on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pv::tracing {

// Ordered from the most verbose to the most severe.
enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
// Accepts the names above in any case; nullopt for anything else.
std::optional<Level> parse_level(std::string_view s);

// Events and spans below `max_level()` in severity are not recorded.
void set_max_level(Level l);
Level max_level();
inline bool enabled(Level l);

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// A field from any value {fmt} can format (strings are kept as they are).
template <class V>
Field field(std::string name, const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return Field{std::move(name), std::string(std::string_view(v))};
  } else {
    return Field{std::move(name), fmt::format("{}", v)};
  }
}

struct SpanData;

// A handle to a span; cheap to copy. A span made while its level is
// disabled is empty: entering it does nothing.
class Span {
 public:
  Span() = default;

  // The parent is the span current on this thread. A disabled level makes
  // an empty span without copying the texts or reading the current span.
  static Span make(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  static Span make_child_of(const Span& parent, Level level, std::string_view target, std::string_view name,
                            std::vector<Field> fields = {});
  // The innermost span entered on this thread (empty when none).
  static Span current();

  class Entered {
   public:
    Entered(Entered&& o) noexcept : span_(std::exchange(o.span_, nullptr)) {}
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(const SpanData* s) : span_(s) {}
    const SpanData* span_;
  };
  // Makes this span current on this thread until the guard is destroyed.
  [[nodiscard]] Entered enter() const;

  // Runs f with this span entered.
  template <class F>
  decltype(auto) in_scope(F&& f) const {
    auto g = enter();
    return std::forward<F>(f)();
  }

  // Adds or replaces a field.
  void record(std::string name, std::string value) const;

  bool is_none() const { return data_ == nullptr; }
  const SpanData* data() const { return data_.get(); }
  std::uint64_t id() const;
  friend bool operator==(const Span& a, const Span& b) { return a.data_ == b.data_; }

 private:
  explicit Span(std::shared_ptr<SpanData> d) : data_(std::move(d)) {}
  std::shared_ptr<SpanData> data_;
};

struct SpanData {
  std::uint64_t id = 0;
  Level level = Level::info;
  std::string target;
  std::string name;
  Span parent;
  // Copy of the fields (record() may change them concurrently).
  std::vector<Field> fields() const;

 private:
  friend class Span;
  mutable std::mutex mu_;
  std::vector<Field> fields_;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
  // The innermost span the event happened in (empty when none); walk
  // `parent` for the outer ones.
  const Span& span;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& e) = 0;
  virtual void on_span_new(const SpanData&) {}
};

// Subscribers receive events from every thread, concurrently.
void add_subscriber(std::shared_ptr<Subscriber> s);
void remove_subscriber(const std::shared_ptr<Subscriber>& s);
// Switches the spdlog output on or off (on by default).
void set_default_output(bool on);

// Installs a subscriber for the lifetime of the object.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> s) : s_(std::move(s)) { add_subscriber(s_); }
  ~ScopedSubscriber() { remove_subscriber(s_); }
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> s_;
};

// Records an event in the current span.
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});
// Records an event in `span`, whatever this thread has entered.
void event_in(const Span& span, Level level, std::string_view target, std::string_view message,
              const std::vector<Field>& fields = {});

// The output line of an event: `target: span{a=1}:inner: message k=v`.
std::string format_event(const Event& e);

// Routes failures of detached runtime tasks to ERROR events under target
// "pv::runtime".
void route_runtime_failures();

// ---------------------------------------------------------------------------
// Capture for tests: keeps every event it sees.

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // outermost first
  std::uint64_t span_id = 0;       // innermost span, 0 when none
  std::string thread;

  // The value of field `name`, if present.
  std::optional<std::string> field(std::string_view name) const;
};

class CaptureSubscriber : public Subscriber {
 public:
  void on_event(const Event& e) override;
  std::vector<CapturedEvent> events() const;
  // Events of `target` (exact) at `level`, or of every level when nullopt.
  std::vector<CapturedEvent> find(std::string_view target, std::optional<Level> level = std::nullopt) const;
  // True when an event of `target` at `level` has a message containing `text`.
  bool contains(std::string_view target, Level level, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

// Installs a CaptureSubscriber for the lifetime of the object; sets the
// maximum level for that time (restored after).
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSubscriber& operator*() const { return *cap_; }
  CaptureSubscriber* operator->() const { return cap_.get(); }

 private:
  std::shared_ptr<CaptureSubscriber> cap_;
  Level saved_;
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}
inline bool enabled(Level l) {
  return static_cast<std::uint8_t>(l) >= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace pv::tracing

// Events formatted with {fmt}; the arguments are evaluated only when the
// level is enabled.
#define PV_EVENT(level, target, ...)                                                                        \
  do {                                                                                                      \
    if (::pv::tracing::enabled(level)) ::pv::tracing::event((level), (target), ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define PV_TRACE(target, ...) PV_EVENT(::pv::tracing::Level::trace, target, __VA_ARGS__)
#define PV_DEBUG(target, ...) PV_EVENT(::pv::tracing::Level::debug, target, __VA_ARGS__)
#define PV_INFO(target, ...) PV_EVENT(::pv::tracing::Level::info, target, __VA_ARGS__)
#define PV_WARN(target, ...) PV_EVENT(::pv::tracing::Level::warn, target, __VA_ARGS__)
#define PV_ERROR(target, ...) PV_EVENT(::pv::tracing::Level::error, target, __VA_ARGS__)
