/*
 * Draws the main screen: components copy what they show out of the core state, and user events go
 * back as dispatched actions. Reading the state in a render subscribes the component, so a write
 * renders it again, while handlers and the timer only peek. One text signal, created by the root
 * and passed to the transcription panel, holds the text of the open editor, which is why only one
 * edit may be open at a time. Focus, scrolling and filling the text area are page scripts, run by
 * small tasks after a pause. A timer task drives the record button through two signals.
 */
#include "components/main_screen.h"
#include "pv/base/utf8.h"
#include "pv/json/writer.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/actions.h"
#include "components/markdown.h"
#include "core/console.h"

namespace parlevox::components::main_screen {

namespace a = core::action;
using bridge::actions::dispatch_action;
using namespace pv::ui;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDisabledBg = "#424242";

bool any_editing(const std::vector<core::Transcription>& entries) {
  for (const auto& e : entries)
    if (e.editing) return true;
  return false;
}

// Gives the place rather than a yes or no, because the edit actions address an entry by its index
// in the list. Empty when no editor is open.
std::optional<size_t> first_editing(const std::vector<core::Transcription>& entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].editing) return i;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- scripts

std::string focus_script() { return "(function(){var e=document.querySelector('.main-screen');if(e){e.focus();}})();"; }

std::string padding_script() {
  // Adds blank space of 70% of the visible height below the last message. Without it the container
  // could not scroll far enough for scroll_script to bring that message into the upper third: the
  // furthest scroll position would show it at the bottom edge. In a container 300 pixels high the
  // padding is 210.
  return "(function(){var c=document.querySelector('.transcription-scroll-container');if(!c){return;}"
         "var v=c.clientHeight*0.70;c.style.paddingBottom=v+'px';"
         "console.log('\\u{1F4CF} Padding bottom d\\u00e9fini \\u00e0:',v,'px');})();";
}

std::string scroll_script(bool refocus) {
  // Scrolls so that the lower edge of the last message lies a third of the way down the container.
  // The rectangles are relative to the window, so the current scroll position is added to get a
  // place within the content. For a container 300 high and a last message ending at 560, the
  // target is 560 - 99 = 461; the padding allows up to about 560 + 210 - 300 = 470, so it can be
  // reached. A negative target, as with a single short message, becomes 0.
  std::string s =
      "(function(){var c=document.querySelector('.transcription-scroll-container');if(!c){return;}"
      "var items=c.querySelectorAll('.message-item');if(items.length===0){return;}"
      "var last=items[items.length-1];var cr=c.getBoundingClientRect();var er=last.getBoundingClientRect();"
      "var top=er.top-cr.top+c.scrollTop;var bottom=top+er.height;"
      "var target=bottom-0.33*c.clientHeight;var dest=Math.max(0,target);"
      "requestAnimationFrame(function(){c.scrollTo({top:dest,behavior:'smooth'});";
  // After an edit the text area that had the focus is gone. The main screen takes it back, because
  // the keyboard shortcuts are handled there.
  if (refocus) s += "var m=document.querySelector('.main-screen');if(m){m.focus();}";
  // The smooth scroll may be cut short or ignored. Once it has had time to run, a position more
  // than 5 pixels off the target is corrected by a direct jump.
  s += "setTimeout(function(){if(Math.abs(c.scrollTop-target)>5){c.scrollTop=dest;}},";
  s += refocus ? "350" : "300";
  s += ");});})();";
  return s;
}

std::string json_string_literal(std::string_view text) {
  // Text that is not valid UTF-8 gives an empty literal, so the script around it still parses.
  if (!pv::is_valid_utf8(text)) return "\"\"";
  std::string quoted;
  pv::json::append_string_literal(quoted, text);
  // A JSON string is not always a script literal: the two line separators
  // must be escaped inside a script.
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    // Both separators are three bytes long and differ only in the last one. Near the end of the
    // string the comparison sees fewer than three bytes and cannot match, so reading the third
    // byte is within bounds. The index skips two bytes here and the loop skips the third.
    if (quoted.compare(i, 3, "\xE2\x80\xA8") == 0 || quoted.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(quoted[i]);
    }
  }
  return out;
}

std::string fill_textarea_script(uint64_t id, const std::string& text) {
  // Doubled braces are literal braces for the formatter. The text is passed as an argument, so
  // braces typed by the user are not read as placeholders, and it arrives as a quoted literal, so
  // quotes and line breaks cannot end the statement. The caret is put at the start; if the editor
  // has been closed in the meantime, the script does nothing.
  return fmt::format(
      "(function(){{var t=document.getElementById('editing-textarea-{}');if(!t){{return;}}"
      "t.value={};t.focus();t.setSelectionRange(0,0);}})();",
      id, json_string_literal(text));
}

// ---------------------------------------------------------------- tasks

