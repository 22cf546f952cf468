/*
 * Plays the browser page for a Runtime: it applies the runtime's edit batches to an in-memory node
 * tree, answers queries on that tree and sends events back. Each batch reaches the tree through
 * the runtime's sink; newly mounted elements then go back to the runtime as posted events, which
 * may cause further batches. Fired events take their listener path from the tree as it stands
 * before any handler runs. Everything runs on one io_context, polled until no handler is ready.
 * Edits that name an unknown node or create an id twice abort the process, so a bad edit stream
 * stops at the faulty edit.
 */
#include "pv/ui/test_page.h"
#include "pv/base/markup.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace pv::ui {

namespace {
// For these types listener_path looks at the target alone and leaves its ancestors out.
bool bubbles(const std::string& type) { return type != "mounted" && type != "mouseleave" && type != "mouseenter"; }

std::string escape_html(const std::string& s) { return pv::markup_escaped(s); }
}  // namespace

// The root must exist before the first batch, since the runtime numbers its own nodes from 2 and
// only inserts into id 1.
TestDom::TestDom() {
  Node root;
  root.id = kRootDomId;
  root.tag = "body";
  nodes_.emplace(kRootDomId, root);
}

const TestDom::Node* TestDom::node(uint64_t id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Unlinks the node from its parent but keeps it and its subtree stored, so that it can be inserted
// again elsewhere. Does nothing for an unknown or already detached node.
void TestDom::detach(uint64_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.parent == 0) return;
  auto p = nodes_.find(it->second.parent);
  if (p != nodes_.end()) {
    auto& ch = p->second.children;
    ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
  }
  it->second.parent = 0;
}

// Erases the node and its descendants from the map, but leaves the parent's child list alone;
// callers detach the node or clear that list themselves.
void TestDom::drop_subtree(uint64_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  auto children = it->second.children;
  for (auto c : children) drop_subtree(c);
  nodes_.erase(id);
}

// Climbs the parent links. A detached subtree ends at parent 0, which names no node, so the walk
// stops without meeting the root.
bool TestDom::in_document(uint64_t id) const {
  for (auto* n = node(id); n; n = node(n->parent))
    if (n->id == kRootDomId) return true;
  return false;
}

