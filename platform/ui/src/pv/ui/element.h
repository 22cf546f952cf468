// Element trees: what a component's render returns.
//
//   div().style("display: flex;").cls("row").key(id)
//       .on_click([state](Event&) { ... })
//       .child(span().text("Bonjour"))
//
// Attributes are kept as given (style strings travel to the page unchanged);
// `value`, `checked` and `selected` are DOM properties and are set again on
// every render of the element, so the page never keeps a value the state did
// not accept.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace pv::ui {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class Scope;
class Element;

// One event delivered to a handler. Which fields are filled depends on the
// event: keys and modifiers for key events, value (and checked) for form
// events, files for drops.
struct Event {
  std::string type;      // "click", "keydown", "input", "drop", "mounted", ...
  uint32_t target = 0;   // element the event happened on
  uint32_t current = 0;  // element whose handler runs
  std::string key;       // DOM key value: "Enter", " ", "a", ...
  bool ctrl = false, shift = false, alt = false, meta = false, repeat = false;
  std::string value;
  bool checked = false;
  std::vector<std::string> files;  // full paths of dropped files
  double x = 0, y = 0;
  int button = 0;

  void stop_propagation() { propagates_ = false; }
  bool propagates() const { return propagates_; }
  // The page applies the prevent-default rules declared on the element at
  // render time (see Element::prevent_default); this flag records the
  // handler's wish for the native side.
  void prevent_default() { default_prevented_ = true; }
  bool default_prevented() const { return default_prevented_; }

 private:
  bool propagates_ = true;
  bool default_prevented_ = false;
};

// When the page prevents the default of an event, decided in the page at the
// moment of the event: an empty key matches every key; ctrl, when set, must
// equal the Control state.
struct PreventRule {
  std::string key;
  std::optional<bool> ctrl;
  friend bool operator==(const PreventRule&, const PreventRule&) = default;
};

using Handler = std::function<void(Event&)>;
using AsyncHandler = std::function<Task<void>(Event)>;

struct Listener {
  std::string event;
  Handler handler;
  AsyncHandler async_handler;
  std::vector<PreventRule> prevent;  // rules declared for this event
};

// A callback property of a component. Two callbacks compare equal when they
// were made from the same kind of closure with equal captured bytes (closures
// that capture only signal handles, numbers and pointers); any other closure
// compares unequal, so a memoised component receiving it always renders.
template <class Sig>
class Callback;

template <class R, class... A>
class Callback<R(A...)> {
 public:
  Callback() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Callback> && std::is_invocable_r_v<R, F&, A...>) Callback(F f)
      : type_(&typeid(F)) {
    if constexpr (std::is_trivially_copyable_v<F>) {
      bytes_.resize(sizeof(F));
      std::memcpy(bytes_.data(), static_cast<const void*>(&f), sizeof(F));
      comparable_ = true;
    }
    fn_ = std::make_shared<std::function<R(A...)>>(std::move(f));
  }
  R operator()(A... a) const { return (*fn_)(std::forward<A>(a)...); }
  explicit operator bool() const { return fn_ != nullptr; }
  friend bool operator==(const Callback& x, const Callback& y) {
    if (!x.fn_ || !y.fn_) return !x.fn_ && !y.fn_;
    if (x.fn_ == y.fn_) return true;
    return x.comparable_ && y.comparable_ && *x.type_ == *y.type_ && x.bytes_ == y.bytes_;
  }

 private:
  std::shared_ptr<std::function<R(A...)>> fn_;
  const std::type_info* type_ = nullptr;
  std::vector<unsigned char> bytes_;
  bool comparable_ = false;
};

// A component as placed in a tree: its render function and properties.
class ComponentBase {
 public:
  virtual ~ComponentBase() = default;
  // Identifies the component kind: a new kind at the same place replaces the
  // scope, the same kind keeps it.
  virtual const void* kind() const = 0;
  // True when `other` (of the same kind) has equal properties, so the scope
  // need not render again.
  virtual bool same_props(const ComponentBase& other) const = 0;
  virtual Element render(Scope& cx) const = 0;
  virtual const char* name() const { return "component"; }
};

struct VNode {
  enum class Kind : uint8_t { Element, Text, Component };
  Kind kind = Kind::Element;
  std::string tag;  // element tag, or the text of a text node
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::pair<std::string, std::string>> props;  // value / checked / selected
  std::optional<std::string> key;
  std::optional<std::string> inner_html;
  std::vector<Listener> listeners;
  std::vector<VNode> children;
  std::shared_ptr<const ComponentBase> component;
  // Assigned by the runtime: DOM id (elements, texts) or scope id (components).
  uint64_t id = 0;
};

