/*
 * Keeps a tree of rendered components on the native side and turns changes to it into edits for
 * the page. Writing a signal marks the subscribed scopes dirty, which posts one render pass to the
 * executor. The pass re-renders dirty scopes from the top down, patches each new tree against the
 * stored one, and hands the collected edits to the sink as one batch. Page events come back
 * through handle_event, which finds handlers by DOM id and requests another pass. Scopes own their
 * tasks, hooks and signals, so unmounting a component cancels and releases them. The current
 * runtime, the rendering scope and the signal arena are per thread, so a runtime and its scopes
 * belong on one thread.
 */
#include "pv/ui/runtime.h"

#include <fmt/core.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unordered_set>

namespace pv::ui {

namespace asio = boost::asio;

// ---------------------------------------------------------------- signals

namespace detail {

// Ends the process; it does not return to the caller.
void signal_violation(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void hook_violation(const char* component, const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", component, what);
  std::fflush(stderr);
  std::abort();
}

// Adds a scope once, however often it reads the signal. The list holds weak pointers, so a
// subscription does not keep an unmounted scope's record alive.
void SignalSlotBase::subscribe(const std::shared_ptr<ScopeLife>& s) {
  std::lock_guard lock(subscribers_mu);
  for (auto& w : subscribers)
    if (auto p = w.lock(); p.get() == s.get()) return;
  subscribers.push_back(s);
}

// Drops dead subscribers and marks the others dirty. The live ones are gathered under the lock and
// called after it is released, so the runtime is not entered with the mutex held.
void SignalSlotBase::notify() {
  std::vector<std::shared_ptr<ScopeLife>> live;
  {
    std::lock_guard lock(subscribers_mu);
    // Compacts in place: out trails the loop and live entries are copied down over dead ones,
    // after which the tail is erased.
    auto out = subscribers.begin();
    for (auto& w : subscribers) {
      auto p = w.lock();
      if (p && p->alive) {
        live.push_back(p);
        *out++ = w;
      }
    }
    subscribers.erase(out, subscribers.end());
  }
  for (auto& p : live) p->runtime->mark_dirty(p->scope_id);
}

// Each thread has its own arena, so a handle means something only on the thread that created its
// signal. Scopes release their signals through this too and must be destroyed on that thread.
SignalArena& SignalArena::local() {
  thread_local SignalArena arena;
  return arena;
}

// Returns the index and generation that together form a handle. A reused entry keeps the
// generation release() raised: after entry 3 with generation 1 is released, the next signal there
// is (3, 2), and the old handle (3, 1) no longer matches.
std::pair<uint32_t, uint32_t> SignalArena::insert(std::unique_ptr<SignalSlotBase> slot) {
  if (!free_list.empty()) {
    uint32_t i = free_list.back();
    free_list.pop_back();
    entries[i].slot = std::move(slot);
    return {i, entries[i].generation};
  }
  entries.push_back(Entry{std::move(slot), 1});
  return {static_cast<uint32_t>(entries.size() - 1), 1};
}

// A stale handle is ignored, so releasing twice does no harm. Releasing a signal that is being
// read or written aborts, since the borrower would be left with a dangling reference.
void SignalArena::release(uint32_t index, uint32_t generation) {
  if (index >= entries.size() || entries[index].generation != generation || !entries[index].slot) return;
  auto& e = entries[index];
  if (e.slot->readers > 0 || e.slot->writing) signal_violation("signal released while it is borrowed");
  e.slot.reset();
  ++e.generation;
  free_list.push_back(index);
}

// The pointer is borrowed from the arena and null for a released or unknown handle. It dies with
// release(), so keep the handle and not the pointer.
SignalSlotBase* SignalArena::find(uint32_t index, uint32_t generation) {
  if (index >= entries.size()) return nullptr;
  auto& e = entries[index];
  if (e.generation != generation) return nullptr;
  return e.slot.get();
}

// Returns a reference so that render_scope can set the scope for the length of a render and put
// the earlier one back.
std::shared_ptr<ScopeLife>& rendering_scope() {
  thread_local std::shared_ptr<ScopeLife> current;
  return current;
}

}  // namespace detail

// ---------------------------------------------------------------- scope

namespace {
thread_local Runtime* g_current = nullptr;

// Takes the completion result of a task, where null means success. Cancellation arrives as
// operation_aborted and is normal when a component unmounts, so it is not logged.
void report_task_error(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;  // cancelled with its scope
    std::fprintf(stderr, "ui task failed: %s\n", se.what());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "ui task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "ui task failed with an unknown exception\n");
  }
}

// The handler object lives in this frame for as long as the coroutine it
// started: a coroutine lambda's captures live in the lambda.
Task<void> run_async_handler(AsyncHandler h, Event ev) { co_await h(std::move(ev)); }

// Goes through the executor's queue once before running the task, so the body does not start
// inside the render or handler that spawned it.
Task<void> deferred(Task<void> t) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(t);
}
}  // namespace