Task<void> focus_main_screen_task() {
  // The script looks its element up in the page and silently does nothing when it is absent, so
  // the pause gives the page time to show it. The other script tasks below wait for the same
  // reason.
  co_await sleep_for(100ms);
  pv::ui::eval(focus_script());
}

Task<void> pad_scroll_container_task() {
  co_await sleep_for(100ms);
  pv::ui::eval(padding_script());
}

Task<void> scroll_to_latest_task() {
  // The new row must be laid out before it is measured; run too early, the script would scroll to
  // the row that was last before it.
  co_await sleep_for(150ms);
  pv::ui::eval(scroll_script(false));
}

Task<void> scroll_after_edit_task() {
  // By now the editor should have been replaced by the plain row, whose height differs, so the
  // position is computed from the final layout.
  co_await sleep_for(200ms);
  pv::ui::eval(scroll_script(true));
}

Task<void> fill_edit_textarea_task(uint64_t id, std::string text) {
  // The id and text are held by the task itself, so it does not depend on the entry still being in
  // the state after the pause.
  co_await sleep_for(50ms);
  pv::ui::eval(fill_textarea_script(id, text));
}

Task<void> recording_timer_task(AppState st, Signal<double> elapsed, Signal<bool> blink) {
  // Runs through recordings and pauses alike. While nothing is recorded it looks about every 600
  // ms (100 + 500), so the display may start slightly late, but the value is always computed from
  // the stored start time and does not accumulate the error of the pauses. The state is peeked,
  // since a task does not render.
  for (;;) {
    co_await sleep_for(100ms);
    auto started = st.peek([](const core::CoreState& s) { return s.recording_started_at; });
    if (!started) {
      elapsed.set(0.0);
      co_await sleep_for(500ms);
      continue;
    }
    auto d = std::chrono::steady_clock::now() - *started;
    // Whole seconds and the remaining nanoseconds are converted separately and then added: 2 s and
    // 345,000,000 ns give 2.345.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    double value = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    elapsed.set(value);
    // The colour flips on ticks whose tenths are a multiple of five: 1.53 s gives 15 and flips,
    // 1.64 s gives 16 and does not. That makes a change roughly every half second while the label
    // advances at every tick.
    auto tenths = static_cast<uint64_t>(value * 10.0);
    if (tenths % 5 == 0) {
      bool b = *blink.peek();
      blink.set(!b);
    }
  }
}

// ---------------------------------------------------------------- helpers

bool is_editable(const core::Transcription& entry) { return !entry.file_name && !entry.is_error; }

// Decides both whether the send button is enabled and whether Ctrl+Enter sends, so the two cannot
// disagree. Sending needs at least one entry marked to be sent, no open editor and none of the
// three kinds of work in progress.
bool can_send(const core::CoreState& s) {
  if (s.fetching_urls || s.awaiting_retrieval || s.generating) return false;
  bool to_send = false;
  // The loop does not stop at the first entry to send, because an editor open further down still
  // forbids sending. An empty list gives false.
  for (const auto& e : s.transcriptions) {
    if (e.editing) return false;
    if (e.status == core::TranscriptionStatus::ToSend) to_send = true;
  }
  return to_send;
}

std::string recording_label(double elapsed_seconds) {
  return fmt::format("⏺ Enregistrement... {:.1f}s", elapsed_seconds);
}

// ---------------------------------------------------------------- main screen

