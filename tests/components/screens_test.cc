/*
 * Renders the screens into an in-memory page, fires events at the elements and checks the
 * resulting DOM, application state and requested effects. A Fixture wraps a starting CoreState in
 * a Root, which publishes the state to the screen and swaps the effect procedure for a recorder,
 * so a click can be followed from event to state change to effect name without running the effect.
 * Most tests look elements up by visible text or class, act, let the page settle, and read state()
 * again. Markdown rendering and the small text helpers are tested directly, without a page.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "bridge/actions.h"
#include "bridge/service_effects.h"
#include "components/app_state.h"
#include "components/main_screen.h"
#include "components/markdown.h"
#include "components/settings_screen.h"
#include "config/config.h"
#include "core/console.h"
#include "pv/ui/test_page.h"

namespace parlevox::components {
namespace {

using namespace pv::ui;
namespace ms = main_screen;
namespace ss = settings_screen;

// The effects the screens asked for, by kind name, in order.
struct Recorder {
  std::vector<std::string> effects;
};

// A root that publishes a given state and records effects instead of running them.
struct Root {
  std::shared_ptr<core::CoreState> initial;
  std::shared_ptr<Recorder> rec;
  // The screen under test as a plain component function, so one Root can host the main screen, the
  // settings screen or a single panel of either.
  Element (*screen)(Scope&);
  std::shared_ptr<AppState*> out;
  Element render(Scope& cx) const {
    AppState st = cx.use_context_provider([&] {
      // The handle gets its config and its recording procedure before make_app_state receives it,
      // so effects asked for while the screen opens are recorded too.
      bridge::StateHandle h(*initial, cx.executor());
      h.set_config(std::make_shared<config::Config>());
      auto r = rec;
      h.set_procedure([r](core::Effect e, bridge::EffectContext&) -> boost::asio::awaitable<void> {
        r->effects.push_back(core::effect_name(e));
        co_return;
      });
      return make_app_state(cx, h);
    });
    // Static storage keeps the AppState reachable through `out` after render() has returned. The
    // object is shared by all Roots: each render overwrites it, so a Fixture reads its own state
    // only as long as no other Root has rendered since. Tests with several cases therefore build
    // one Fixture per loop pass.
    static AppState kept{st};
    kept = st;
    *out = &kept;
    return div().child(component(screen));
  }
};

// Owns one rendered page with its recorder. `rec` and `st` are initialised before the constructor
// body, which hands both to Root. `st` points to null until Root has rendered, so state() may be
// called only after that.
struct Fixture {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<AppState*> st = std::make_shared<AppState*>(nullptr);
  std::unique_ptr<TestPage> page;
  Fixture(core::CoreState s, Element (*screen)(Scope&)) {
    page =
        std::make_unique<TestPage>(component(Root{std::make_shared<core::CoreState>(std::move(s)), rec, screen, st}));
    // Lets the opening render and the work it started finish, so tests begin from a quiet page.
    // Effects from opening are already in the recorder by then, which is why many tests clear it
    // before acting.
    page->settle();
  }
  // Returns a snapshot, not a live view: call it again after each event to see the change.
  core::CoreState state() const { return (*st)->handle.snapshot(); }
  TestDom& dom() { return page->dom(); }
  // The first element whose own text is `text`.
  uint64_t by_text(const std::string& tag, const std::string& text) {
    // Compares the whole text content, children included, and takes the first match in the order
    // by_tag gives. A miss is itself a test failure, so tests also call this just to assert that a
    // text is shown and drop the id. The failure is not fatal: the test goes on with id 0.
    for (uint64_t id : dom().by_tag(tag))
      if (dom().text_content(id) == text) return id;
    ADD_FAILURE() << "no " << tag << " with text " << text;
    return 0;
  }
  std::string style(uint64_t id) { return dom().attr(id, "style").value_or(""); }
};

// An ordinary entry with the same string as text and content; tests set other fields, such as
// editing or file_name, afterwards.
core::Transcription entry(uint64_t id, std::string text) {
  core::Transcription t;
  t.id = id;
  t.text = text;
  t.content = text;
  return t;
}

// ---------------------------------------------------------------- markdown

TEST(Markdown, RendersExtensionsAndKeepsRawHtmlAsText) {
  // Each row pairs a source with its exact output, line ends included. Links with https or mailto
  // keep their address, while javascript, data and relative ones leave only the label. The scheme
  // is judged after character references are decoded: "&#106;" stands for "j", so that row loses
  // its link like the plain one. Images are reduced to their alternative text.
  struct Case {
    const char* source;
    const char* expected;
  } cases[] = {
      {"**a** ~~b~~", "<p><strong>a</strong> <del>b</del></p>\n"},
      {"| x |\n|---|\n| 1 |",
       "<table>\n<thead>\n<tr>\n<th>x</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n</tr>\n</tbody>\n</table>\n"},
      {"- [x] fait\n- [ ] non",
       "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled "
       "checked>fait</li>\n<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" "
       "disabled>non</li>\n</ul>\n"},
      {"<b>gras</b>", "<p>&lt;b&gt;gras&lt;/b&gt;</p>\n"},
      // An HTML block is one as CommonMark reads it: its lines as text, the
      // Markdown inside them not interpreted.
      {"<div onclick=x>\n*bloc*\n</div>", "&lt;div onclick=x&gt;\n*bloc*\n&lt;/div&gt;\n"},
      {"<!-- note -->\n\ntexte", "&lt;!-- note --&gt;\n<p>texte</p>\n"},
      {"un <span title=\"*a*\">mot</span>", "<p>un &lt;span title=&quot;*a*&quot;&gt;mot&lt;/span&gt;</p>\n"},
      {"voir[^1]", "<p>voir[^1]</p>\n"},
      {"[site](https://exemple.fr \"t\")", "<p><a href=\"https://exemple.fr\" title=\"t\">site</a></p>\n"},
      {"[mail](mailto:a@b.fr)", "<p><a href=\"mailto:a@b.fr\">mail</a></p>\n"},
      {"[x](javascript:alert(1))", "<p>x</p>\n"},
      {"[x](&#106;avascript:alert(1))", "<p>x</p>\n"},
      {"[x](data:text/html,hi)", "<p>x</p>\n"},
      {"[x](/relatif)", "<p>x</p>\n"},
      {"![un chat](https://traceur.example/x.png)", "<p>un chat</p>\n"},
      {"`<script>`", "<p><code>&lt;script&gt;</code></p>\n"},
      {"```js\na<b\n```", "<pre><code class=\"language-js\">a&lt;b\n</code></pre>\n"},
      {"a &amp; b &copy;", "<p>a &amp; b &copy;</p>\n"},
      // Names HTML does not know are text, also where an old name begins them.
      {"&copyright; &notaname; &#233; &ngE;", "<p>&amp;copyright; &amp;notaname; &#233; &ngE;</p>\n"},
      {"[x](https://e.fr/?b&copyx;c \"t&ampy;\")",
       "<p><a href=\"https://e.fr/?b&amp;copyx;c\" title=\"t&amp;ampy;\">x</a></p>\n"},
  };
  // The source is printed on a mismatch, since the loop does not otherwise say which row failed.
  for (const auto& c : cases) EXPECT_EQ(markdown::render_html(c.source), c.expected) << c.source;
}

// ---------------------------------------------------------------- helpers

TEST(PageScripts, TextTravelsAsJsonLiteral) {
  EXPECT_EQ(ms::json_string_literal("a\"b\\c\nd é"), "\"a\\\"b\\\\c\\nd é\"");
  EXPECT_EQ(ms::json_string_literal(std::string("\x01", 1)), "\"\\u0001\"");
  // The byte 0xff cannot occur in UTF-8, and the result is then an empty literal, quotes included,
  // so a script built from it still parses.
  EXPECT_EQ(ms::json_string_literal("\xff"), "\"\"");
  EXPECT_NE(ms::fill_textarea_script(7, "x").find("editing-textarea-7"), std::string::npos);
}

TEST(Collections, DescriptionCutAtCharacterAndSelectionPruned) {
  // The limit is 200 bytes: a text of exactly 200 is returned unchanged, and one byte more brings
  // the cut and the dots.
  EXPECT_EQ(ss::shorten_description(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(ss::shorten_description(std::string(201, 'a')), std::string(200, 'a') + "...");
  // "é" takes bytes 199 and 200: the cut moves back before it.
  EXPECT_EQ(ss::shorten_description(std::string(199, 'a') + "é" + "zz"), std::string(199, 'a') + "...");
  // Pruning keeps the order and the duplicates of the selection: against {9, 3}, the list {3, 7,
  // 9, 3} loses only 7. The order of the known ids plays no part, and an empty list of known ids
  // clears the selection.
  std::vector<uint32_t> sel{3, 7, 9, 3};
  bridge::effects::retain_known_collection_ids(sel, {9, 3});
  EXPECT_EQ(sel, (std::vector<uint32_t>{3, 9, 3}));
  bridge::effects::retain_known_collection_ids(sel, {});
  EXPECT_TRUE(sel.empty());
}

TEST(ActionButtons, RecordingLabelHasOneDecimal) {
  EXPECT_EQ(ms::recording_label(12.34), "⏺ Enregistrement... 12.3s");
}

// ---------------------------------------------------------------- main screen

TEST(MainScreen, FirstFrameShowsRedDotsAndPlaceholders) {
  // A default CoreState: no entries, no model, no microphone and no profile, so each placeholder
  // must show.
  Fixture f(core::CoreState{}, ms::MainScreen);
  auto& d = f.dom();
  uint64_t bar = f.page->first("status-bar");
  EXPECT_EQ(f.style(bar),
            "display: flex; gap: 20px; padding: 10px 20px; background: #2d2d2d; border-bottom: 1px solid #3d3d3d; "
            "font-size: 14px; align-items: center;");
  // Text content joins the texts of nested elements without separators, hence the labels run
  // together here.
  EXPECT_EQ(d.text_content(bar), "●API Transcription●API AlbertLLM : AucunMIC : AucunProfil : Aucun profil");
  auto dots = d.by_tag("span");
  EXPECT_EQ(f.style(dots[0]), "color: #f44336; font-weight: bold;");
  uint64_t root = f.page->first("main-screen");
  EXPECT_EQ(d.attr(root, "tabindex"), "-1");
  EXPECT_NE(
      d.text_content(f.page->first("conversation-view"))
          .find("Nb mots contexte : 0COMPRESSERESETAucune conversation. Commencez par envoyer un message au LLM."),
      std::string::npos);
  // With no message to send, the button is disabled and also takes the grey style; both are
  // checked because they are separate attributes.
  uint64_t send = f.by_text("button", "Envoyer [CTRL+ENTER]");
  EXPECT_TRUE(d.attr(send, "disabled").has_value());
  EXPECT_EQ(f.style(send),
            "padding: 10px 20px; background: #424242; color: white; border: none; border-radius: 4px; cursor: "
            "not-allowed; font-weight: bold;");
  // The focus script is evaluated once the root is mounted.
  f.page->run_for(std::chrono::milliseconds(150));
  bool focused = false;
  // The script is recognised by the quoted selector it contains, wherever it stands among the
  // evaluated ones.
  for (const auto& e : d.evals()) focused |= e.find("'.main-screen'") != std::string::npos;
  EXPECT_TRUE(focused);
}

TEST(MainScreen, TypedMessageEditValidateAndSendByKeyboard) {
  Fixture f(core::CoreState{}, ms::MainScreen);
  // A click on the empty list creates an entry in edit mode.
  f.page->click(f.page->first("transcription-scroll-container"));
  ASSERT_TRUE(f.state().transcriptions.size() == 1 && f.state().transcriptions[0].editing);
  // The id is given by the application, so it is read from the state and then used to find the
  // text area, whose element id ends with it.
  uint64_t id = f.state().transcriptions[0].id;
  uint64_t area = f.page->with_id("editing-textarea-" + std::to_string(id));
  // A click inside the editor creates nothing.
  f.page->click(area);
  EXPECT_EQ(f.state().transcriptions.size(), 1u);
  Event in;
  in.type = "input";
  in.value = "Bonjour *toi*";
  f.page->fire(area, in);
  // One Ctrl+Enter event serves twice: fired at the text area it validates the edit, and fired at
  // the root afterwards it sends.
  Event key;
  key.type = "keydown";
  key.key = "Enter";
  key.ctrl = true;
  EXPECT_TRUE(f.page->fire(area, key));  // validates, the default is prevented
  ASSERT_FALSE(f.state().transcriptions[0].editing);
  EXPECT_EQ(f.state().transcriptions[0].text, "Bonjour *toi*");
  uint64_t item = f.page->first("message-item");
  // The row shows status, id and text. The asterisks stay, so a user's message is not rendered as
  // Markdown.
  EXPECT_EQ(f.dom().text_content(item), "✅" + std::to_string(id) + ".Bonjour *toi*");
  // A validated message is something to send, so the button has lost its disabled attribute.
  EXPECT_FALSE(f.dom().attr(f.by_text("button", "Envoyer [CTRL+ENTER]"), "disabled").has_value());
  f.rec->effects.clear();
  f.page->fire(f.page->first("main-screen"), key);
  // The generating flag shows that the send was accepted.
  EXPECT_TRUE(f.state().generating);
  // Space alone and Enter alone are left to the page.
  Event plain;
  plain.type = "keydown";
  plain.key = "Enter";
  EXPECT_FALSE(f.page->fire(f.page->first("main-screen"), plain));
}

TEST(MainScreen, KeyboardShortcuts) {
  using namespace std::chrono_literals;
  // `prevented` is what fire() must return, that is, whether the page's default action was
  // stopped. It is independent of the work done: Ctrl+Space while recording is swallowed although
  // it asks for nothing. Releasing space matters only during a recording, where it stops the
  // capture.
  struct Case {
    const char* name;
    const char* type;
    const char* key;
    bool ctrl;
    bool recording;
    bool generating;
    bool prevented;
    std::vector<std::string> effects;
    bool sends;
  } cases[] = {
      {"ctrl+space starts", "keydown", " ", true, false, false, true, {"StartAudioCapture"}, false},
      {"ctrl+space while recording", "keydown", " ", true, true, false, true, {}, false},
      {"space alone", "keydown", " ", false, false, false, false, {}, false},
      {"space released while recording", "keyup", " ", false, true, false, true, {"StopAudioCapture"}, false},
      {"space released, no recording", "keyup", " ", false, false, false, false, {}, false},
      {"ctrl+enter while generating", "keydown", "Enter", true, false, true, true, {}, false},
      {"ctrl+enter sends", "keydown", "Enter", true, false, false, true, {}, true},
  };
  for (const auto& c : cases) {
    core::CoreState s;
    s.transcriptions.push_back(entry(1, "prêt"));
    // A start time is what marks a recording as running; the default state has none.
    if (c.recording) s.recording_started_at = std::chrono::steady_clock::now();
    s.generating = c.generating;
    Fixture f(s, ms::MainScreen);
    f.rec->effects.clear();
    Event ev;
    ev.type = c.type;
    ev.key = c.key;
    ev.ctrl = c.ctrl;
    EXPECT_EQ(f.page->fire(f.page->first("main-screen"), ev), c.prevented) << c.name;
    f.page->settle();
    // A sending row is judged by the generating flag alone; its effects are not compared.
    if (c.sends) {
      EXPECT_TRUE(f.state().generating) << c.name;
      continue;
    }
    // No-op effects are dropped, so an empty expected list means that no real work was asked for.
    std::vector<std::string> got;
    for (const auto& e : f.rec->effects)
      if (e != "Noop") got.push_back(e);
    EXPECT_EQ(got, c.effects) << c.name;
  }
}

TEST(ActionButtons, RecordButtonShowsElapsedTimeWhileRecording) {
  core::CoreState s;
  // The start lies 12.34 s in the past and the clock keeps running during the test, so only "12."
  // is matched and the tenths are left open. The label leaves that range once 660 ms have gone by,
  // which the 150 ms wait stays well under.
  s.recording_started_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(12340);
  Fixture f(s, ms::ActionButtons);
  f.page->run_for(std::chrono::milliseconds(150));
  bool found = false;
  for (uint64_t b : f.dom().by_tag("button")) {
    std::string t = f.dom().text_content(b);
    if (t.rfind("⏺ Enregistrement... 12.", 0) == 0 && t.back() == 's') found = true;
  }
  EXPECT_TRUE(found);
  f.page->click(f.by_text("button", "⚙ Paramètres"));
  EXPECT_TRUE(f.state().settings_shown);
}

// Uses one entry of each kind: dictated text, an imported file and an error. Only the first shows
// the pointer cursor and can be edited; the style strings checked below carry that difference.
TEST(MainScreen, StatusToggleDoesNotOpenEditorAndNonEditableEntriesDoNot) {
  core::CoreState s;
  s.transcriptions.push_back(entry(1, "dicté"));
  auto file = entry(2, "doc.pdf");
  file.file_name = "doc.pdf";
  s.transcriptions.push_back(file);
  auto bad = entry(3, "");
  bad.is_error = true;
  s.transcriptions.push_back(bad);
  Fixture f(s, ms::MainScreen);
  auto items = f.dom().by_class("message-item");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(f.style(items[0]).find("background: #2d2d2d; border-radius: 4px; cursor: pointer;"), std::string::npos);
  EXPECT_NE(f.style(items[1]).find("background: #1e1e1e; border-radius: 4px; cursor: default;"), std::string::npos);
  // An error entry gets its prefix even with an empty text.
  EXPECT_EQ(f.dom().text_content(items[2]), "✅Erreur : ");
  // The status button lies inside the clickable row, which lies inside the clickable list. If its
  // click travelled upwards, the row would enter edit mode or the list would add a fourth entry;
  // the checks below rule out both.
  f.page->click(f.dom().node(items[0])->children[0]);  // its status button
  EXPECT_EQ(f.state().transcriptions[0].status, core::TranscriptionStatus::Excluded);
  EXPECT_FALSE(f.state().transcriptions[0].editing);
  EXPECT_EQ(f.state().transcriptions.size(), 3u);
  // A non-editable row: the click reaches the list, which adds a new message.
  f.page->click(f.dom().by_class("message-item")[1]);
  EXPECT_EQ(f.state().transcriptions.size(), 4u);
  // The added message goes to the end, at index 3, and opens in edit mode.
  EXPECT_TRUE(f.state().transcriptions[3].editing);
}

// The scroll scripts the panel's renders started: plain scrolls and the ones
// that also give the focus back after an edit.
struct Scrolls {
  // Totals over all scripts the page has received so far, so they only grow and each expected
  // value includes the earlier scrolls.
  size_t plain = 0, refocus = 0;
  friend bool operator==(const Scrolls&, const Scrolls&) = default;
};
Scrolls scrolls_of(TestDom& d) {
  Scrolls s;
  for (const auto& e : d.evals()) {
    // The two kinds are told apart by the timeout that ends the script, 300 or 350. Changing
    // either delay in the panel means changing it here, or the counts stay at zero.
    if (e.find("},300);") != std::string::npos) ++s.plain;
    if (e.find("},350);") != std::string::npos) ++s.refocus;
  }
  return s;
}
// Waits until the page has received `want` (the delays are real timers).
void wait_scrolls(Fixture& f, Scrolls want) {
  // Gives up after 100 rounds of 50 ms, about 5 seconds, without reporting anything. Callers
  // compare the counts again afterwards, and that check is the one that fails.
  for (int i = 0; i < 100 && !(scrolls_of(f.dom()) == want); ++i) f.page->run_for(std::chrono::milliseconds(50));
}

TEST(TranscriptionPanel, ScrollsOnlyPastTheHighestCountAndAfterAnEdit) {
  Fixture f(core::CoreState{}, ms::MainScreen);
  auto& h = (*f.st)->handle;
  // Replaces the whole list in a single write, with ids counted from 1, so the panel sees one
  // change of count however many entries there are.
  auto set_entries = [&](size_t n) {
    h.write([n](core::CoreState& s) {
      s.transcriptions.clear();
      for (size_t i = 0; i < n; ++i) s.transcriptions.push_back(entry(i + 1, "m" + std::to_string(i + 1)));
    });
    f.page->settle();
  };
  // Three entries in one render: one scroll.
  set_entries(3);
  wait_scrolls(f, {1, 0});
  EXPECT_EQ(scrolls_of(f.dom()), (Scrolls{1, 0}));
  // Fewer entries, then as many as before: no scroll; one more than ever: a scroll.
  set_entries(1);
  set_entries(3);
  // To show that no scroll comes, the test has to let time pass: wait_scrolls would return at
  // once, as the counts already match.
  f.page->run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(scrolls_of(f.dom()), (Scrolls{1, 0}));
  // The highest count so far is 3, so going from 3 to 4 scrolls, while going from 1 back to 3 did
  // not.
  set_entries(4);
  wait_scrolls(f, {2, 0});
  EXPECT_EQ(scrolls_of(f.dom()), (Scrolls{2, 0}));
  // The end of an edit scrolls and gives the focus back, once.
  f.page->click(f.dom().by_class("message-item")[0]);
  ASSERT_TRUE(f.state().transcriptions[0].editing);
  f.page->click(f.by_text("button", "✓ Valider"));
  ASSERT_FALSE(f.state().transcriptions[0].editing);
  EXPECT_EQ(f.state().transcriptions[0].text, "m1");
  // Closing the edit adds to the refocusing kind only; the plain count stays at 2 because no entry
  // was added.
  wait_scrolls(f, {2, 1});
  f.page->settle();
  EXPECT_EQ(scrolls_of(f.dom()), (Scrolls{2, 1}));
  // A new message cancelled while it is the only entry: nothing to scroll to.
  set_entries(0);
  // The click on the empty list creates an entry in edit mode, and cancelling it removes the entry
  // again instead of leaving an empty row.
  f.page->click(f.page->first("transcription-scroll-container"));
  ASSERT_EQ(f.state().transcriptions.size(), 1u);
  f.page->click(f.by_text("button", "✕ Annuler"));
  ASSERT_TRUE(f.state().transcriptions.empty());
  f.page->run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(scrolls_of(f.dom()), (Scrolls{2, 1}));
}

TEST(MainScreen, AClickOnAnotherMessageKeepsTheOpenEditAndItsText) {
  core::CoreState s;
  // Starts with an edit already open, so the first input event can go straight to the text area of
  // entry 1.
  auto open = entry(1, "");
  open.editing = true;
  s.transcriptions.push_back(open);
  s.transcriptions.push_back(entry(2, "existant"));
  Fixture f(s, ms::MainScreen);
  Event in;
  in.type = "input";
  in.value = "bonjour";
  f.page->fire(f.page->with_id("editing-textarea-1"), in);
  // The other message is editable, but an edit is open: it stays a row.
  f.page->click(f.page->first("message-item"));
  EXPECT_FALSE(f.state().transcriptions[1].editing);
  // The refused click is not passed on as a click on the list either: no third message appears.
  EXPECT_EQ(f.state().transcriptions.size(), 2u);
  f.page->click(f.by_text("button", "✓ Valider"));
  // The text typed before the refused click is what gets validated.
  EXPECT_EQ(f.state().transcriptions[0].text, "bonjour");
  EXPECT_EQ(f.state().transcriptions[1].text, "existant");
  EXPECT_FALSE(f.state().transcriptions[0].editing);
  // Once the edit is closed, a click opens the other message.
  f.page->click(f.dom().by_class("message-item")[1]);
  EXPECT_TRUE(f.state().transcriptions[1].editing);
}

// A message being typed while the model answers: the answer removes the sent
// messages above it, and the editor moves up the list with what was typed.
TEST(MainScreen, AnAnswerRemovingTheMessagesAboveKeepsTheTextBeingTyped) {
  core::CoreState s;
  for (uint64_t id : {1, 2}) {
    s.transcriptions.push_back(entry(id, "question " + std::to_string(id)));
    s.transcriptions.back().in_flight = true;  // taken by the pending request
  }
  auto open = entry(3, "");
  open.editing = true;
  s.transcriptions.push_back(open);
  s.generating = true;
  Fixture f(s, ms::MainScreen);
  f.page->run_for(std::chrono::milliseconds(100));
  // Remembers the element itself, to tell later whether the editor was kept or rebuilt under the
  // same name.
  uint64_t area = f.page->with_id("editing-textarea-3");
  Event in;
  in.type = "input";
  in.value = "la suite";
  f.page->fire(area, in);
  // Scripts evaluated up to here belong to opening the editor; only those that come after the
  // answer are checked.
  size_t evals = f.dom().evals().size();

  // Delivers the answer as the finished request would. Entries 1 and 2 are in flight and
  // disappear; entry 3 is not and moves from index 2 to index 0.
  bridge::actions::dispatch_action((*f.st)->handle, core::action::LlmGenerationCompleted{std::string("réponse"), "q"});
  f.page->settle();
  ASSERT_EQ(f.state().transcriptions.size(), 1u);
  ASSERT_TRUE(f.state().transcriptions[0].editing);
  // The same text area, not a new one refilled with the stored (empty) text.
  EXPECT_EQ(f.page->with_id("editing-textarea-3"), area);
  // Leaves time for a delayed script. None may name an editing text area, because refilling it
  // from the stored empty text would wipe out what was typed.
  f.page->run_for(std::chrono::milliseconds(100));
  for (size_t i = evals; i < f.dom().evals().size(); ++i)
    EXPECT_EQ(f.dom().evals()[i].find("editing-textarea-"), std::string::npos) << f.dom().evals()[i];

  f.page->click(f.by_text("button", "✓ Valider"));
  // The stored text was empty until now, so "la suite" can only come from the input event sent
  // before the answer.
  EXPECT_EQ(f.state().transcriptions[0].text, "la suite");
  EXPECT_FALSE(f.state().transcriptions[0].editing);
}

TEST(MainScreen, DroppedFilesRaiseOneActionEachInOrder) {
  Fixture f(core::CoreState{}, ms::MainScreen);
  // The capture has to be in place before the drop, since the file list is printed while the event
  // is handled.
  core::console::Capture cap;
  Event drop;
  drop.type = "drop";
  drop.files = {"/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"};
  f.page->fire(f.page->first("transcription-panel"), drop);
  EXPECT_EQ(cap.err(), "📂 3 fichier(s) déposé(s)\n  - /tmp/a.txt\n  - /tmp/b.txt\n  - /tmp/c.txt\n");
  // Compared without clearing or filtering: opening the screen must have asked for nothing, and
  // one drop event with three files must ask exactly three times.
  EXPECT_EQ(f.rec->effects, (std::vector<std::string>{"ProcessFiles", "ProcessFiles", "ProcessFiles"}));
}

// The effects a state change asked for, the no-op ones left out.
std::vector<std::string> work_of(const Recorder& rec) {
  // Keeps the order and the duplicates, so a control that asks twice for the same work is noticed.
  std::vector<std::string> out;
  for (const auto& e : rec.effects)
    if (e != "Noop" && e != "NoopAfterEntryUpdate") out.push_back(e);
  return out;
}

TEST(Controls, EachButtonAndSwitchAsksForItsWork) {
  // One finished turn, placed in the history of each case below.
  core::ConversationTurn turn;
  turn.user_text = "q";
  turn.assistant_text = "r";
  // Each row names a screen, a control and the exact work one use of it must ask for.
  struct Case {
    Element (*screen)(Scope&);
    const char* tag;
    const char* text;   // the control's text, or the label of its row
    const char* event;  // "click", or "change" with the box's new state
    bool checked;
    std::vector<std::string> work;
  } cases[] = {
      {ms::MainScreen, "button", "Import session", "click", false, {"PickSessionFile"}},
      {ms::MainScreen, "button", "Export session", "click", false, {"ExportConversation"}},
      {ms::MainScreen, "button", "+ Fichiers", "click", false, {"PickFiles"}},
      {ss::SettingsScreen, "button", "Parcourir...", "click", false, {"PickProfileFolder"}},
      {ss::SettingsScreen, "button", "documents", "click", false, {"PickRagFolder"}},
      {ss::SettingsScreen, "button", "Indexer", "click", false, {"IndexRagFolder"}},
      {ss::SettingsScreen, "label", "Activer RAG Local :", "change", false, {"SaveSettings"}},
      {ss::SettingsScreen, "label", "Activer RAG Etalab :", "change", true, {"SaveEtalabPreferences"}},
      {ss::SettingsScreen, "label", "Ajouter date/heure aux messages :", "change", true, {"SaveSettings"}},
      {ss::SettingsScreen, "label", "Transmettre la localisation au LLM :", "change", true, {"SaveSettings"}},
  };
  for (const auto& c : cases) {
    core::CoreState s;
    s.conversation_history = {turn};
    // RAG starts enabled, which is why the row for its switch sends the box's new state as false.
    // The folder name doubles as the text of the button that picks a folder.
    s.rag_enabled = true;
    s.rag_database_path = "/dossier/documents";
    s.rag_folder_name = "documents";
    Fixture f(s, c.screen);
    f.rec->effects.clear();
    uint64_t target = f.by_text(c.tag, c.text);
    if (std::string(c.tag) == "label") {
      // A row's control: the input in the cell beside its label.
      uint64_t cell = f.dom().node(f.dom().node(target)->parent)->children[1];
      target = f.dom().node(cell)->children[0];
      Event e;
      e.type = c.event;
      // The event carries the new state of the box, as a browser reports it after the change.
      e.checked = c.checked;
      f.page->fire(target, e);
    } else {
      f.page->fire(target, c.event);
    }
    f.page->settle();
    EXPECT_EQ(work_of(*f.rec), c.work) << c.text;
  }
}

TEST(SettingsScreen, RemovingTheProfileShowsNoneAndSavesAnEmptyPath) {
  core::CoreState s;
  s.profile_name = "Juriste";
  s.profile_folder = "/profils/juriste";
  s.profile_text = "texte";
  Fixture f(s, ss::SettingsScreen);
  // Asserts that the profile name is shown before it is removed.
  f.by_text("div", "Juriste");
  uint64_t remove = f.by_text("button", "Supprimer");
  EXPECT_EQ(f.style(remove),
            "padding: 6px 16px; background: #f44336; color: white; border: none; border-radius: 4px; cursor: pointer;");
  f.rec->effects.clear();
  f.page->click(remove);
  f.page->settle();
  EXPECT_EQ(work_of(*f.rec), (std::vector<std::string>{"SaveProfilePath"}));
  // All three optional fields must be empty, not just the name that is displayed.
  EXPECT_FALSE(f.state().profile_name || f.state().profile_folder || f.state().profile_text);
  f.by_text("div", "Aucun profil");
  f.by_text("button", "Parcourir...");
}

TEST(ConversationView, AnswersAsHtmlUserTextLiteralAndCompressGate) {
  core::CoreState s;
  core::ConversationTurn t;
  // Holds markup, a line break and leading spaces, which must all come back unchanged in the view,
  // while the assistant's text goes through the Markdown renderer.
  t.user_text = "<i>moi</i>\n  deux";
  t.assistant_text = "**oui**";
  t.model = "Petit";
  s.conversation_history = {t, t};
  // One word below the count of 500 at which compressing becomes possible.
  s.history_word_count = 499;
  Fixture f(s, ms::ConversationView);
  auto contents = f.dom().by_class("llm-response-content");
  ASSERT_EQ(contents.size(), 2u);  // two turns without time stay distinct
  // The answer is set as HTML on the node, so it is read from `html`. The user's text further down
  // is found in the text content, tags and all.
  EXPECT_EQ(f.dom().node(contents[0])->html, "<p><strong>oui</strong></p>\n");
  EXPECT_NE(f.dom().text_content(f.page->first("conversation-view")).find("[Vous]<i>moi</i>\n  deux[Petit]"),
            std::string::npos);
  uint64_t compress = f.by_text("button", "COMPRESSE");
  EXPECT_TRUE(f.dom().attr(compress, "disabled").has_value());
  // A click on the disabled button must have no effect, not just look grey.
  f.page->click(compress);
  EXPECT_TRUE(f.rec->effects.empty());
  (*f.st)->handle.write([](core::CoreState& s) { s.history_word_count = 500; });
  f.page->settle();
  // The id found earlier is used again: the button is updated in place when the count reaches 500.
  EXPECT_EQ(f.style(compress),
            "padding: 6px 16px; background: #2196f3; color: white; border: none; border-radius: 4px; cursor: "
            "pointer; font-weight: bold;");
  EXPECT_FALSE(f.dom().attr(compress, "disabled").has_value());
}

TEST(ResetConfirmationModal, CancelByOverlayOrButtonAndConfirm) {
  core::CoreState s;
  core::ConversationTurn t;
  t.user_text = "q";
  t.assistant_text = "r";
  s.conversation_history = {t};
  Fixture f(s, ms::MainScreen);
  f.page->click(f.by_text("button", "RESET"));
  // The first RESET click only opens the dialog; the history is not touched until the
  // confirmation.
  ASSERT_TRUE(f.state().reset_confirm_shown);
  uint64_t title = f.by_text("div", "⚠️ Confirmation de reset");
  f.page->click(title);  // inside the box: stays open
  EXPECT_TRUE(f.state().reset_confirm_shown);
  // The title's parent is the box and the box's parent is the overlay, so this click lands outside
  // the box.
  f.page->click(f.dom().node(f.dom().node(title)->parent)->parent);  // the overlay
  EXPECT_FALSE(f.state().reset_confirm_shown);
  f.page->click(f.by_text("button", "RESET"));
  f.page->click(f.by_text("button", "Annuler"));
  EXPECT_FALSE(f.state().reset_confirm_shown);
  // Two cancellations, by overlay and by button, have left the turn in place.
  EXPECT_EQ(f.state().conversation_history.size(), 1u);
  f.page->click(f.by_text("button", "RESET"));
  f.page->click(f.by_text("button", "Confirmer le reset"));
  EXPECT_TRUE(f.state().conversation_history.empty());
  EXPECT_FALSE(f.state().reset_confirm_shown);
}

// ---------------------------------------------------------------- settings

TEST(SettingsScreen, SectionsRowsAndSaves) {
  core::CoreState s;
  s.audio_devices = {"Micro A", "Micro B"};
  // The second device is chosen, so a select that simply marked its first option would fail.
  s.selected_audio_device = "Micro B";
  s.llm_models = {"Grand", "Petit"};
  s.selected_llm_model = "petit";  // differs by case: nothing selected
  Fixture f(s, ss::SettingsScreen);
  auto& d = f.dom();
  std::vector<std::string> titles;
  for (uint64_t h : d.by_tag("h2")) titles.push_back(d.text_content(h));
  EXPECT_EQ(titles, (std::vector<std::string>{"Audio", "Modèle LLM", "Horodatage", "Localisation", "Profil",
                                              "RAG Local (Recherche documentaire)", "RAG Etalab (API Albert)"}));
  auto options = d.by_tag("option");
  // Two devices followed by two models; neither select adds an option of its own.
  ASSERT_EQ(options.size(), 4u);
  EXPECT_EQ(d.prop(options[0], "selected"), "false");
  EXPECT_EQ(d.prop(options[1], "selected"), "true");
  EXPECT_EQ(d.prop(options[2], "selected"), "false");
  EXPECT_EQ(d.prop(options[3], "selected"), "false");
  uint64_t row_label = f.by_text("label", "Ajouter date/heure aux messages :");
  EXPECT_EQ(f.style(row_label), "min-width: 200px; color: #b0b0b0; font-weight: 500;");
  EXPECT_EQ(d.text_content(f.by_text("div", "Aucun profil")), "Aucun profil");
  // Location fields appear with the switch.
  EXPECT_EQ(d.by_tag("input").size(), 4u);
  Event on;
  on.type = "change";
  on.checked = true;
  uint64_t loc = d.by_tag("input")[1];
  f.page->fire(loc, on);
  EXPECT_TRUE(f.state().transmit_location);
  ASSERT_EQ(d.by_tag("input").size(), 10u);
  Event city;
  city.type = "change";
  city.value = " Lyon ";
  f.page->fire(d.by_tag("input")[4], city);
  // The text is stored as typed, with the spaces around it.
  EXPECT_EQ(f.state().location_city, " Lyon ");
  // An empty device raises nothing; an empty model is stored.
  f.rec->effects.clear();
  Event empty;
  empty.type = "change";
  // The selects come in section order: audio device first, model second.
  auto selects = d.by_tag("select");
  f.page->fire(selects[0], empty);
  EXPECT_TRUE(f.rec->effects.empty());
  f.page->fire(selects[1], empty);
  // An empty string is stored as a chosen value, unlike the empty device above, which is ignored.
  EXPECT_EQ(f.state().selected_llm_model, "");
  f.page->click(f.by_text("button", "← Retour"));
  EXPECT_FALSE(f.state().settings_shown);
  // Leaving the screen asks for a save as its last effect, after whatever the model change asked
  // for.
  EXPECT_EQ(f.rec->effects.back(), "SaveSettings");
}

TEST(SettingsScreen, TypedLocationTextSurvivesARenderUntilStored) {
  core::CoreState s;
  s.transmit_location = true;
  s.location_city = "Paris";
  Fixture f(s, ss::SettingsScreen);
  auto& d = f.dom();
  ASSERT_EQ(d.by_tag("input").size(), 10u);
  // The location is on from the start, so all ten inputs exist and this id stays the same through
  // the renders below.
  const uint64_t city = d.by_tag("input")[4];
  ASSERT_EQ(d.prop(city, "value"), "Paris");
  // The user types: the page's field holds text the state has not seen.
  d.apply({Edit{Edit::Op::SetProp, city, 0, 0, "value", "Lyo"}});
  // Another switch renders the screen again.
  Event on;
  on.type = "change";
  on.checked = true;
  // The timestamp switch has nothing to do with the city; it only serves to make the screen render
  // again.
  const uint64_t stamp = d.by_tag("input")[0];
  f.page->fire(stamp, on);
  ASSERT_TRUE(f.state().timestamp_enabled);
  EXPECT_EQ(d.prop(stamp, "checked"), "true");
  // The stored city has not changed, so the render must leave the field alone. Writing "Paris"
  // again would erase the unfinished "Lyo", which the state does not know yet.
  EXPECT_EQ(d.prop(city, "value"), "Lyo");
  EXPECT_EQ(f.state().location_city, "Paris");
  // Leaving the field stores the text, which the field then shows.
  Event done;
  done.type = "change";
  done.value = "Lyon";
  f.page->fire(city, done);
  EXPECT_EQ(f.state().location_city, "Lyon");
  EXPECT_EQ(d.prop(city, "value"), "Lyon");
  // A stored text changed elsewhere reaches the field.
  (*f.st)->handle.write([](core::CoreState& st) { st.location_city = "Marseille"; });
  f.page->settle();
  // Here the stored value did change, so this time the render overwrites what the field holds.
  EXPECT_EQ(d.prop(city, "value"), "Marseille");
  // Each field stores under its own index.
  Event region;
  region.type = "change";
  region.value = "Bretagne";
  f.page->fire(d.by_tag("input")[6], region);
  EXPECT_EQ(f.state().location_region, "Bretagne");
  // The region was stored in its own field and the city was not touched.
  EXPECT_EQ(f.state().location_city, "Marseille");
}

TEST(SettingsScreen, IndexButtonStatesAndResetDialog) {
  core::CoreState s;
  s.rag_enabled = true;
  s.rag_database_path = "/nulle/part";
  s.rag_folder_name = "part";
  // An indexing run at half way, so that the busy label, the disabled button and the later return
  // to zero can all be observed.
  s.rag_indexing_status = core::indexing::Running{};
  s.rag_indexing_progress = 0.5f;
  Fixture f(s, ss::SettingsScreen);
  uint64_t index = f.by_text("button", "Indexation en cours...");
  EXPECT_TRUE(f.dom().attr(index, "disabled").has_value());
  EXPECT_EQ(f.style(index),
            "padding: 6px 16px; background: #808080; color: #cccccc; border: none; border-radius: 4px; cursor: "
            "not-allowed; font-weight: bold;");
  f.page->click(index);
  EXPECT_TRUE(f.rec->effects.empty());
  // The folder button still shows the folder's name during indexing.
  f.by_text("button", "part");
  f.page->click(f.by_text("button", "RESET"));
  ASSERT_TRUE(f.state().rag_reset_confirm_shown);
  // The dialog's title is an h2, like the seven section titles. That is why a count of 7 further
  // down means that the dialog is gone.
  uint64_t title = f.by_text("h2", "⚠️ Confirmer la suppression");
  // A click inside the dialog must not count as a click beside it, which would close it.
  f.page->click(title);
  EXPECT_TRUE(f.state().rag_reset_confirm_shown);
  f.page->click(f.by_text("button", "Annuler"));
  EXPECT_FALSE(f.state().rag_reset_confirm_shown);
  f.page->click(f.by_text("button", "RESET"));
  f.page->click(f.by_text("button", "Supprimer l'index"));
  // The confirmation runs inside the click up to its first wait: the render
  // that follows the click already has the dialog closed and the reset asked.
  EXPECT_EQ(f.dom().by_tag("h2").size(), 7u);
  ASSERT_FALSE(f.rec->effects.empty());
  EXPECT_EQ(f.rec->effects.back(), "ResetRagIndex");
  f.page->settle();
  EXPECT_FALSE(f.state().rag_reset_confirm_shown);
  EXPECT_TRUE(std::holds_alternative<core::indexing::Idle>(f.state().rag_indexing_status));
  EXPECT_EQ(f.state().rag_indexing_progress, 0.0f);
  // Checked once more after settling: what the task does after its first wait must not ask for
  // anything else or bring the dialog back.
  EXPECT_EQ(f.rec->effects.back(), "ResetRagIndex");
  EXPECT_EQ(f.dom().by_tag("h2").size(), 7u);
  f.by_text("button", "Indexer");
}

TEST(SettingsScreen, ConfirmedResetAppliesWithinTheClick) {
  // What the state holds when the click event returns, before any other
  // event, task step or render pass: with a folder the reset is already
  // running; without one nothing is deleted, but the dialog still closes and
  // the indexing display is cleared.
  struct Case {
    // The empty folder is the case with nothing to delete: the same click, but no effect expected.
    const char* folder;
    std::vector<std::string> effects;
  } cases[] = {
      {"/nulle/part", {"ResetRagIndex"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Adds the folder to each failure message, so the two rows can be told apart.
    SCOPED_TRACE(c.folder);
    core::CoreState s;
    s.rag_enabled = true;
    s.rag_database_path = c.folder;
    // Status, progress and message all start at values other than the cleared ones, so each reset
    // can be seen. The dialog is open from the start, which saves the click on RESET.
    s.rag_indexing_status = core::indexing::Done{};
    s.rag_indexing_progress = 1.0f;
    s.rag_indexing_message = "✅ 3 fichiers indexés";
    s.rag_reset_confirm_shown = true;
    Fixture f(s, ss::SettingsScreen);
    const uint64_t confirm = f.by_text("button", "Supprimer l'index");
    // The listeners the click will reach, from the button outwards, collected before the event
    // because handle_event takes the path as an argument.
    const auto path = f.dom().listener_path(confirm, "click");
    core::CoreState in_click;
    std::vector<std::string> effects_in_click;
    // Runs the click as a single handler on the page's own io_context and copies state and effects
    // before that handler returns. Tasks woken by the click can only run in later handlers, so the
    // copies show what the click did by itself. The variables captured by reference outlive the
    // handler because settle() runs it within this loop pass.
    boost::asio::post(f.page->io(), [&] {
      Event ev;
      ev.type = "click";
      f.page->runtime().handle_event(ev, path);
      in_click = f.state();
      effects_in_click = f.rec->effects;
    });
    f.page->settle();
    EXPECT_FALSE(in_click.rag_reset_confirm_shown);
    EXPECT_TRUE(std::holds_alternative<core::indexing::Idle>(in_click.rag_indexing_status));
    EXPECT_EQ(in_click.rag_indexing_progress, 0.0f);
    EXPECT_FALSE(in_click.rag_indexing_message.has_value());
    EXPECT_EQ(effects_in_click, c.effects);
    // The same list after settling means the reset was asked for once, inside the click, and not
    // again later. Nothing is cleared beforehand, so opening the screen adds no effect either.
    EXPECT_EQ(f.rec->effects, c.effects);
    for (uint64_t id : f.dom().by_tag("button")) EXPECT_NE(f.dom().text_content(id), "Supprimer l'index");
  }
}

TEST(SettingsScreen, OpeningWithAnEmptyListShowsLoadingFromTheFirstFrame) {
  // The frames the page receives from the opening render pass, before any
  // task step has run.
  core::CoreState s;
  s.etalab_enabled = true;
  // This context is never run. Work posted to it stays queued, which keeps the loading task from
  // taking a step.
  boost::asio::io_context io;
  // Drives the Runtime directly instead of using a Fixture, whose constructor settles the page and
  // would hide the first frame.
  Runtime rt(io.get_executor(), component(Root{std::make_shared<core::CoreState>(s), std::make_shared<Recorder>(),
                                               ss::SettingsScreen, std::make_shared<AppState*>(nullptr)}));
  TestDom dom;
  std::vector<std::string> frames;
  // The sink has to be set before start(), which delivers the opening batch. Each batch is applied
  // and the whole markup is stored, so a frame is the page as it looks after that batch.
  rt.set_sink([&](std::vector<Edit>&& batch) {
    dom.apply(batch);
    frames.push_back(dom.markup());
  });
  rt.start();
  // Exactly one batch, and it must show the loading text already. A frame saying that the list is
  // empty would flash up before the request begins.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find("Chargement des collections..."), std::string::npos);
  EXPECT_EQ(frames[0].find("Aucune collection disponible"), std::string::npos);
}

TEST(SettingsScreen, CollectionItemsAndToggle) {
  core::CoreState s;
  s.etalab_enabled = true;
  // The first collection has no description and no documents, so the zero count must still be
  // shown. The second has 201 characters of description, one more than is shown in full.
  s.etalab_collections = {{12, "Lois", "", "public", 0}, {34, "Guides", std::string(201, 'd'), "private", 5}};
  s.etalab_selected_collection_ids = {34};
  Fixture f(s, ss::SettingsScreen);
  EXPECT_TRUE(f.rec->effects.empty());  // a list is there: no new request
  f.by_text("div", "1 collection(s) sélectionnée(s)");
  f.by_text("span", "📄 0 document(s)");
  f.by_text("div", std::string(200, 'd') + "...");
  auto boxes = f.dom().by_tag("input");
  // The collection boxes are the last two inputs on the screen, in list order: 12, then 34.
  uint64_t first_item = boxes[boxes.size() - 2];
  EXPECT_EQ(f.dom().prop(first_item, "checked"), "false");
  EXPECT_EQ(f.dom().prop(boxes.back(), "checked"), "true");
  f.page->fire(first_item, "change");
  // A newly ticked id is appended, so the selection keeps the order of choice, {34, 12}, and is
  // not sorted.
  EXPECT_EQ(f.state().etalab_selected_collection_ids, (std::vector<uint32_t>{34, 12}));
  f.by_text("div", "2 collection(s) sélectionnée(s)");
  EXPECT_EQ(f.rec->effects.back(), "SaveEtalabPreferences");
}

}  // namespace
}  // namespace parlevox::components