Scope::Scope(Runtime* rt, uint64_t id, Scope* parent, std::shared_ptr<const ComponentBase> comp)
    : runtime_(rt),
      id_(id),
      parent_(parent),
      depth_(parent ? parent->depth_ + 1 : 0),
      comp_(std::move(comp)),
      life_(std::make_shared<detail::ScopeLife>(detail::ScopeLife{rt, id, true})) {}

// The order matters. Clearing alive first makes a task that completes from here on leave tasks_
// alone, so the loop over it is not disturbed. Hooks are dropped while the signals still exist,
// and the signals go last.
Scope::~Scope() {
  life_->alive = false;
  for (auto& t : tasks_) t->cancel.emit(asio::cancellation_type::all);
  tasks_.clear();
  hooks_.clear();
  auto& arena = detail::SignalArena::local();
  for (auto [i, g] : owned_signals_) arena.release(i, g);
}

const char* Scope::component_name() const { return comp_ ? comp_->name() : "root"; }

asio::any_io_executor Scope::executor() const { return runtime_->executor(); }

void Scope::spawn(Task<void> task) { spawn_impl(std::move(task), true); }
void Scope::spawn_now(Task<void> task) { spawn_impl(std::move(task), false); }

// Starts a coroutine tied to this scope: its entry in tasks_ lets the destructor cancel it, and
// its completion removes the entry again.
void Scope::spawn_impl(Task<void> task, bool defer) {
  auto entry = std::make_shared<detail::TaskEntry>();
  tasks_.push_back(entry);
  auto it = std::prev(tasks_.end());
  std::weak_ptr<detail::ScopeLife> life = life_;
  auto rt_alive = runtime_->alive_;
  Runtime* rt = runtime_;
  // The completion may run after the scope, or even the runtime, is gone. It therefore holds the
  // scope's life weakly and touches rt only once a living scope or rt_alive shows it still exists.
  // Capturing entry keeps the cancellation signal alive until the coroutine ends, even after the
  // scope has cleared tasks_.
  auto done = [life, entry, it, rt_alive, rt](std::exception_ptr e) {
    report_task_error(e);
    if (auto l = life.lock(); l && l->alive) {
      if (Scope* s = rt->scope(l->scope_id)) s->tasks_.erase(it);
    }
    // A finished task step may have changed signals or queued scripts.
    if (*rt_alive) rt->request_pass();
  };
  auto body = defer ? deferred(std::move(task)) : std::move(task);
  asio::co_spawn(runtime_->executor(), std::move(body), asio::bind_cancellation_slot(entry->cancel.slot(), done));
}

void Scope::eval(std::string script) { runtime_->eval(std::move(script)); }

// ---------------------------------------------------------------- runtime

Runtime::Runtime(asio::any_io_executor ex, Element root)
    : ex_(std::move(ex)), root_node_(std::move(root).take()), alive_(std::make_shared<bool>(true)) {
  // Runtimes on one thread nest: the earlier one is remembered here and put back by the destructor
  // if this one is still current.
  previous_current_ = g_current;
  g_current = this;
  // The host scope has id 0 and no component. It is the parent of the root and owns work outside
  // any component; mark_dirty skips it because there is nothing to render.
  host_scope_.reset(new Scope(this, 0, nullptr, nullptr));
}

Runtime::~Runtime() {
  *alive_ = false;
  // Unmounts from the tree first, so children go before their parents. Posted passes and late task
  // completions see alive_ as false and return without touching this object.
  if (started_) destroy(root_node_);
  scopes_.clear();
  host_scope_.reset();
  if (g_current == this) g_current = previous_current_;
}

Runtime* Runtime::current() { return g_current; }