Element MainScreen(Scope& cx) {
  AppState st = use_app_state(cx);
  // Lives in the root because two places need it: the editor in the transcription panel writes it,
  // and the Ctrl+Enter handler here stores it.
  Signal<std::string> editing_text = cx.use_signal(std::string());
  // The release of Space keeps its default unless a recording runs.
  bool recording = st.read([](const core::CoreState& s) { return s.recording_started_at.has_value(); });
  // The mount handler outlives this call, so it keeps a pointer to the component's scope, not to a
  // local, and starts its task there.
  Scope* scope = &cx;

  auto root = div()
                  .cls("main-screen")
                  .style("display: flex; flex-direction: column; width: 100%; height: 100%; outline: none;")
                  .attr("tabindex", "-1")
                  .on_mounted([scope](Event&) { scope->spawn(focus_main_screen_task()); })
                  .on_keydown([st, editing_text](Event& e) {
                    // Both values are peeked when the key goes down, not captured at render time,
                    // so the handler acts on the current state.
                    auto [rec, edit_index] = st.peek([](const core::CoreState& s) {
                      return std::pair(s.recording_started_at.has_value(), first_editing(s.transcriptions));
                    });
                    if (e.ctrl && e.key == " ") {
                      e.prevent_default();
                      // A held key repeats its keydown event; once the state shows a recording,
                      // the repeats no longer start one.
                      if (!rec) dispatch_action(st.handle, a::StartRecording{});
                      return;
                    }
                    if (e.ctrl && e.key == "Enter") {
                      e.prevent_default();
                      if (edit_index) {
                        // The typed text exists only in the signal until it is stored, so the
                        // update must come before the edit is finished, and the signal is emptied
                        // last. The update takes its own copy of the text.
                        std::string text = *editing_text.peek();
                        dispatch_action(st.handle, a::UpdateTranscriptionText{*edit_index, std::move(text)});
                        dispatch_action(st.handle, a::FinishTranscriptionEdit{*edit_index});
                        editing_text.set(std::string());
                        // Leaving here keeps one key press to one step. Otherwise the check below
                        // could find the entry just validated ready to send, and the same press
                        // would send it.
                        return;
                      }
                      bool send = st.peek([](const core::CoreState& s) { return can_send(s); });
                      if (send) dispatch_action(st.handle, a::SendToLlm{});
                    }
                  })
                  .on_keyup([st](Event& e) {
                    bool rec = st.peek([](const core::CoreState& s) { return s.recording_started_at.has_value(); });
                    // Ctrl is not checked, so releasing Space ends the recording even when Ctrl
                    // was let go first. Other uses of Space are untouched while nothing is
                    // recorded.
                    if (e.key == " " && rec) {
                      e.prevent_default();
                      dispatch_action(st.handle, a::StopRecording{});
                    }
                  })
                  .prevent_default("keydown", PreventRule{" ", true})
                  .prevent_default("keydown", PreventRule{"Enter", true});
  // This depends on the render, so `recording` is read with a subscription above: starting or
  // stopping a recording renders the root again and adds or drops the rule.
  if (recording) root.prevent_default("keyup", PreventRule{" ", std::nullopt});
  return std::move(root)
      .child(component(StatusBar))
      .child(component(ConversationView))
      .child(component(TranscriptionPanel, editing_text))
      .child(component(ActionButtons))
      .child(component(ResetConfirmationModal));
}

// ---------------------------------------------------------------- status bar

Element StatusBar(Scope& cx) {
  AppState st = use_app_state(cx);
  struct View {
    bool transcription_down, llm_down;
    std::string model, device, profile;
  };
  // Everything shown is copied out in one read, with a fallback text for each unset name, so the
  // drawing below holds no reference into the state.
  View v = st.read([](const core::CoreState& s) {
    return View{s.transcription_api_down, s.llm_api_down, s.selected_llm_model.value_or("Aucun"),
                s.selected_audio_device.value_or("Aucun"), s.profile_name.value_or("Aucun profil")};
  });
  // Red means the service is marked as down, green means it is not.
  auto indicator = [](bool down, const char* label) {
    return div()
        .style("display: flex; align-items: center; gap: 8px;")
        .child(span().style(fmt::format("color: {}; font-weight: bold;", down ? "#f44336" : "#4caf50")).text("●"))
        .child(span().text(label));
  };
  auto value = [](const char* label, std::string text) {
    return div().style("color: #90caf9;").child(span().text(label)).child(strong().text(std::move(text)));
  };
  return div()
      .cls("status-bar")
      .style(
          "display: flex; gap: 20px; padding: 10px 20px; background: #2d2d2d; border-bottom: 1px solid #3d3d3d; "
          "font-size: 14px; align-items: center;")
      .child(indicator(v.transcription_down, "API Transcription"))
      .child(indicator(v.llm_down, "API Albert"))
      .child(value("LLM : ", std::move(v.model)))
      .child(value("MIC : ", std::move(v.device)))
      .child(value("Profil : ", std::move(v.profile)));
}

// ---------------------------------------------------------------- conversation