#define PV_UI_BUILDER(name, params, body) \
  Element& name params& {                 \
    body;                                 \
    return *this;                         \
  }                                       \
  Element&& name params&& {               \
    body;                                 \
    return std::move(*this);              \
  }

class Element {
 public:
  explicit Element(std::string tag) { node_.tag = std::move(tag); }
  explicit Element(VNode n) : node_(std::move(n)) {}

  static Element text_node(std::string text) {
    VNode n;
    n.kind = VNode::Kind::Text;
    n.tag = std::move(text);
    return Element(std::move(n));
  }
  // Renders nothing (an empty text node holds the place).
  static Element empty() { return text_node(""); }

  PV_UI_BUILDER(attr, (std::string name, std::string value), set_attr(std::move(name), std::move(value)))
  PV_UI_BUILDER(style, (std::string s), set_attr("style", std::move(s)))
  PV_UI_BUILDER(cls, (std::string s), set_attr("class", std::move(s)))
  PV_UI_BUILDER(id, (std::string s), set_attr("id", std::move(s)))
  // Boolean attributes (disabled, ...) are present only when true.
  PV_UI_BUILDER(flag, (std::string name, bool on), if (on) set_attr(std::move(name), ""))
  PV_UI_BUILDER(disabled, (bool on), if (on) set_attr("disabled", ""))
  PV_UI_BUILDER(value, (std::string v), set_prop("value", std::move(v)))
  PV_UI_BUILDER(checked, (bool on), set_prop("checked", on ? "true" : "false"))
  PV_UI_BUILDER(selected, (bool on), set_prop("selected", on ? "true" : "false"))
  PV_UI_BUILDER(key, (std::string k), node_.key = std::move(k))
  PV_UI_BUILDER(inner_html, (std::string html), node_.inner_html = std::move(html))
  PV_UI_BUILDER(text, (std::string t), node_.children.push_back(text_node(std::move(t)).take()))
  PV_UI_BUILDER(child, (Element e), node_.children.push_back(std::move(e).take()))
  PV_UI_BUILDER(children, (std::vector<Element> es), for (auto& e : es) node_.children.push_back(std::move(e).take()))
  PV_UI_BUILDER(child_if, (bool cond, Element e), if (cond) node_.children.push_back(std::move(e).take()))
  PV_UI_BUILDER(on, (std::string event, Handler h), listener(std::move(event)).handler = std::move(h))
  // An asynchronous handler runs inside the event until its first wait; the
  // rest continues as a task of the component that rendered the element.
  PV_UI_BUILDER(on_async, (std::string event, AsyncHandler h), listener(std::move(event)).async_handler = std::move(h))
  // Declares when the page prevents the default of `event` on this element
  // (and on events bubbling through it). Without a rule: always.
  PV_UI_BUILDER(prevent_default, (std::string event, PreventRule rule = {}),
                listener(std::move(event)).prevent.push_back(std::move(rule)))

  PV_UI_BUILDER(on_click, (Handler h), on("click", std::move(h)))
  PV_UI_BUILDER(on_mousedown, (Handler h), on("mousedown", std::move(h)))
  PV_UI_BUILDER(on_mouseup, (Handler h), on("mouseup", std::move(h)))
  PV_UI_BUILDER(on_mouseleave, (Handler h), on("mouseleave", std::move(h)))
  PV_UI_BUILDER(on_keydown, (Handler h), on("keydown", std::move(h)))
  PV_UI_BUILDER(on_keyup, (Handler h), on("keyup", std::move(h)))
  PV_UI_BUILDER(on_input, (Handler h), on("input", std::move(h)))
  PV_UI_BUILDER(on_change, (Handler h), on("change", std::move(h)))
  PV_UI_BUILDER(on_drop, (Handler h), on("drop", std::move(h)))
  PV_UI_BUILDER(on_dragover, (Handler h), on("dragover", std::move(h)))
  PV_UI_BUILDER(on_mounted, (Handler h), on("mounted", std::move(h)))

  const VNode& node() const& { return node_; }
  VNode take() && { return std::move(node_); }

