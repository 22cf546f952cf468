// The component runtime: scopes with hooks, contexts, scope-owned tasks, the
// render pass and the keyed diff that turns renders into an edit stream.
//
// Everything here runs on one thread, the UI thread, which runs the executor
// given to the Runtime. Handlers, task steps and render passes never overlap.
#pragma once

#include "pv/ui/element.h"
#include "pv/ui/signal.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace pv::ui {

// One change of the page. Ids are the runtime's DOM ids; id 1 is the page's
// root container.
struct Edit {
  enum class Op : uint8_t {
    Reset,       // forget every node (a new page connected)
    Create,      // a = id, s1 = tag (detached element)
    Text,        // a = id, s1 = text (detached text node)
    SetAttr,     // a = id, s1 = name, s2 = value
    RemoveAttr,  // a = id, s1 = name
    SetProp,     // a = id, s1 = name, s2 = value ("true"/"false" for checked, selected)
    SetText,     // a = id, s1 = text
    SetHtml,     // a = id, s1 = raw inner HTML
    Insert,      // a = parent, b = id, c = insert before this id (0: at the end)
    Remove,      // a = id
    Replace,     // a = old id, b = new id
    Listen,      // a = id, events + rules: what the page forwards and prevents
    Eval,        // s1 = script text, run in the page; its result is never read
  };
  Edit(Op o, uint64_t a_ = 0, uint64_t b_ = 0, uint64_t c_ = 0, std::string s1_ = {}, std::string s2_ = {})
      : op(o), a(a_), b(b_), c(c_), s1(std::move(s1_)), s2(std::move(s2_)) {}
  Op op;
  uint64_t a = 0, b = 0, c = 0;
  std::string s1, s2;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, PreventRule>> rules;
};

inline constexpr uint64_t kRootDomId = 1;

using EditSink = std::function<void(std::vector<Edit>&&)>;

class Runtime;

namespace detail {
struct HookBase {
  virtual ~HookBase() = default;
  const std::type_info* type = nullptr;
};
template <class T>
struct Hook final : HookBase {
  explicit Hook(T v) : value(std::move(v)) {}
  T value;
};
struct TaskEntry {
  boost::asio::cancellation_signal cancel;
};
[[noreturn]] void hook_violation(const char* component, const char* what);
}  // namespace detail

// The instance of a component in the tree: its hooks, contexts, signals and
// tasks live here and end when the instance leaves the page.
class Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // A hook: `init()` builds the value on the first render; later renders return
  // the same object. Hooks are identified by their call order, which must not
  // change between renders.
  template <class F>
  auto& use_hook(F&& init) {
    using T = std::decay_t<decltype(init())>;
    if (hook_index_ < hooks_.size()) {
      auto* h = hooks_[hook_index_++].get();
      if (*h->type != typeid(T)) detail::hook_violation(component_name(), "hooks called in a different order");
      return static_cast<detail::Hook<T>*>(h)->value;
    }
    auto h = std::make_unique<detail::Hook<T>>(init());
    h->type = &typeid(T);
    auto& ref = h->value;
    hooks_.push_back(std::move(h));
    ++hook_index_;
    return ref;
  }

  // A signal owned by this scope (not a hook: each call makes a new one).
  template <class T>
  Signal<T> create_signal(T v) {
    auto s = Signal<T>::create_unowned(std::move(v));
    owned_signals_.emplace_back(s.index(), s.generation());
    return s;
  }
  // A local signal, created on the first render.
  template <class T>
  Signal<T> use_signal(T init) {
    return use_hook([&] { return create_signal<T>(std::move(init)); });
  }
  template <class F>
  auto use_signal_with(F&& init) {
    return use_hook([&] { return create_signal(init()); });
  }

  // Contexts: a value per type on this scope; providing a type again replaces
  // the value.
  template <class T>
  void provide_context(T v) {
    contexts_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(v));
  }
  // A hook that builds the value once, provides it and returns it.
  template <class F>
  auto use_context_provider(F&& init) {
    using T = std::decay_t<decltype(init())>;
    return use_hook([&] {
      T v = init();
      provide_context<T>(v);
      return v;
    });
  }
  // A hook that looks the context up in this scope, then its ancestors, on the
  // first render and keeps what it found.
  template <class T>
  std::optional<T> try_use_context() {
    return use_hook([&]() -> std::optional<T> { return find_context<T>(); });
  }
  template <class T>
  T use_context() {
    auto v = try_use_context<T>();
    if (!v) detail::hook_violation(component_name(), "no context of the requested type above this component");
    return *v;
  }
  template <class T>
  std::optional<T> find_context() const {
    for (const Scope* s = this; s; s = s->parent_) {
      auto it = s->contexts_.find(std::type_index(typeid(T)));
      if (it != s->contexts_.end()) return *static_cast<const T*>(it->second.get());
    }
    return std::nullopt;
  }

  // A hook that runs `f` on the first render only.
  template <class F>
  void use_once(F&& f) {
    use_hook([&] {
      f();
      return true;
    });
  }
  // A hook that spawns the task made by `make` on the first render; the task
  // belongs to this scope.
  template <class F>
  void use_task(F&& make) {
    use_hook([&] {
      spawn(make());
      return true;
    });
  }

  // A task of this scope: its first step runs after the current handler, task
  // step or render has returned; it is cancelled when the scope unmounts.
  void spawn(Task<void> task);
  // A task of this scope whose first step runs now, until its first wait.
  void spawn_now(Task<void> task);
  // Evaluates a script in the page; the result is never read.
  void eval(std::string script);

  Runtime& runtime() const { return *runtime_; }
  boost::asio::any_io_executor executor() const;
  uint64_t id() const { return id_; }
  Scope* parent() const { return parent_; }
  bool first_render() const { return renders_ == 0; }
  uint64_t render_count() const { return renders_; }
  const char* component_name() const;

 private:
  friend class Runtime;
  Scope(Runtime* rt, uint64_t id, Scope* parent, std::shared_ptr<const ComponentBase> comp);
  void spawn_impl(Task<void> task, bool defer);

  Runtime* runtime_;
  uint64_t id_;
  Scope* parent_;
  int depth_;
  std::shared_ptr<const ComponentBase> comp_;
  VNode root_;
  std::vector<std::unique_ptr<detail::HookBase>> hooks_;
  size_t hook_index_ = 0;
  std::unordered_map<std::type_index, std::shared_ptr<void>> contexts_;
  std::list<std::shared_ptr<detail::TaskEntry>> tasks_;
  std::vector<std::pair<uint32_t, uint32_t>> owned_signals_;
  std::shared_ptr<detail::ScopeLife> life_;
  bool dirty_ = false;
  uint64_t renders_ = 0;
};