std::string_view answer_stylesheet() {
  // Each rule starts with the answer's class, so the styles reach rendered answers and leave the
  // rest of the interface alone. The string is static because the function returns a view of it.
  static const std::string kSheet =
      ".llm-response-content { color: #e0e0e0; }\n"
      ".llm-response-content h1 { font-size: 1.8em; margin: 0.5em 0; color: #90caf9; border-bottom: 2px solid #555; "
      "padding-bottom: 0.3em; }\n"
      ".llm-response-content h2 { font-size: 1.5em; margin: 0.5em 0; color: #90caf9; border-bottom: 1px solid #444; "
      "padding-bottom: 0.3em; }\n"
      ".llm-response-content h3 { font-size: 1.3em; margin: 0.4em 0; color: #81c784; }\n"
      ".llm-response-content h4, .llm-response-content h5, .llm-response-content h6 { font-size: 1.1em; margin: "
      "0.3em 0; color: #aaa; }\n"
      ".llm-response-content p { margin: 0.8em 0; line-height: 1.6; }\n"
      ".llm-response-content code { background: #1a1a1a; padding: 2px 6px; border-radius: 3px; font-family: "
      "'Courier New', monospace; color: #f48fb1; font-size: 0.9em; }\n"
      ".llm-response-content pre { background: #1a1a1a; padding: 12px; border-radius: 6px; overflow-x: auto; margin: "
      "1em 0; border-left: 3px solid #2196f3; }\n"
      ".llm-response-content pre code { background: transparent; padding: 0; color: #e0e0e0; }\n"
      ".llm-response-content ul, .llm-response-content ol { margin: 0.8em 0; padding-left: 2em; }\n"
      ".llm-response-content li { margin: 0.3em 0; }\n"
      ".llm-response-content blockquote { border-left: 4px solid #666; padding-left: 1em; margin: 1em 0; color: "
      "#bbb; font-style: italic; }\n"
      ".llm-response-content table { border-collapse: collapse; width: 100%; margin: 1em 0; }\n"
      ".llm-response-content th, .llm-response-content td { border: 1px solid #444; padding: 8px 12px; text-align: "
      "left; }\n"
      ".llm-response-content th { background: #333; color: #90caf9; font-weight: bold; }\n"
      ".llm-response-content tr:nth-child(even) { background: #2a2a2a; }\n"
      ".llm-response-content a { color: #64b5f6; text-decoration: none; }\n"
      ".llm-response-content a:hover { text-decoration: underline; }\n"
      ".llm-response-content strong { color: #fff; font-weight: bold; }\n"
      ".llm-response-content em { color: #ddd; font-style: italic; }\n"
      ".llm-response-content hr { border: none; border-top: 1px solid #444; margin: 1.5em 0; }\n";
  return kSheet;
}

std::string conversation_entry_key(const core::ConversationTurn& turn, size_t position) {
  // A time identifies the turn wherever it stands; without one the position in the history has to
  // do. New turns are appended, so the positions of older ones hold. The letters keep the two
  // kinds apart: time 5 gives "t5" and position 5 gives "n5".
  if (turn.time) return fmt::format("t{}", turn.time->time_since_epoch().count());
  return fmt::format("n{}", position);
}

Element render_conversation_entry(const core::ConversationTurn& turn, size_t position, AnswerCache& cache) {
  // Answers are converted from Markdown once and looked up by their full text afterwards, because
  // this view is rendered again at every write of the state. Two turns with the same answer share
  // one entry. The user's text, in contrast, is shown as plain text with its line breaks kept.
  auto it = cache.find(turn.assistant_text);
  if (it == cache.end()) it = cache.emplace(turn.assistant_text, markdown::render_html(turn.assistant_text)).first;
  return div()
      .style("margin-bottom: 30px;")
      .key(conversation_entry_key(turn, position))
      .child(div()
                 .style("margin-bottom: 15px; padding: 15px; background: #2d2d2d; border-radius: 8px; border-left: 3px "
                        "solid #2196f3;")
                 .child(div().style("font-weight: bold; margin-bottom: 8px; color: #90caf9;").text("[Vous]"))
                 .child(div().style("white-space: pre-wrap; line-height: 1.6;").text(turn.user_text)))
      .child(div()
                 .cls("llm-response-container")
                 .style("padding: 15px; background: #2d2d2d; border-radius: 8px; border-left: 3px solid #4caf50;")
                 .child(div()
                            .style("font-weight: bold; margin-bottom: 8px; color: #81c784;")
                            .text("[" + turn.model.value_or("") + "]"))
                 .child(div().cls("llm-response-content").style("line-height: 1.6;").inner_html(it->second)));
}

