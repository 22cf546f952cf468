// Reactive cells of the UI thread.
//
// A Signal<T> is a small copyable handle (an index and a generation into the
// UI thread's signal arena), so closures that capture signals stay trivially
// copyable and comparable. Access is checked at run time: any number of
// simultaneous reads, or one write, never both; a violation, or the use of a
// handle whose owning scope has ended, stops the program with a message, as a
// broken borrow would.
//
// A read made while a component renders subscribes that component; reads made
// from handlers and tasks do not. Ending a write marks every subscriber for the
// next render pass; nothing renders inside the write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pv::ui {

class Runtime;

namespace detail {

// The life of a component scope, shared with the signals it reads.
struct ScopeLife {
  Runtime* runtime = nullptr;
  uint64_t scope_id = 0;
  bool alive = true;
};

[[noreturn]] void signal_violation(const char* what);

struct SignalSlotBase {
  virtual ~SignalSlotBase() = default;
  int readers = 0;
  bool writing = false;
  std::mutex subscribers_mu;
  std::vector<std::weak_ptr<ScopeLife>> subscribers;

  void subscribe(const std::shared_ptr<ScopeLife>& s);
  // Marks every live subscriber dirty and prunes the dead ones.
  void notify();
};

template <class T>
struct SignalSlot final : SignalSlotBase {
  explicit SignalSlot(T v) : value(std::move(v)) {}
  T value;
};

// The arena of the calling thread. Indices are reused; generations tell a
// stale handle from a live one.
struct SignalArena {
  struct Entry {
    std::unique_ptr<SignalSlotBase> slot;
    uint32_t generation = 1;
  };
  std::vector<Entry> entries;
  std::vector<uint32_t> free_list;

  static SignalArena& local();
  std::pair<uint32_t, uint32_t> insert(std::unique_ptr<SignalSlotBase> slot);
  void release(uint32_t index, uint32_t generation);
  SignalSlotBase* find(uint32_t index, uint32_t generation);
};

// The scope that is rendering on this thread, if any.
std::shared_ptr<ScopeLife>& rendering_scope();

}  // namespace detail

template <class T>
class Signal;

template <class T>
class ReadGuard {
 public:
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard(ReadGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  ~ReadGuard() {
    if (slot_) --slot_->readers;
  }
  const T& operator*() const { return slot_->value; }
  const T* operator->() const { return &slot_->value; }
  const T& get() const { return slot_->value; }

 private:
  friend class Signal<T>;
  explicit ReadGuard(detail::SignalSlot<T>* s) : slot_(s) { ++slot_->readers; }
  detail::SignalSlot<T>* slot_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  ~WriteGuard() { finish(); }
  T& operator*() const { return slot_->value; }
  T* operator->() const { return &slot_->value; }
  T& get() const { return slot_->value; }
  // Gives the write up now and marks the readers for a new render.
  void finish() {
    if (!slot_) return;
    auto* s = std::exchange(slot_, nullptr);
    s->writing = false;
    s->notify();
  }

 private:
  friend class Signal<T>;
  explicit WriteGuard(detail::SignalSlot<T>* s) : slot_(s) { slot_->writing = true; }
  detail::SignalSlot<T>* slot_;
};

template <class T>
class Signal {
 public:
  Signal() = default;

  // A signal owned by nobody: it lives until release(). Component code uses
  // Scope::use_signal or Scope::create_signal, whose signals end with the scope.
  static Signal create_unowned(T value) {
    auto [idx, gen] = detail::SignalArena::local().insert(std::make_unique<detail::SignalSlot<T>>(std::move(value)));
    return Signal(idx, gen);
  }

  // Read access; subscribes the rendering component, if any.
  ReadGuard<T> read() const {
    auto* s = slot("read");
    if (s->writing) detail::signal_violation("signal read while it is borrowed for writing");
    if (auto& r = detail::rendering_scope()) s->subscribe(r);
    return ReadGuard<T>(s);
  }
  // Read access that never subscribes.
  ReadGuard<T> peek() const {
    auto* s = slot("read");
    if (s->writing) detail::signal_violation("signal read while it is borrowed for writing");
    return ReadGuard<T>(s);
  }
  WriteGuard<T> write() const {
    auto* s = slot("write");
    if (s->writing) detail::signal_violation("signal written while it is already borrowed for writing");
    if (s->readers > 0) detail::signal_violation("signal written while it is borrowed for reading");
    return WriteGuard<T>(s);
  }

  T get() const { return *read(); }
  void set(T v) const { *write() = std::move(v); }
  template <class F>
  void update(F&& f) const {
    auto w = write();
    f(*w);
  }

  // Whether the handle still designates a live signal.
  bool alive() const { return detail::SignalArena::local().find(index_, generation_) != nullptr; }
  void release() const { detail::SignalArena::local().release(index_, generation_); }

  uint32_t index() const { return index_; }
  uint32_t generation() const { return generation_; }
  friend bool operator==(const Signal& a, const Signal& b) {
    return a.index_ == b.index_ && a.generation_ == b.generation_;
  }

 private:
  Signal(uint32_t i, uint32_t g) : index_(i), generation_(g) {}
  detail::SignalSlot<T>* slot(const char* what) const {
    auto* base = detail::SignalArena::local().find(index_, generation_);
    if (!base) detail::signal_violation("signal used after its scope ended or outside the UI thread");
    return static_cast<detail::SignalSlot<T>*>(base);
  }
  uint32_t index_ = 0;
  uint32_t generation_ = 0;
};

}  // namespace pv::ui
