// A small component exercising the framework in a real page: clicks, text
// input, keys with modifiers, mouse press and release, drops, scripts, a keyed
// list and links. The browser tests drive it.
#pragma once

#include "pv/ui/runtime.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pv::ui::testapp {

// Links the page asked to open (the test app records them instead).
inline Signal<std::string>& link_log() {
  // A function-local static in an inline function, so the whole process shares one signal. It
  // starts out default-constructed and is not usable until TestRoot assigns a created one; callers
  // outside the component have to check alive() first.
  static Signal<std::string> s;
  return s;
}

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string, the same result as an empty file, because nothing is inserted into the stream.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The signal is taken by value: the copy refers to the same state, so the write shows up in the
// component that reads it.
inline void append_log(Signal<std::vector<std::string>> log, std::string entry) {
  log.update([&](auto& v) {
    v.push_back(std::move(entry));
    // Checked after the push, so the log keeps its latest six entries: the seventh makes the size
    // 7 and the oldest goes. One erase is enough since each call adds one entry.
    if (v.size() > 6) v.erase(v.begin());
  });
}

// The separator goes in only when something is already there: {"a", "b"} gives "a|b" and an empty
// list gives "". An empty first entry therefore leaves no separator behind it.
inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// The equality lets the framework compare old and new properties, so a row whose label stayed the
// same need not render again.
struct RowProps {
  std::string label;
  friend bool operator==(const RowProps&, const RowProps&) = default;
};

// Uses no hook, so the output depends on the label alone. The label goes out twice, as an
// attribute and as text.
inline Element Row(Scope&, const RowProps& p) { return div().cls("row").attr("data-label", p.label).text(p.label); }

