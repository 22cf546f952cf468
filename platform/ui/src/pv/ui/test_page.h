// An in-process page: applies the runtime's edit stream to a small document
// model and sends events back the way the page client does, so component
// trees, styles and handlers can be checked without a browser.
#pragma once

#include "pv/ui/runtime.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pv::ui {

class TestDom {
 public:
  struct Node {
    uint64_t id = 0;
    bool is_text = false;
    std::string tag;   // element tag
    std::string text;  // text nodes
    std::vector<std::pair<std::string, std::string>> attrs;
    std::map<std::string, std::string> props;
    std::optional<std::string> html;
    std::vector<uint64_t> children;
    uint64_t parent = 0;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, PreventRule>> rules;
  };

  TestDom();
  // Applies one batch; returns the ids of elements created by it that listen
  // for "mounted" and are in the document, in creation order.
  std::vector<uint64_t> apply(const std::vector<Edit>& batch);

  const Node* node(uint64_t id) const;
  std::optional<std::string> attr(uint64_t id, const std::string& name) const;
  std::optional<std::string> prop(uint64_t id, const std::string& name) const;
  // Elements in document order.
  std::vector<uint64_t> by_class(const std::string& cls) const;
  std::vector<uint64_t> by_tag(const std::string& tag) const;
  std::optional<uint64_t> by_id(const std::string& id) const;
  std::string text_content(uint64_t id) const;
  // The markup of the node (attributes in order; properties as data-prop-*).
  std::string markup(uint64_t id) const;
  std::string markup() const;
  // The ids from the target up through its ancestors that listen for `type`.
  std::vector<uint64_t> listener_path(uint64_t target, const std::string& type) const;
  // Whether the page would prevent the default of this event.
  bool prevents(const std::vector<uint64_t>& path, const Event& ev) const;
  const std::vector<std::string>& evals() const { return evals_; }
  uint64_t batches() const { return batches_; }
  size_t size() const { return nodes_.size(); }

 private:
  void drop_subtree(uint64_t id);
  void detach(uint64_t id);
  void collect(uint64_t id, const std::function<void(const Node&)>& f) const;
  bool in_document(uint64_t id) const;
  std::map<uint64_t, Node> nodes_;
  std::vector<std::string> evals_;
  uint64_t batches_ = 0;
};

// A runtime on a private executor with a TestDom as its page.
class TestPage {
 public:
  explicit TestPage(Element root);
  ~TestPage();

  // Runs ready work (events, task steps, render passes) until none is left.
  void settle();
  // Runs for a while, timers included.
  void run_for(std::chrono::milliseconds d);

  // Fires an event at an element as the page would: the listening path is
  // computed in the document, the handlers run, then the render pass.
  // Returns whether the page would have prevented the default.
  bool fire(uint64_t target, Event ev);
  bool fire(uint64_t target, const std::string& type) {
    Event ev;
    ev.type = type;
    return fire(target, std::move(ev));
  }
  bool click(uint64_t target) { return fire(target, "click"); }
  // The first element of a class / with an id attribute; fails the program
  // when missing (tests check presence with dom().by_class first).
  uint64_t first(const std::string& cls) const;
  uint64_t with_id(const std::string& id) const;

  TestDom& dom() { return dom_; }
  Runtime& runtime() { return *runtime_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  TestDom dom_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace pv::ui