// Returns, in creation order, the nodes created by this batch that listen for "mounted" and are in
// the document. This is judged after the last edit, because a node is created detached, gets its
// listeners and place through later edits, and may be gone again by the end.
std::vector<uint64_t> TestDom::apply(const std::vector<Edit>& batch) {
  ++batches_;
  std::vector<uint64_t> created;
  auto fail = [](const char* what, uint64_t id) {
    std::fprintf(stderr, "TestDom: %s (id %llu)\n", what, static_cast<unsigned long long>(id));
    std::abort();
  };
  auto get = [&](uint64_t id) -> Node& {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) fail("edit names an unknown node", id);
    return it->second;
  };
  for (const Edit& e : batch) {
    switch (e.op) {
      case Edit::Op::Reset: {
        auto kids = get(kRootDomId).children;
        for (auto c : kids) drop_subtree(c);
        get(kRootDomId).children.clear();
        // Detached nodes go too: a new page starts empty.
        for (auto it = nodes_.begin(); it != nodes_.end();)
          it = it->first == kRootDomId ? std::next(it) : nodes_.erase(it);
        break;
      }
      case Edit::Op::Create:
      case Edit::Op::Text: {
        if (nodes_.count(e.a)) fail("node created twice", e.a);
        Node n;
        n.id = e.a;
        n.is_text = e.op == Edit::Op::Text;
        (n.is_text ? n.text : n.tag) = e.s1;
        nodes_.emplace(e.a, std::move(n));
        created.push_back(e.a);
        break;
      }
      case Edit::Op::SetAttr: {
        auto& n = get(e.a);
        auto it = std::find_if(n.attrs.begin(), n.attrs.end(), [&](auto& p) { return p.first == e.s1; });
        if (it == n.attrs.end())
          n.attrs.emplace_back(e.s1, e.s2);
        else
          it->second = e.s2;
        break;
      }
      case Edit::Op::RemoveAttr: {
        auto& n = get(e.a);
        n.attrs.erase(std::remove_if(n.attrs.begin(), n.attrs.end(), [&](auto& p) { return p.first == e.s1; }),
                      n.attrs.end());
        break;
      }
      case Edit::Op::SetProp:
        get(e.a).props[e.s1] = e.s2;
        break;
      case Edit::Op::SetText:
        get(e.a).text = e.s1;
        break;
      // Raw HTML takes the place of the children and stays an opaque string: markup() prints it,
      // but the searches and text_content() don't look inside. An empty string clears it.
      case Edit::Op::SetHtml: {
        auto& n = get(e.a);
        auto kids = n.children;
        for (auto c : kids) drop_subtree(c);
        get(e.a).children.clear();
        get(e.a).html = e.s1.empty() ? std::nullopt : std::optional<std::string>(e.s1);
        break;
      }
      case Edit::Op::Insert: {
        get(e.b);
        // Detaching first lets Insert move a node too, and must precede the search for the
        // position, as it changes the child list. With children 5, 6, 7, inserting 7 before 5
        // leaves 5, 6 and then gives 7, 5, 6.
        detach(e.b);
        auto& parent = get(e.a);
        auto& ch = parent.children;
        auto pos = e.c == 0 ? ch.end() : std::find(ch.begin(), ch.end(), e.c);
        if (e.c != 0 && pos == ch.end()) fail("insert before a node that is not a child", e.c);
        ch.insert(pos, e.b);
        get(e.b).parent = e.a;
        break;
      }
      case Edit::Op::Remove:
        get(e.a);
        // Must come before the drop, which erases the node and with it the link to the parent
        // whose list still holds the id.
        detach(e.a);
        drop_subtree(e.a);
        break;
      case Edit::Op::Replace: {
        auto& old = get(e.a);
        get(e.b);
        uint64_t parent = old.parent;
        if (parent == 0) fail("replace of a detached node", e.a);
        // The new node takes over the old one's slot, so the siblings keep their order: replacing
        // 6 by 9 in 5, 6, 7 gives 5, 9, 7.
        auto& ch = get(parent).children;
        auto pos = std::find(ch.begin(), ch.end(), e.a);
        *pos = e.b;
        get(e.b).parent = parent;
        get(e.a).parent = 0;
        drop_subtree(e.a);
        break;
      }
      case Edit::Op::Listen: {
        // Replaces the earlier lists rather than adding to them, so each Listen has to carry the
        // full set.
        auto& n = get(e.a);
        n.events = e.events;
        n.rules = e.rules;
        break;
      }
      case Edit::Op::Eval:
        // Scripts are only recorded, not run.
        evals_.push_back(e.s1);
        break;
    }
  }
  std::vector<uint64_t> mounted;
  for (auto id : created) {
    auto* n = node(id);
    if (n && in_document(id) && std::find(n->events.begin(), n->events.end(), "mounted") != n->events.end())
      mounted.push_back(id);
  }
  return mounted;
}