// Each signal below takes its place by call order, so the use_signal calls must stay unconditional
// and in the same sequence on every render. Handlers capture the signals by value because they run
// long after this function has returned, and a get() made while rendering is what makes a later
// write render the component again.
inline Element TestRoot(Scope& cx) {
  auto clicks = cx.use_signal(0);
  auto typed = cx.use_signal(std::string());
  auto changed = cx.use_signal(std::string());
  auto checked = cx.use_signal(false);
  auto keys = cx.use_signal(std::vector<std::string>{});
  auto mouse = cx.use_signal(std::vector<std::string>{});
  auto drops = cx.use_signal(std::vector<std::string>{});
  auto rows = cx.use_signal(std::vector<std::string>{"a", "b", "c", "d"});
  auto mounted = cx.use_signal(0);
  auto choice = cx.use_signal(std::string("deux"));
  // Uses create_signal, not a hook, so it may sit under a condition without shifting the hook
  // order. The alive() test keeps later renders from replacing the signal and losing the links
  // recorded so far.
  if (!link_log().alive()) link_log() = cx.create_signal(std::string());
  auto links = link_log();

  std::vector<Element> row_elements;
  // The label is also the row's key, so a rotation can move the existing elements instead of
  // rewriting their text. Labels have to stay distinct for that.
  for (auto& r : rows.get()) row_elements.push_back(component(Row, RowProps{r}, r));
  std::vector<Element> drop_items;
  // Entries are only added at the end of this list, so the items do without a key.
  for (auto& d : drops.get()) drop_items.push_back(li().cls("dropped").text(d));

  // The mounted handler writes a signal that this same render reads, so the count is first
  // rendered as 0 and a further render shows 1.
  return div()
      .id("app")
      .style("padding: 8px; font-family: sans-serif; background: #1e1e1e; color: #e0e0e0;")
      .on_mounted([mounted](Event&) { mounted.set(mounted.get() + 1); })
      .child(h1().style("font-size: 18px; margin: 0 0 8px 0;").text("Banc d'essai"))
      .child(span().id("mounted").text(std::to_string(mounted.get())))
      .child(button()
                 .id("counter")
                 .style("background: #2196F3; color: white; border: none; padding: 6px 12px;")
                 .on_click([clicks](Event&) { clicks.set(clicks.get() + 1); })
                 .text("clics: " + std::to_string(clicks.get())))
      .child(input()
                 .id("name")
                 .attr("type", "text")
                 .value(typed.get())
                 .on_input([typed](Event& e) { typed.set(e.value); })
                 .on_change([changed](Event& e) { changed.set(e.value); }))
      .child(span().id("echo").text("saisi: " + typed.get()))
      .child(span().id("changed").text("validé: " + changed.get()))
      .child(input().id("opt").attr("type", "checkbox").checked(checked.get()).on_change([checked](Event& e) {
        // A checkbox reports its state in checked, not in value. The write feeds both the checked
        // property and the text beside it.
        checked.set(e.checked);
      }))
      .child(span().id("opt-state").text(checked.get() ? "coché" : "non coché"))
      .child(select()
                 .id("pick")
                 .value(choice.get())
                 .on_change([choice](Event& e) { choice.set(e.value); })
                 .child(option().attr("value", "un").text("un"))
                 .child(option().attr("value", "deux").text("deux"))
                 .child(option().attr("value", "trois").text("trois")))
      .child(span().id("pick-state").text(choice.get()))
      .child(div()
                 .id("keys")
                 .attr("tabindex", "-1")
                 .style("outline: none; min-height: 20px; border: 1px solid #444;")
                 .prevent_default("keydown", {" ", true})
                 .on_keydown([keys](Event& e) {
                   // A bare space would be hard to see in the joined log, so it is spelled out:
                   // space with control held gives "down:Space:ctrl", a plain x gives "down:x".
                   append_log(keys, "down:" + (e.key == " " ? std::string("Space") : e.key) + (e.ctrl ? ":ctrl" : ""));
                 })
                 .on_keyup([keys](Event& e) {
                   // The modifier is the one carried by the release event itself, so a control key
                   // let go first leaves "up:Space" without the suffix.
                   append_log(keys, "up:" + (e.key == " " ? std::string("Space") : e.key) + (e.ctrl ? ":ctrl" : ""));
                 })
                 .child(textarea().id("keys-text").attr("rows", "2")))
      .child(span().id("keylog").text(joined(keys.get())))
      .child(button()
                 .id("press")
                 .style("padding: 6px 12px;")
                 .on_mousedown([mouse](Event&) { append_log(mouse, "down"); })
                 .on_mouseup([mouse](Event&) { append_log(mouse, "up"); })
                 .on_mouseleave([mouse](Event&) { append_log(mouse, "leave"); })
                 .text("maintenir"))
      .child(span().id("mouselog").text(joined(mouse.get())))
      .child(div()
                 .id("drop")
                 .style("min-height: 40px; border: 2px dashed #666; margin: 8px 0;")
                 .prevent_default("dragover")
                 .on_dragover([](Event&) {})
                 .on_drop([drops](Event& e) {
                   // One entry for each file; a drop without files changes nothing.
                   for (auto& path : e.files) {
                     // The file is read here, natively, from the path the event carries.
                     auto content = read_file(path);
                     // The entry has the form path=content, and a file that could not be read
                     // shows as "path=". Capturing by reference works because update runs the
                     // function before it returns.
                     drops.update([&](auto& v) { v.push_back(path + "=" + content); });
                   }
                 })
                 .text("déposer ici"))
      .child(ul().id("drops").children(std::move(drop_items)))
      .child(button()
                 .id("eval")
                 .on_click([](Event&) {
                   // The sum is worked out by the page, so "évalué 42" can only appear if the
                   // script really ran there. The lookup tolerates a missing element.
                   eval("var t = document.getElementById('eval-target'); if (t) t.textContent = 'évalué ' + (40 + 2);");
                   // Sent as a script of its own, so the error ends this one and not the next.
                   eval("throw new Error('ignored');");
                   // Leaves a data-after-error attribute on the document element, a visible sign
                   // that scripts still run after one has thrown.
                   eval("document.documentElement.dataset.afterError = 'yes';");
                 })
                 .text("script"))
      .child(span().id("eval-target"))
      .child(button()
                 .id("rotate")
                 .on_click(
                     [rows](Event&) { rows.update([](auto& v) { std::rotate(v.begin(), v.begin() + 1, v.end()); }); })
                 .text("tourner"))
      .child(div().id("rows").children(std::move(row_elements)))
      .child(div().id("answer").inner_html("<p>Voir <a id=\"link\" href=\"https://exemple.fr/page\">le lien</a> et "
                                           "<a id=\"badlink\" href=\"javascript:alert(1)\">un autre</a>.</p>"))
      .child(span().id("linklog").text(links.get()));
}

}  // namespace pv::ui::testapp