Element ConversationView(Scope& cx) {
  AppState st = use_app_state(cx);
  // The hook keeps the cache from one render to the next; a local one would convert every answer
  // again each time.
  AnswerCache& cache = cx.use_hook([] { return AnswerCache{}; });
  struct View {
    std::vector<core::ConversationTurn> history;
    uint64_t words;
    bool generating;
  };
  View v = st.read([](const core::CoreState& s) {
    return View{s.conversation_history, s.history_word_count, s.generating};
  });
  // Compression is offered from 500 words on, so 499 leaves the button disabled, and never while
  // an answer is being generated.
  bool can_compress = v.words >= 500 && !v.generating;

  std::vector<Element> entries;
  // Goes from newest to oldest because the list is laid out with column-reverse: the first child
  // is drawn at the bottom, so the newest turn is lowest and the view starts out there. For three
  // turns the indexes are 2, 1, 0. The index is tested before it is decremented, so an empty
  // history ends the loop at once, without wrapping the unsigned value. The original index is
  // passed on, as the key depends on it.
  for (size_t i = v.history.size(); i-- > 0;) entries.push_back(render_conversation_entry(v.history[i], i, cache));
  // Forget the renderings of answers that left the conversation.
  std::unordered_set<std::string> live;
  // Collected from the copied history, so after a reset the set is empty and the whole cache goes.
  // Without this step the cache would keep every answer ever shown. erase returns the next
  // iterator, so the loop does not advance again after a removal.
  for (const auto& t : v.history) live.insert(t.assistant_text);
  for (auto it = cache.begin(); it != cache.end();) it = live.count(it->first) ? std::next(it) : cache.erase(it);

  auto list = div()
                  .style("flex: 1; overflow-y: auto; padding: 20px; display: flex; flex-direction: column-reverse;")
                  .children(std::move(entries));
  if (v.history.empty())
    list.child(div()
                   .style("text-align: center; color: #666; padding: 40px; font-style: italic;")
                   .text("Aucune conversation. Commencez par envoyer un message au LLM."));

  return div()
      .cls("conversation-view")
      .style(
          "flex: 1; display: flex; flex-direction: column; overflow: hidden; background: #252525; border-bottom: 1px "
          "solid #3d3d3d;")
      .child(el("style").text(std::string(answer_stylesheet())))
      .child(
          div()
              .style("display: flex; justify-content: space-between; align-items: center; padding: 10px 20px; "
                     "background: #2d2d2d; border-bottom: 1px solid #3d3d3d;")
              .child(
                  div().style("color: #b0b0b0; font-size: 14px;").text(fmt::format("Nb mots contexte : {}", v.words)))
              .child(
                  div()
                      .style("display: flex; gap: 10px;")
                      .child(button()
                                 .disabled(!can_compress)
                                 .style(fmt::format(
                                     "padding: 6px 16px; background: {}; color: {}; border: none; border-radius: "
                                     "4px; cursor: {}; font-weight: bold;",
                                     can_compress ? "#2196f3" : kDisabledBg, can_compress ? "white" : "#888",
                                     can_compress ? "pointer" : "not-allowed"))
                                 .on_click([st, can_compress](Event&) {
                                   // Checked in the handler as well as by the disabled attribute,
                                   // with the value of the render that drew the button.
                                   if (can_compress) dispatch_action(st.handle, a::StartCompression{});
                                 })
                                 .text("COMPRESSE"))
                      .child(button()
                                 .style("padding: 6px 16px; background: #f44336; color: white; border: none; "
                                        "border-radius: 4px; cursor: pointer; font-weight: bold;")
                                 .on_click([st](Event&) { dispatch_action(st.handle, a::RequestConversationReset{}); })
                                 .text("RESET"))))
      .child(std::move(list));
}

// ---------------------------------------------------------------- transcription panel