 private:
  void set_attr(std::string name, std::string value) {
    for (auto& [n, v] : node_.attrs)
      if (n == name) {
        v = std::move(value);
        return;
      }
    node_.attrs.emplace_back(std::move(name), std::move(value));
  }
  void set_prop(std::string name, std::string value) {
    for (auto& [n, v] : node_.props)
      if (n == name) {
        v = std::move(value);
        return;
      }
    node_.props.emplace_back(std::move(name), std::move(value));
  }
  Listener& listener(std::string event) {
    if (event.size() > 2 && event.compare(0, 2, "on") == 0) event.erase(0, 2);
    for (auto& l : node_.listeners)
      if (l.event == event) return l;
    node_.listeners.push_back(Listener{std::move(event), {}, {}, {}});
    return node_.listeners.back();
  }
  VNode node_;
};

#undef PV_UI_BUILDER

inline Element el(std::string tag) { return Element(std::move(tag)); }
inline Element text(std::string t) { return Element::text_node(std::move(t)); }
#define PV_UI_TAG(t) \
  inline Element t() { return Element(#t); }
PV_UI_TAG(div)
PV_UI_TAG(span)
PV_UI_TAG(strong)
PV_UI_TAG(button)
PV_UI_TAG(h1)
PV_UI_TAG(h2)
PV_UI_TAG(h3)
PV_UI_TAG(p)
PV_UI_TAG(br)
PV_UI_TAG(label)
PV_UI_TAG(input)
PV_UI_TAG(select)
PV_UI_TAG(option)
PV_UI_TAG(textarea)
PV_UI_TAG(a)
PV_UI_TAG(ul)
PV_UI_TAG(li)
PV_UI_TAG(pre)
PV_UI_TAG(code)
#undef PV_UI_TAG
// <style> elements hold their sheet as one text child.
inline Element style_sheet(std::string css) { return Element("style").text(std::move(css)); }

namespace detail {

template <class P>
concept EqualityComparable = requires(const P& a, const P& b) {
  { a == b } -> std::convertible_to<bool>;
};

template <class P>
bool props_equal(const P& a, const P& b) {
  if constexpr (EqualityComparable<P>)
    return a == b;
  else
    return false;
}

class FnComponent final : public ComponentBase {
 public:
  using Fn = Element (*)(Scope&);
  explicit FnComponent(Fn f) : f_(f) {}
  const void* kind() const override { return reinterpret_cast<const void*>(f_); }
  bool same_props(const ComponentBase&) const override { return true; }
  Element render(Scope& cx) const override { return f_(cx); }

 private:
  Fn f_;
};

template <class P>
class PropsComponent final : public ComponentBase {
 public:
  using Fn = Element (*)(Scope&, const P&);
  PropsComponent(Fn f, P p) : f_(f), props_(std::move(p)) {}
  const void* kind() const override { return reinterpret_cast<const void*>(f_); }
  bool same_props(const ComponentBase& o) const override {
    return props_equal(props_, static_cast<const PropsComponent&>(o).props_);
  }
  Element render(Scope& cx) const override { return f_(cx, props_); }

 private:
  Fn f_;
  P props_;
};

template <class C>
class ClassComponent final : public ComponentBase {
 public:
  explicit ClassComponent(C c) : c_(std::move(c)) {}
  const void* kind() const override { return &typeid(C); }
  bool same_props(const ComponentBase& o) const override {
    return props_equal(c_, static_cast<const ClassComponent&>(o).c_);
  }
  Element render(Scope& cx) const override { return c_.render(cx); }
  const char* name() const override { return typeid(C).name(); }

 private:
  C c_;
};

inline Element component_node(std::shared_ptr<const ComponentBase> c, std::optional<std::string> key) {
  VNode n;
  n.kind = VNode::Kind::Component;
  n.component = std::move(c);
  n.key = std::move(key);
  return Element(std::move(n));
}

}  // namespace detail

// A component without properties: renders again only when a signal it read
// changes.
inline Element component(Element (*fn)(Scope&), std::optional<std::string> key = std::nullopt) {
  return detail::component_node(std::make_shared<detail::FnComponent>(fn), std::move(key));
}
// A component with properties. When the properties compare equal (operator==)
// to those of the last render the component is not rendered again; properties
// without operator== render it every time its parent renders.
template <class P>
Element component(Element (*fn)(Scope&, const P&), P props, std::optional<std::string> key = std::nullopt) {
  return detail::component_node(std::make_shared<detail::PropsComponent<P>>(fn, std::move(props)), std::move(key));
}
// A component class: its members are the properties, `Element render(Scope&)
// const` renders it; the same memoisation rule applies.
template <class C>
requires requires(const C& c, Scope& s) {
  { c.render(s) } -> std::same_as<Element>;
}
Element component(C c, std::optional<std::string> key = std::nullopt) {
  return detail::component_node(std::make_shared<detail::ClassComponent<C>>(std::move(c)), std::move(key));
}

}  // namespace pv::ui