// Looks up by id instead of holding pointers, since a scope can be freed by any patch. Null means
// it has been unmounted.
Scope* Runtime::scope(uint64_t id) const {
  if (id == 0) return host_scope_.get();
  auto it = scopes_.find(id);
  return it == scopes_.end() ? nullptr : it->second.get();
}

// The reference stays good while the map grows, because the scope itself lives on the heap. Ids
// count up and are not reused, so an old id cannot reach a newer scope.
Scope& Runtime::new_scope(Scope* parent, std::shared_ptr<const ComponentBase> comp) {
  uint64_t id = next_scope_id_++;
  auto s = std::unique_ptr<Scope>(new Scope(this, id, parent, std::move(comp)));
  auto& ref = *s;
  scopes_.emplace(id, std::move(s));
  return ref;
}

// Runs once; later calls return at once. The tree is created detached and then inserted, and the
// pass that follows settles signals written during the first render and sends everything as one
// batch.
void Runtime::start() {
  if (started_) return;
  started_ = true;
  uint64_t dom = create(root_node_, *host_scope_);
  if (root_node_.kind == VNode::Kind::Component) root_scope_ = scope(root_node_.id);
  emit(Edit{Edit::Op::Insert, kRootDomId, dom, 0});
  render_pass();
}

// The flag keeps a scope in the list once, however many signals change. During a pass the request
// does nothing, but the scope is still queued and the next round of that pass picks it up.
void Runtime::mark_dirty(uint64_t scope_id) {
  Scope* s = scope(scope_id);
  if (!s || !s->comp_) return;
  if (!s->dirty_) {
    s->dirty_ = true;
    dirty_.push_back(scope_id);
  }
  request_pass();
}

// Merges requests: ten signal writes in one handler lead to one posted pass. The copy of alive_
// lets the posted function notice that the runtime has been destroyed.
void Runtime::request_pass() {
  if (pass_scheduled_ || in_pass_) return;
  pass_scheduled_ = true;
  asio::post(ex_, [this, alive = alive_] {
    if (!*alive) return;
    pass_scheduled_ = false;
    render_pass();
  });
}

void Runtime::render_pass() {
  if (in_pass_) return;
  in_pass_ = true;
  Runtime* prev = g_current;
  g_current = this;
  // Renders may write signals that other components read; a few rounds settle
  // that, and a component that keeps dirtying itself is cut off.
  for (int round = 0; round < 64 && !dirty_.empty(); ++round) {
    // Takes the list away so that scopes dirtied during this round collect in a fresh one for the
    // next.
    auto ids = std::move(dirty_);
    dirty_.clear();
    // Held by id: an ancestor's render may unmount (free) a scope of the list.
    std::vector<std::pair<int, uint64_t>> todo;
    for (auto id : ids)
      if (Scope* s = scope(id)) todo.emplace_back(s->depth_, id);
    // Parents go first, since patching a parent may re-render or remove its children. With a
    // parent at depth 1 and its child at depth 2 both dirty, the parent's patch renders the child,
    // whose flag is then clear and whose own turn is skipped.
    std::stable_sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, id] : todo) {
      // An ancestor's render may have removed or already rendered it.
      if (Scope* live = scope(id); live && live->dirty_) rerender(*live);
    }
  }
  if (!dirty_.empty()) {
    std::fprintf(stderr, "ui: render pass did not settle; %zu components left dirty\n", dirty_.size());
    // The flags must be cleared with the list. A scope left flagged but not queued would be passed
    // over by mark_dirty and not update again on its own.
    for (auto id : dirty_)
      if (Scope* s = scope(id)) s->dirty_ = false;
    dirty_.clear();
  }
  in_pass_ = false;
  g_current = prev;
  if (!edits_.empty()) {
    // The batch is detached and in_pass_ already cleared before the sink runs, so edits or
    // requests made from inside it go to a later pass. Without a sink the batch is dropped;
    // snapshot() can still rebuild the page.
    auto batch = std::move(edits_);
    edits_.clear();
    if (sink_) sink_(std::move(batch));
  }
}

// Restarting the hook index makes hooks line up with those of the last render by call order. The
// dirty flag is cleared before rendering, so a signal written during the render can queue the
// scope again.
VNode Runtime::render_scope(Scope& s) {
  s.hook_index_ = 0;
  s.dirty_ = false;
  auto& cur = detail::rendering_scope();
  auto prev = cur;
  cur = s.life_;
  VNode out;
  try {
    out = s.comp_->render(s).take();
  } catch (const std::exception& e) {
    // A failing component renders as empty and stays mounted, so the rest of the pass goes on and
    // a later change can bring it back.
    std::fprintf(stderr, "ui: component %s failed to render: %s\n", s.component_name(), e.what());
    out = Element::empty().take();
  }
  cur = prev;
  ++s.renders_;
  return out;
}