Element render_transcription_item(Scope& cx, const core::Transcription& entry, size_t index, const AppState& st,
                                  Signal<std::string> editing_text) {
  // Rows are keyed by their place in the list. An open editor is keyed by its
  // entry instead: when an answer removes the sent messages above it, the
  // editor moves up and keeps its text area, with what is being typed in it.
  // Keyed by place it would be built afresh there and refilled with the stored
  // text, and the typed text would be lost.
  std::string key = entry.editing ? fmt::format("edit-{}", entry.id) : std::to_string(index);
  if (entry.editing) {
    // Copied out because the handlers below run after `entry`, which belongs to the panel's copy
    // for this render, is gone. The index they capture is the place at this render; the panel
    // subscribes to the state, so a write that shifts entries draws the rows again with new
    // places.
    Scope* scope = &cx;
    uint64_t id = entry.id;
    std::string text = entry.text;
    // The editor's frame stops clicks from reaching the list. A click on either button may close
    // the edit, and the list's own handler could then find no open editor and add an empty
    // message.
    return div()
        .key(key)
        .id("editing-textarea-container")
        .style(
            "display: flex; flex-direction: column; gap: 10px; margin-bottom: 10px; padding: 10px; background: "
            "#2d2d2d; border: 2px solid #90caf9; border-radius: 4px;")
        .on_click([](Event& e) { e.stop_propagation(); })
        .child(textarea()
                   .id(fmt::format("editing-textarea-{}", id))
                   .attr("placeholder", "Tapez votre message...")
                   .attr("rows", "4")
                   .style("width: 100%; padding: 10px; font-size: 14px; font-family: inherit; background: #1e1e1e; "
                          "color: #e0e0e0; border: 1px solid #555; border-radius: 4px; resize: vertical;")
                   .on_mounted([scope, editing_text, id, text](Event&) {
                     // Runs when the text area is mounted, not at each render, so typing is not
                     // overwritten. The signal is seeded at once, so validating without typing
                     // stores the text unchanged rather than whatever the signal held; the visible
                     // field is filled a moment later by the script.
                     editing_text.set(text);
                     scope->spawn(fill_edit_textarea_task(id, text));
                   })
                   .on_input([editing_text](Event& e) { editing_text.set(e.value); }))
        .child(div()
                   .style("display: flex; gap: 10px; justify-content: flex-end;")
                   .child(button()
                              .style("padding: 8px 16px; background: #616161; color: white; border: none; "
                                     "border-radius: 4px; cursor: pointer; font-weight: bold;")
                              .on_click([st, editing_text, index](Event&) {
                                // Nothing typed is stored here. Emptying the signal keeps the
                                // discarded text from being carried into the next edit.
                                editing_text.set(std::string());
                                dispatch_action(st.handle, a::CancelTranscriptionEdit{index});
                              })
                              .text("✕ Annuler"))
                   .child(button()
                              .style("padding: 8px 16px; background: #4caf50; color: white; border: none; "
                                     "border-radius: 4px; cursor: pointer; font-weight: bold;")
                              .on_click([st, editing_text, index](Event&) {
                                // Same order as for Ctrl+Enter: take the typed text, store it,
                                // close the edit, then empty the signal.
                                std::string text = *editing_text.peek();
                                dispatch_action(st.handle, a::UpdateTranscriptionText{index, std::move(text)});
                                dispatch_action(st.handle, a::FinishTranscriptionEdit{index});
                                editing_text.set(std::string());
                              })
                              .text("✓ Valider")));
  }

  // Entries that come from a file and error entries cannot be edited, and the background and
  // cursor chosen below show it.
  bool editable = is_editable(entry);
  // The order of the checks matters: an error is shown as an error even if its text is empty, and
  // only then does an empty text mean that the result is still awaited. The number shown is the
  // entry's id, not its place in the list.
  Element content = [&] {
    if (entry.is_error) return div().style("color: #f44336; font-style: italic;").text("Erreur : " + entry.text);
    if (entry.text.empty()) return div().style("color: #666; font-style: italic;").text("En cours de traitement...");
    return div()
        .child(span().style("font-weight: bold; color: #90caf9; margin-right: 8px;").text(fmt::format("{}.", entry.id)))
        .text(entry.text);
  }();
  return div()
      .key(key)
      .cls("message-item")
      .style(fmt::format(
          "display: flex; align-items: start; gap: 10px; margin-bottom: 10px; padding: 10px; background: {}; "
          "border-radius: 4px; cursor: {};",
          editable ? "#2d2d2d" : "#1e1e1e", editable ? "pointer" : "default"))
      .on_click([st, editable, index](Event&) {
        // One editor at a time: a second one would share the editor's single
        // text, and validating the first would store the other message's text
        // in place of what was typed. While an edit is open the click only
        // goes on to the list (which creates nothing either).
        bool editing = st.peek([](const core::CoreState& s) { return any_editing(s.transcriptions); });
        if (editable && !editing) dispatch_action(st.handle, a::EditTranscription{index});
      })
      .child(button()
                 .style("background: none; border: none; cursor: pointer; font-size: 18px;")
                 .on_click([st, index](Event& e) {
                   // The button sits inside the row, so without this the same click would also
                   // open the editor.
                   e.stop_propagation();
                   dispatch_action(st.handle, a::ToggleTranscriptionSendStatus{index});
                 })
                 .text(entry.status == core::TranscriptionStatus::ToSend ? "✅" : "❌"))
      .child(div().style("flex: 1; color: #e0e0e0; line-height: 1.4;").child(std::move(content)));
}