std::optional<std::string> TestDom::attr(uint64_t id, const std::string& name) const {
  auto* n = node(id);
  if (!n) return std::nullopt;
  for (auto& [k, v] : n->attrs)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> TestDom::prop(uint64_t id, const std::string& name) const {
  auto* n = node(id);
  if (!n) return std::nullopt;
  auto it = n->props.find(name);
  if (it == n->props.end()) return std::nullopt;
  return it->second;
}

// Visits the node before its children, left to right, so results come in document order. Detached
// nodes are not reached from the root.
void TestDom::collect(uint64_t id, const std::function<void(const Node&)>& f) const {
  auto* n = node(id);
  if (!n) return;
  f(*n);
  for (auto c : n->children) collect(c, f);
}

std::vector<uint64_t> TestDom::by_class(const std::string& cls) const {
  std::vector<uint64_t> out;
  collect(kRootDomId, [&](const Node& n) {
    for (auto& [k, v] : n.attrs) {
      if (k != "class") continue;
      std::istringstream in(v);
      std::string word;
      // Compares whole words: "btn btn-wide" matches "btn" but not "wide". The return leaves only
      // this node's visit and keeps a repeated word from listing the node twice.
      while (in >> word)
        if (word == cls) {
          out.push_back(n.id);
          return;
        }
    }
  });
  return out;
}

std::vector<uint64_t> TestDom::by_tag(const std::string& tag) const {
  std::vector<uint64_t> out;
  collect(kRootDomId, [&](const Node& n) {
    if (!n.is_text && n.tag == tag && n.id != kRootDomId) out.push_back(n.id);
  });
  return out;
}

std::optional<uint64_t> TestDom::by_id(const std::string& id) const {
  std::optional<uint64_t> out;
  collect(kRootDomId, [&](const Node& n) {
    // The walk can't be cut short, so later nodes are skipped here and the first match wins.
    if (out) return;
    for (auto& [k, v] : n.attrs)
      if (k == "id" && v == id) out = n.id;
  });
  return out;
}

std::string TestDom::text_content(uint64_t id) const {
  std::string out;
  collect(id, [&](const Node& n) {
    if (n.is_text) out += n.text;
  });
  return out;
}

// Text and values are escaped, raw HTML is not. Properties appear as attributes with a prefix, so
// checked set to "true" prints data-prop-checked="true". Every element gets an end tag.
std::string TestDom::markup(uint64_t id) const {
  auto* n = node(id);
  if (!n) return "";
  if (n->is_text) return escape_html(n->text);
  std::string out = "<" + n->tag;
  for (auto& [k, v] : n->attrs) out += " " + k + "=\"" + escape_html(v) + "\"";
  for (auto& [k, v] : n->props) out += " data-prop-" + k + "=\"" + escape_html(v) + "\"";
  out += ">";
  if (n->html) out += *n->html;
  for (auto c : n->children) out += markup(c);
  out += "</" + n->tag + ">";
  return out;
}

std::string TestDom::markup() const {
  std::string out;
  for (auto c : node(kRootDomId)->children) out += markup(c);
  return out;
}

// Lists the target first, then its ancestors, keeping only those that listen for the type; this is
// the order handle_event expects.
std::vector<uint64_t> TestDom::listener_path(uint64_t target, const std::string& type) const {
  std::vector<uint64_t> path;
  for (auto* n = node(target); n; n = node(n->parent)) {
    if (std::find(n->events.begin(), n->events.end(), type) != n->events.end()) path.push_back(n->id);
    if (!bubbles(type)) break;
  }
  return path;
}

bool TestDom::prevents(const std::vector<uint64_t>& path, const Event& ev) const {
  for (auto id : path) {
    auto* n = node(id);
    if (!n) continue;
    for (auto& [event, r] : n->rules) {
      if (event != ev.type) continue;
      // An empty key or an unset ctrl matches anything. A rule with key "Enter" and ctrl false
      // thus holds for Enter but not for Ctrl+Enter.
      if (!r.key.empty() && r.key != ev.key) continue;
      if (r.ctrl && *r.ctrl != ev.ctrl) continue;
      return true;
    }
  }
  return false;
}

TestPage::TestPage(Element root) : runtime_(std::make_unique<Runtime>(io_.get_executor(), std::move(root))) {
  runtime_->set_sink([this](std::vector<Edit>&& batch) {
    auto mounted = dom_.apply(batch);
    // The page reports mounted elements after it has applied the batch.
    for (auto id : mounted)
      boost::asio::post(io_, [this, id] {
        // Runs from the queue, not inside the sink call, so the handler can't overlap the render
        // pass that produced the batch.
        Event ev;
        ev.type = "mounted";
        runtime_->handle_event(ev, {id});
      });
  });
  // The sink is already set, as edits made without one are dropped. After settle() the first
  // render and its mounted handlers have run.
  boost::asio::post(io_, [this] { runtime_->start(); });
  settle();
}

TestPage::~TestPage() {
  // The runtime ends while io_ and dom_ still exist; the poll then runs the handlers that are
  // ready, without waiting for timers.
  runtime_.reset();
  io_.restart();
  io_.poll();
}

// Running out of work stops the context, and a stopped one runs nothing until restart(). The loop
// ends when a poll finds no ready handler; timers that have not expired stay pending.
void TestPage::settle() {
  io_.restart();
  while (io_.poll() > 0) io_.restart();
}

void TestPage::run_for(std::chrono::milliseconds d) {
  io_.restart();
  // Lets timers expire in real time, but returns early once no work is left.
  io_.run_for(d);
  settle();
}

bool TestPage::fire(uint64_t target, Event ev) {
  // Path and prevention are settled before the event is posted, since its handlers may change the
  // tree and ev is moved away below.
  auto path = dom_.listener_path(target, ev.type);
  bool prevented = dom_.prevents(path, ev);
  boost::asio::post(io_, [this, path, ev = std::move(ev)]() mutable { runtime_->handle_event(std::move(ev), path); });
  settle();
  return prevented;
}

uint64_t TestPage::first(const std::string& cls) const {
  auto v = dom_.by_class(cls);
  if (v.empty()) {
    std::fprintf(stderr, "TestPage: no element of class %s\n", cls.c_str());
    std::abort();
  }
  return v.front();
}

uint64_t TestPage::with_id(const std::string& id) const {
  auto v = dom_.by_id(id);
  if (!v) {
    std::fprintf(stderr, "TestPage: no element with id %s\n", id.c_str());
    std::abort();
  }
  return *v;
}

}  // namespace pv::ui