class Runtime {
 public:
  // `root` is the root element, usually component(App).
  Runtime(boost::asio::any_io_executor ex, Element root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where edits go after each render pass. Without a sink edits are dropped
  // (a page that connects later receives a snapshot).
  void set_sink(EditSink sink) { sink_ = std::move(sink); }

  // Renders the root the first time (idempotent) and sends the edits.
  void start();
  // The whole page as edits, starting with Reset; for a page that (re)connects.
  std::vector<Edit> snapshot();

  // Runs the handlers of `ev.type` on the elements of `path` (the event target
  // first, then its ancestors that listen), until one stops propagation. The
  // render pass comes afterwards.
  void handle_event(Event ev, const std::vector<uint64_t>& path);

  // Queues a script for the page, after the edits already queued.
  void eval(std::string script);

  // A task of the root scope: it lives as long as the window, whatever
  // screen is shown (before start(), of the host scope).
  void spawn(Task<void> task);

  // Marks a scope for the next render pass.
  void mark_dirty(uint64_t scope_id);
  // Runs the render pass now (normally posted after events and task steps).
  void render_pass();

  boost::asio::any_io_executor executor() const { return ex_; }
  Scope* scope(uint64_t id) const;
  Scope* root_scope() const { return root_scope_; }
  // The runtime of the calling UI thread (the last one created on it).
  static Runtime* current();

 private:
  friend class Scope;
  struct ElemListeners {
    uint64_t scope = 0;
    std::vector<Listener> list;
  };

  void request_pass();
  VNode render_scope(Scope& s);
  void rerender(Scope& s);
  uint64_t create(VNode& n, Scope& owner);
  void patch(VNode& old, VNode& nw, Scope& owner);
  void patch_element(VNode& old, VNode& nw, Scope& owner);
  void patch_children(uint64_t parent, std::vector<VNode>& old, std::vector<VNode>& nw, Scope& owner);
  void set_listeners(VNode& n, Scope& owner, const VNode* old);
  void destroy(VNode& n);
  void unmount(uint64_t scope_id);
  uint64_t dom_of(const VNode& n) const;
  void snapshot_node(const VNode& n, std::vector<Edit>& out) const;
  Scope& new_scope(Scope* parent, std::shared_ptr<const ComponentBase> comp);
  void emit(Edit e) { edits_.push_back(std::move(e)); }

  boost::asio::any_io_executor ex_;
  EditSink sink_;
  VNode root_node_;  // the root element as given; a component node once started
  Scope* root_scope_ = nullptr;
  std::unique_ptr<Scope> host_scope_;  // owns the root element's scope chain
  std::unordered_map<uint64_t, std::unique_ptr<Scope>> scopes_;
  std::unordered_map<uint64_t, ElemListeners> listeners_;
  std::vector<uint64_t> dirty_;
  std::vector<Edit> edits_;
  uint64_t next_dom_id_ = 2;
  uint64_t next_scope_id_ = 1;
  bool started_ = false;
  bool pass_scheduled_ = false;
  bool in_pass_ = false;
  std::shared_ptr<bool> alive_;
  Runtime* previous_current_;
};

// Waits `d` on the executor of the calling task.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Evaluates a script in the page of the current runtime.
void eval(std::string script);

}  // namespace pv::ui