Element TranscriptionPanel(Scope& cx, const Signal<std::string>& editing_text) {
  AppState st = use_app_state(cx);
  // Both hooks are held by reference, so assigning to them below remembers the value for the next
  // render.
  uint64_t& highest = cx.use_hook([] { return uint64_t{0}; });
  bool& editing_seen = cx.use_hook([] { return false; });
  struct View {
    std::vector<core::Transcription> entries;
    bool downloading;
  };
  View v = st.read([](const core::CoreState& s) { return View{s.transcriptions, s.fetching_urls}; });

  // Scrolls only when the list grows beyond the greatest length seen so far. Renders caused by
  // other writes, such as a status change, leave the user's scroll position alone. The mark is
  // raised at once, so the next render at this length starts no second scroll.
  if (v.entries.size() > highest) {
    cx.spawn(scroll_to_latest_task());
    highest = v.entries.size();
  }
  bool editing_now = any_editing(v.entries);
  // Reacts to the moment an editor closes: one was open at the previous render and none is now. It
  // covers validating and cancelling, by button or key, in one place. With an empty list there is
  // no message to scroll to.
  if (editing_seen && !editing_now && !v.entries.empty()) cx.spawn(scroll_after_edit_task());
  editing_seen = editing_now;

  Scope* scope = &cx;
  auto list = div()
                  .cls("transcription-scroll-container")
                  .style(
                      "flex: 1; overflow-y: scroll; background: #252525; border: 1px solid #3d3d3d; border-radius: "
                      "4px; padding: 10px; cursor: text;")
                  .on_mounted([scope](Event&) { scope->spawn(pad_scroll_container_task()); })
                  .on_click([st](Event&) {
                    // Clicking the free area creates a message, but not while an editor is open,
                    // as the new one would compete for the single editing text.
                    bool editing = st.peek([](const core::CoreState& s) { return any_editing(s.transcriptions); });
                    if (!editing) dispatch_action(st.handle, a::AddEmptyTranscription{});
                  });
  if (v.entries.empty())
    list.child(div()
                   .style("text-align: center; color: #666; padding: 20px; font-style: italic; pointer-events: none;")
                   .text("Cliquez ici pour créer un message ou utilisez le bouton Enregistrer."));
  // Entries are passed by reference into this render's copy, which lives until the rows are built;
  // the index is the place that the row's actions will name.
  for (size_t i = 0; i < v.entries.size(); ++i)
    list.child(render_transcription_item(cx, v.entries[i], i, st, editing_text));

  // A browser accepts a drop only where the default of dragover is prevented, hence the rule and
  // the handler with an empty body. Each dropped file then becomes an action of its own, in the
  // order given by the event, so several files can be dropped together.
  auto panel =
      div()
          .cls("transcription-panel")
          .style(
              "height: 300px; display: flex; flex-direction: column; background: #1e1e1e; border-bottom: "
              "1px solid #3d3d3d; padding: 10px 20px;")
          .prevent_default("dragover")
          .on_dragover([](Event&) {})
          .on_drop([st](Event& e) {
            core::console::err(fmt::format("📂 {} fichier(s) déposé(s)", e.files.size()));
            for (const auto& path : e.files) {
              core::console::err("  - " + path);
              dispatch_action(st.handle, a::FileDropped{std::filesystem::path(path)});
            }
          })
          .child(
              div().style("font-weight: bold; margin-bottom: 10px; color: #90caf9;").text("Transcriptions et Contenus"))
          .child(std::move(list));
  // Appended after the list, so it shows below the messages and only while linked pages are being
  // fetched.
  if (v.downloading)
    panel.child(div()
                    .style("margin-top: 10px; padding: 8px; background: #ff9800; color: black; border-radius: 4px; "
                           "font-size: 13px; text-align: center;")
                    .text("⏳ Téléchargement d'URLs en cours..."));
  return panel;
}

// ---------------------------------------------------------------- action buttons

Element ActionButtons(Scope& cx) {
  AppState st = use_app_state(cx);
  Signal<double> elapsed = cx.use_signal(0.0);
  Signal<bool> blink = cx.use_signal(false);
  // The task takes the state handle and both signals as parameters by value, so it does not depend
  // on the locals of this render while it goes on running.
  cx.use_task([&] { return recording_timer_task(st, elapsed, blink); });
  struct View {
    bool recording, has_history, sendable;
  };
  View v = st.read([](const core::CoreState& s) {
    // Whether sending is possible is worked out inside the same read as the other flags, so the
    // buttons of one render agree with each other.
    return View{s.recording_started_at.has_value(), !s.conversation_history.empty(), can_send(s)};
  });
  // These reads subscribe this component to the timer. The signals are created here, not in the
  // root, so a tick every tenth of a second redraws the button row and not the conversation.
  double secs = *elapsed.read();
  bool blink_on = *blink.read();

  const char* neutral =
      "padding: 10px 20px; background: #616161; color: white; border: none; border-radius: 4px; cursor: pointer;";
  bool has_history = v.has_history;
  bool recording = v.recording;
  std::string record_text = recording ? recording_label(secs) : "🎤 Enregistrer [CTRL+SPACE]";
  // Idle, the button always has the first colour, whatever value the last recording left in the
  // blink signal. During a recording it alternates between the two.
  const char* record_bg = !recording || blink_on ? "#ff5722" : "#ff9800";
  // Used both for releasing the mouse button and for leaving the record button. The release goes
  // unnoticed if the pointer has moved away first, so leaving has to end the recording too. The
  // flag makes merely passing over the button harmless.
  auto stop = [st, recording](Event&) {
    if (recording) dispatch_action(st.handle, a::StopRecording{});
  };

  return div()
      .cls("action-buttons")
      .style(
          "display: flex; justify-content: space-between; align-items: center; padding: 15px 20px; background: "
          "#2d2d2d; border-top: 1px solid #3d3d3d;")
      .child(div()
                 .style("display: flex; gap: 10px;")
                 .child(button()
                            .style("padding: 10px 20px; background: #616161; color: white; border: none; "
                                   "border-radius: 4px; cursor: pointer; font-weight: bold;")
                            .on_click([st](Event&) { dispatch_action(st.handle, a::OpenSettings{}); })
                            .text("⚙ Paramètres"))
                 .child(button()
                            .style(neutral)
                            .on_click([st](Event&) { dispatch_action(st.handle, a::ImportSessionClicked{}); })
                            .text("Import session"))
                 .child(button()
                            .disabled(!has_history)
                            .style(has_history ? neutral
                                               : "padding: 10px 20px; background: #424242; color: #888; border: "
                                                 "none; border-radius: 4px; cursor: not-allowed;")
                            .on_click([st, has_history](Event&) {
                              // The flag comes from the render that drew the button, and the
                              // export needs at least one turn in the history.
                              if (has_history) dispatch_action(st.handle, a::ExportSessionClicked{});
                            })
                            .text("Export session")))
      .child(div()
                 .style("display: flex; gap: 10px;")
                 .child(button()
                            .style("padding: 10px 20px; background: #2196f3; color: white; border: none; "
                                   "border-radius: 4px; cursor: pointer; font-weight: bold;")
                            .on_click([st](Event&) { dispatch_action(st.handle, a::OpenFilePicker{}); })
                            .text("+ Fichiers"))
                 .child(button()
                            .style(fmt::format(
                                "padding: 10px 20px; background: {}; color: white; border: none; border-radius: "
                                "4px; cursor: pointer; font-weight: bold; user-select: none;",
                                record_bg))
                            .on_mousedown([st, recording](Event&) {
                              // Recording lasts as long as the button is held: pressing starts it
                              // and the two handlers below stop it. A press while one is already
                              // running, for instance one started from the keyboard, does not
                              // start another.
                              if (!recording) dispatch_action(st.handle, a::StartRecording{});
                            })
                            .on_mouseup(stop)
                            .on_mouseleave(stop)
                            .text(record_text))
                 .child(button()
                            .disabled(!v.sendable)
                            .style(fmt::format(
                                "padding: 10px 20px; background: {}; color: white; border: none; border-radius: "
                                "4px; cursor: {}; font-weight: bold;",
                                v.sendable ? "#4caf50" : kDisabledBg, v.sendable ? "pointer" : "not-allowed"))
                            .on_click([st](Event&) { dispatch_action(st.handle, a::SendToLlm{}); })
                            .text("Envoyer [CTRL+ENTER]")));
}

