// A page the size of the main screen: status bar, a conversation of N turns
// with formatted answers, a transcription panel and the action buttons. One
// click changes the state that the whole screen reads, so every click renders
// and diffs the full conversation.
#pragma once

#include "pv/ui/runtime.h"

#include <string>
#include <vector>

namespace pv::ui::bench {

// One question and its answer. The stamp doubles as the element key in ConversationScreen, so two
// turns must not share one. The answer is markup and goes in through inner_html, while the other
// two fields are set as text.
struct Turn {
  std::string stamp, question, answer_html;
};

// Ends each stamp with the turn number itself, which keeps stamps distinct although the minutes
// repeat every 50 turns: turn 0 gives "10:10:0" and turn 50 gives "10:10:50".
inline std::vector<Turn> make_turns(int n) {
  std::vector<Turn> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        Turn{"2026-01-01 10:" + std::to_string(10 + i % 50) + ":" + std::to_string(i),
             "Question numéro " + std::to_string(i) + " : que dit le document au sujet de la période d'essai ?",
             "<p>Réponse <strong>" + std::to_string(i) +
                 "</strong> : la période d'essai dure <em>deux mois</em>.</p><ul><li>premier point</li><li>second "
                 "point</li></ul><pre><code>exemple();</code></pre>"});
  }
  return out;
}

// Turns and click counter live in one signal, so raising the counter also touches the state that
// the turn list is read from. Splitting them would change what a click measures.
struct BenchState {
  std::vector<Turn> turns;
  int clicks = 0;
};

// Reads the signal that BenchRoot provides and builds the whole tree from it, so it must be
// rendered below BenchRoot. The button's handler holds its own copy of the signal handle and
// raises the counter, which leads to the next render.
inline Element ConversationScreen(Scope& cx) {
  auto state = cx.use_context<Signal<BenchState>>();
  auto st = state.read();
  std::vector<Element> turns;
  for (size_t i = 0; i < st->turns.size(); ++i) {
    const auto& t = st->turns[i];
    turns.push_back(
        div()
            .key(t.stamp)
            .cls("turn")
            .style("margin-bottom: 16px; padding: 12px; background: #2a2a2a; border-radius: 8px;")
            .child(div().style("font-size: 11px; color: #888; margin-bottom: 6px;").text(t.stamp))
            .child(div().style("color: #90caf9; margin-bottom: 8px; white-space: pre-wrap;").text(t.question))
            .child(div()
                       .cls("llm-response-content")
                       .style("color: #e0e0e0; line-height: 1.5;")
                       .inner_html(t.answer_html)));
  }
  // The counter is the only part of the output that a click changes. After the third click the
  // status reads "clics : 3", while all 200 turns are rebuilt with the same content.
  int clicks = st->clicks;
  // The id "go" on the button below is what render_bench.cc looks up to click, so it must stay as
  // it is.
  return div()
      .cls("main-screen")
      .attr("tabindex", "-1")
      .style("display: flex; flex-direction: column; height: 100vh; outline: none;")
      .child(div()
                 .style("display: flex; gap: 12px; padding: 8px 16px; background: #252525; font-size: 12px;")
                 .child(span().id("status").text("clics : " + std::to_string(clicks)))
                 .child(span().style("color: #4caf50;").text("● Transcription"))
                 .child(span().style("color: #4caf50;").text("● LLM")))
      .child(div().cls("conversation").style("flex: 1; overflow-y: auto; padding: 16px;").children(std::move(turns)))
      .child(div()
                 .cls("transcription-panel")
                 .style("height: 160px; border-top: 1px solid #333; padding: 8px;")
                 .child(div().cls("message-item").style("padding: 6px; background: #333;").text("Texte transcrit")))
      .child(div()
                 .style("display: flex; gap: 8px; padding: 8px 16px;")
                 .child(button()
                            .id("go")
                            .style("background: #2196F3; color: white; border: none; padding: 8px 16px;")
                            .on_click([state](Event&) { state.update([](BenchState& s) { ++s.clicks; }); })
                            .text("Envoyer [CTRL+ENTER]"))
                 .child(button()
                            .style("background: #424242; color: #888; cursor: not-allowed;")
                            .disabled(true)
                            .text("Export session")));
}

// Puts the signal into the context before the child component is rendered, since
// ConversationScreen looks it up there. The state starts with 200 turns and no clicks.
inline Element BenchRoot(Scope& cx) {
  cx.use_context_provider([&] { return cx.create_signal(BenchState{make_turns(200), 0}); });
  return div()
      .style(
          "width: 100%; height: 100vh; background: #1e1e1e; color: #e0e0e0; font-family: 'Segoe UI', Tahoma, "
          "Geneva, Verdana, sans-serif;")
      .child(component(ConversationScreen));
}

}  // namespace pv::ui::bench