// Patching comes before the move because it copies DOM and scope ids from the stored tree into the
// new one, which then becomes the stored tree.
void Runtime::rerender(Scope& s) {
  VNode nw = render_scope(s);
  patch(s.root_, nw, s);
  s.root_ = std::move(nw);
}

// A component node's id is a scope id, not a DOM id, so this follows nested components down to the
// element or text they render. It needs the scopes to be alive: ask before destroy().
uint64_t Runtime::dom_of(const VNode& n) const {
  if (n.kind != VNode::Kind::Component) return n.id;
  Scope* s = scope(n.id);
  return s ? dom_of(s->root_) : 0;
}

// Moves the handlers into listeners_ on every render, so events reach the newest closures. The
// page hears about it only when event names or prevent rules differ, compared position by
// position. The node keeps its names and rules for the next comparison and for snapshots.
void Runtime::set_listeners(VNode& n, Scope& owner, const VNode* old) {
  bool changed = old == nullptr ? !n.listeners.empty() : old->listeners.size() != n.listeners.size();
  if (!changed && old) {
    for (size_t i = 0; i < n.listeners.size(); ++i)
      if (n.listeners[i].event != old->listeners[i].event || n.listeners[i].prevent != old->listeners[i].prevent) {
        changed = true;
        break;
      }
  }
  if (n.listeners.empty()) {
    listeners_.erase(n.id);
  } else {
    auto& e = listeners_[n.id];
    e.scope = owner.id_;
    e.list.clear();
    for (auto& l : n.listeners) {
      e.list.push_back(Listener{l.event, std::move(l.handler), std::move(l.async_handler), l.prevent});
      l.handler = nullptr;
      l.async_handler = nullptr;
    }
  }
  if (changed) {
    Edit ed{Edit::Op::Listen, n.id};
    for (auto& l : n.listeners) {
      ed.events.push_back(l.event);
      for (auto& r : l.prevent) ed.rules.emplace_back(l.event, r);
    }
    emit(std::move(ed));
  }
}

// Assigns ids and emits edits for a subtree that stays detached; the caller must insert the
// returned DOM id. Children are created under the same owner until a component starts its own
// scope.
uint64_t Runtime::create(VNode& n, Scope& owner) {
  switch (n.kind) {
    case VNode::Kind::Text:
      n.id = next_dom_id_++;
      emit(Edit{Edit::Op::Text, n.id, 0, 0, n.tag});
      return n.id;
    case VNode::Kind::Element: {
      n.id = next_dom_id_++;
      emit(Edit{Edit::Op::Create, n.id, 0, 0, n.tag});
      for (auto& [k, v] : n.attrs) emit(Edit{Edit::Op::SetAttr, n.id, 0, 0, k, v});
      set_listeners(n, owner, nullptr);
      if (n.inner_html) {
        emit(Edit{Edit::Op::SetHtml, n.id, 0, 0, *n.inner_html});
      } else {
        for (auto& c : n.children) {
          uint64_t cd = create(c, owner);
          emit(Edit{Edit::Op::Insert, n.id, cd, 0});
        }
      }
      // Properties after the children: a select's value needs its options.
      for (auto& [k, v] : n.props) emit(Edit{Edit::Op::SetProp, n.id, 0, 0, k, v});
      return n.id;
    }
    case VNode::Kind::Component: {
      Scope& s = new_scope(&owner, n.component);
      n.id = s.id_;
      // The new scope is already in the map here, so a signal it writes while rendering can find
      // it and mark it dirty.
      s.root_ = render_scope(s);
      return create(s.root_, s);
    }
  }
  return 0;
}

// Clears the native side only: listeners and scopes. It emits no edits, so the caller takes the
// nodes off the page, and one Remove or Replace of the top node covers the subtree.
void Runtime::destroy(VNode& n) {
  switch (n.kind) {
    case VNode::Kind::Text:
      break;
    case VNode::Kind::Element:
      listeners_.erase(n.id);
      for (auto& c : n.children) destroy(c);
      break;
    case VNode::Kind::Component:
      unmount(n.id);
      break;
  }
}