// ---------------------------------------------------------------- reset dialog

Element ResetConfirmationModal(Scope& cx) {
  AppState st = use_app_state(cx);
  bool shown = st.read([](const core::CoreState& s) { return s.reset_confirm_shown; });
  // Hidden, the dialog is an empty element without a style or handler, so it neither covers the
  // page nor takes clicks.
  if (!shown) return div();
  // Shared by the dark backdrop and the cancel button, so clicking beside the dialog also means
  // no.
  auto hide = [st](Event&) { dispatch_action(st.handle, a::CancelConversationReset{}); };
  // The backdrop fills the window and closes the dialog when clicked. The box inside stops its
  // clicks from going further: without that, confirming would be followed by the backdrop's cancel
  // action, and a click on the text would close the dialog.
  return div()
      .style(
          "position: fixed; top: 0; left: 0; right: 0; bottom: 0; background: rgba(0, 0, 0, 0.7); display: flex; "
          "align-items: center; justify-content: center; z-index: 1000;")
      .on_click(hide)
      .child(div()
                 .style("background: #2d2d2d; padding: 30px; border-radius: 8px; box-shadow: 0 4px 20px rgba(0, 0, 0, "
                        "0.5); max-width: 500px; width: 90%;")
                 .on_click([](Event& e) { e.stop_propagation(); })
                 .child(div()
                            .style("font-size: 20px; font-weight: bold; color: #f44336; margin-bottom: 20px;")
                            .text("⚠️ Confirmation de reset"))
                 .child(div()
                            .style("color: #e0e0e0; margin-bottom: 30px; line-height: 1.6;")
                            .text("Êtes-vous sûr de vouloir effacer tout l'historique de conversation ?")
                            .child(br())
                            .child(br())
                            .text("Cette action est irréversible. Le compteur de messages reprendra à 1.")
                            .child(br())
                            .child(br())
                            .child(span()
                                       .style("color: #90caf9;")
                                       .text("Note : Les autres réglages (profil, RAG, LLM, micro) ne seront pas "
                                             "modifiés.")))
                 .child(div()
                            .style("display: flex; gap: 15px; justify-content: flex-end;")
                            .child(button()
                                       .style("padding: 10px 25px; background: #616161; color: white; border: none; "
                                              "border-radius: 4px; cursor: pointer; font-weight: bold;")
                                       .on_click(hide)
                                       .text("Annuler"))
                            .child(button()
                                       .style("padding: 10px 25px; background: #f44336; color: white; border: none; "
                                              "border-radius: 4px; cursor: pointer; font-weight: bold;")
                                       .on_click(
                                           [st](Event&) { dispatch_action(st.handle, a::ConfirmConversationReset{}); })
                                       .text("Confirmer le reset"))));
}

}  // namespace parlevox::components::main_screen