void Runtime::unmount(uint64_t scope_id) {
  auto it = scopes_.find(scope_id);
  if (it == scopes_.end()) return;
  destroy(it->second->root_);
  // Erase after the children are gone; the Scope destructor cancels its tasks
  // and releases its signals.
  it = scopes_.find(scope_id);
  if (it != scopes_.end()) {
    // Takes the scope out of the map before its destructor runs at the end of this block, so code
    // that the destructor triggers can no longer look it up.
    auto owned = std::move(it->second);
    scopes_.erase(it);
  }
}

namespace {
// Tells whether an old node can be updated in place. Keys are not compared; patch_children has
// already paired nodes by key.
bool same_kind(const VNode& a, const VNode& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == VNode::Kind::Element) return a.tag == b.tag;
  if (a.kind == VNode::Kind::Component) return a.component->kind() == b.component->kind();
  return true;
}
}  // namespace

// Brings the page from old to nw and fills in nw's ids, reusing them where the kinds match. It
// emits edits only for what differs, apart from properties.
void Runtime::patch(VNode& old, VNode& nw, Scope& owner) {
  if (!same_kind(old, nw)) {
    // Read before destroy(), which may free the scope that dom_of needs to follow.
    uint64_t old_dom = dom_of(old);
    uint64_t nd = create(nw, owner);
    emit(Edit{Edit::Op::Replace, old_dom, nd});
    destroy(old);
    return;
  }
  switch (nw.kind) {
    case VNode::Kind::Text:
      nw.id = old.id;
      if (nw.tag != old.tag) emit(Edit{Edit::Op::SetText, nw.id, 0, 0, nw.tag});
      break;
    case VNode::Kind::Element:
      patch_element(old, nw, owner);
      break;
    case VNode::Kind::Component: {
      nw.id = old.id;
      Scope* s = scope(nw.id);
      if (!s) break;
      // Compared before the new component replaces the old one. A child with equal props that is
      // not dirty keeps its rendered tree, which ends the patch at that branch.
      bool same = s->comp_->same_props(*nw.component);
      s->comp_ = nw.component;
      if (!same || s->dirty_) rerender(*s);
      break;
    }
  }
}

void Runtime::patch_element(VNode& old, VNode& nw, Scope& owner) {
  nw.id = old.id;
  const uint64_t id = nw.id;
  for (auto& attr : nw.attrs) {
    auto it = std::find_if(old.attrs.begin(), old.attrs.end(), [&](auto& p) { return p.first == attr.first; });
    if (it == old.attrs.end() || it->second != attr.second)
      emit(Edit{Edit::Op::SetAttr, id, 0, 0, attr.first, attr.second});
  }
  for (auto& attr : old.attrs) {
    auto it = std::find_if(nw.attrs.begin(), nw.attrs.end(), [&](auto& p) { return p.first == attr.first; });
    if (it == nw.attrs.end()) emit(Edit{Edit::Op::RemoveAttr, id, 0, 0, attr.first});
  }
  set_listeners(nw, owner, &old);
  if (nw.inner_html) {
    if (!old.inner_html || *old.inner_html != *nw.inner_html) {
      // The page's nodes vanish when the HTML is set, so the old children are only cleaned up here
      // and need no Remove edits.
      for (auto& c : old.children) destroy(c);
      old.children.clear();
      emit(Edit{Edit::Op::SetHtml, id, 0, 0, *nw.inner_html});
    }
  } else if (old.inner_html) {
    // The nodes made from raw HTML have no ids on this side, so the element is emptied as a whole
    // before the new children are appended.
    emit(Edit{Edit::Op::SetHtml, id, 0, 0, ""});
    for (auto& c : nw.children) {
      uint64_t cd = create(c, owner);
      emit(Edit{Edit::Op::Insert, id, cd, 0});
    }
  } else {
    patch_children(id, old.children, nw.children, owner);
  }
  // DOM properties are set on every render: the page may hold a value typed
  // or clicked since, which the state did not take. After the children, so a
  // select finds the option its value names.
  for (auto& [k, v] : nw.props) emit(Edit{Edit::Op::SetProp, id, 0, 0, k, v});
}

// Works in four steps: pair new children with old ones, remove the unpaired old ones, patch or
// create the rest, then put them in order with as few moves as it can. Unkeyed children pair by
// position, so inserting one at the front rewrites those after it; keys avoid that.
void Runtime::patch_children(uint64_t parent, std::vector<VNode>& old, std::vector<VNode>& nw, Scope& owner) {
  const size_t n_old = old.size(), n_new = nw.size();
  // Match new children to old ones: keyed children by key (the first old child
  // of a key; a repeated key is matched once, later repeats are new nodes),
  // unkeyed children by their order among the unkeyed ones.
  std::unordered_map<std::string_view, size_t> by_key;
  std::vector<size_t> unkeyed_old;
  for (size_t i = 0; i < n_old; ++i) {
    if (old[i].key)
      by_key.emplace(*old[i].key, i);
    else
      unkeyed_old.push_back(i);
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> match(n_new, kNone);
  std::vector<bool> used(n_old, false);
  size_t next_unkeyed = 0;
  for (size_t j = 0; j < n_new; ++j) {
    size_t m = kNone;
    if (nw[j].key) {
      auto it = by_key.find(*nw[j].key);
      // The used check lets an old child be matched once, so a repeated key in the new list gets a
      // new node instead of sharing one.
      if (it != by_key.end() && !used[it->second]) m = it->second;
    } else if (next_unkeyed < unkeyed_old.size()) {
      m = unkeyed_old[next_unkeyed++];
    }
    if (m != kNone) {
      used[m] = true;
      match[j] = m;
    }
  }
  // Old children without a match leave the page.
  for (size_t i = 0; i < n_old; ++i) {
    if (used[i]) continue;
    // The DOM id is looked up before destroy(), which may free the scope it is found through.
    emit(Edit{Edit::Op::Remove, dom_of(old[i])});
    destroy(old[i]);
  }
  // Patch the matched ones and create the new ones (detached for now).
  std::vector<uint64_t> dom(n_new);
  std::vector<bool> fresh(n_new, false);
  for (size_t j = 0; j < n_new; ++j) {
    if (match[j] != kNone) {
      uint64_t before = dom_of(old[match[j]]);
      patch(old[match[j]], nw[j], owner);
      // Read again after the patch, since a change of kind gives the child a new DOM id.
      dom[j] = dom_of(nw[j]);
      // A replaced node sits where the old one was, like a kept one.
      (void)before;
    } else {
      dom[j] = create(nw[j], owner);
      fresh[j] = true;
    }
  }
  // Kept nodes along the longest increasing run of old positions stay where
  // they are; every other node is moved (or inserted) before its successor.
  std::vector<size_t> seq_pos;  // indices j of matched children
  for (size_t j = 0; j < n_new; ++j)
    if (!fresh[j]) seq_pos.push_back(j);
  std::vector<bool> stays(n_new, false);
  {
    const size_t m = seq_pos.size();
    std::vector<size_t> tails, tails_idx, prev(m, kNone);
    // Finds the longest increasing run. tails[p] is the smallest old position that ends a run of
    // length p + 1, tails_idx says which child that is, and prev links each child to the one
    // before it. For old A B C and new C A B the positions are 2, 0, 1; the run is 0, 1, so A and
    // B stay and only C moves.
    for (size_t k = 0; k < m; ++k) {
      size_t v = match[seq_pos[k]];
      auto it = std::lower_bound(tails.begin(), tails.end(), v);
      size_t pos = static_cast<size_t>(it - tails.begin());
      if (it == tails.end()) {
        tails.push_back(v);
        tails_idx.push_back(k);
      } else {
        *it = v;
        tails_idx[pos] = k;
      }
      prev[k] = pos > 0 ? tails_idx[pos - 1] : kNone;
    }
    if (!tails_idx.empty()) {
      for (size_t k = tails_idx.back(); k != kNone; k = prev[k]) stays[seq_pos[k]] = true;
    }
  }
  uint64_t next = 0;
  // Goes from last to first so that each node's successor is already in its final place when used
  // as the anchor. A next of 0 appends at the end. In the example, B and A are passed over and C
  // is inserted before A.
  for (size_t j = n_new; j-- > 0;) {
    if (!stays[j]) emit(Edit{Edit::Op::Insert, parent, dom[j], next});
    next = dom[j];
  }
}

// Describes the whole page from the stored tree, for a page that starts with nothing. No component
// is rendered again once started, and ids are unchanged, so later edits and events still match.
std::vector<Edit> Runtime::snapshot() {
  start();
  std::vector<Edit> out;
  out.push_back(Edit{Edit::Op::Reset});
  snapshot_node(root_node_, out);
  out.push_back(Edit{Edit::Op::Insert, kRootDomId, dom_of(root_node_), 0});
  return out;
}

// Follows the edit order of create(), with properties after children. The handlers have been moved
// out of these listeners, but the event names and rules needed here remain.
void Runtime::snapshot_node(const VNode& n, std::vector<Edit>& out) const {
  switch (n.kind) {
    case VNode::Kind::Text:
      out.push_back(Edit{Edit::Op::Text, n.id, 0, 0, n.tag});
      break;
    case VNode::Kind::Element: {
      out.push_back(Edit{Edit::Op::Create, n.id, 0, 0, n.tag});
      for (auto& [k, v] : n.attrs) out.push_back(Edit{Edit::Op::SetAttr, n.id, 0, 0, k, v});
      if (!n.listeners.empty()) {
        Edit ed{Edit::Op::Listen, n.id};
        for (auto& l : n.listeners) {
          ed.events.push_back(l.event);
          for (auto& r : l.prevent) ed.rules.emplace_back(l.event, r);
        }
        out.push_back(std::move(ed));
      }
      if (n.inner_html) {
        out.push_back(Edit{Edit::Op::SetHtml, n.id, 0, 0, *n.inner_html});
      } else {
        for (auto& c : n.children) {
          snapshot_node(c, out);
          out.push_back(Edit{Edit::Op::Insert, n.id, dom_of(c), 0});
        }
      }
      for (auto& [k, v] : n.props) out.push_back(Edit{Edit::Op::SetProp, n.id, 0, 0, k, v});
      break;
    }
    case VNode::Kind::Component:
      if (Scope* s = scope(n.id)) snapshot_node(s->root_, out);
      break;
  }
}

// Walks the path from the target outwards, as bubbling does: for [5, 3] element 5 is the target
// and is tried before 3. Ids without listeners are skipped, so an event for a node removed
// meanwhile finds nothing there.
void Runtime::handle_event(Event ev, const std::vector<uint64_t>& path) {
  Runtime* prev = g_current;
  g_current = this;
  if (!path.empty()) ev.target = static_cast<uint32_t>(path.front());
  for (uint64_t id : path) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    const Listener* l = nullptr;
    for (auto& x : it->second.list)
      if (x.event == ev.type) l = &x;
    if (!l) continue;
    ev.current = static_cast<uint32_t>(id);
    // Copied out now, because the handler may change listeners_ and leave the iterator invalid.
    uint64_t owner = it->second.scope;
    // Copies: a handler may dispatch, and nothing it does may pull the
    // function out from under its own call.
    auto h = l->handler;
    auto ah = l->async_handler;
    try {
      if (h) h(ev);
      if (ah) {
        // The task belongs to the scope that rendered the listener and is cancelled with it. If
        // the plain handler has just unmounted that scope, the lookup gives null and the async
        // handler does not start.
        if (Scope* s = scope(owner)) s->spawn_now(run_async_handler(ah, ev));
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ui: %s handler failed: %s\n", ev.type.c_str(), e.what());
    }
    if (!ev.propagates()) break;
    // These types do not bubble, so the walk ends at the first element on the path that listens
    // for them.
    if (ev.type == "mounted" || ev.type == "mouseleave" || ev.type == "mouseenter") break;
  }
  g_current = prev;
  // Asked for even when nothing ran; a pass with no dirty scopes and no edits sends nothing.
  request_pass();
}

// A root that is not a component has no scope of its own, so its tasks fall to the host scope and
// live as long as the runtime.
void Runtime::spawn(Task<void> task) { (root_scope_ ? root_scope_ : host_scope_.get())->spawn(std::move(task)); }

// Scripts travel in the edit batch, so they keep their place among the DOM edits. When called
// during a render the request does nothing, and the running pass sends the script at its end.
void Runtime::eval(std::string script) {
  emit(Edit{Edit::Op::Eval, 0, 0, 0, std::move(script)});
  request_pass();
}

// The timer lives in the coroutine frame. Cancelling the task ends the wait with
// operation_aborted, which leaves the caller as an exception and is dropped quietly at completion.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Uses this thread's current runtime; with none, the script is discarded.
void eval(std::string script) {
  if (Runtime* rt = Runtime::current()) rt->eval(std::move(script));
}

}  // namespace pv::ui
