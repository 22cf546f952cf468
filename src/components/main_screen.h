// The main screen: status bar, conversation, transcription panel, action
// buttons and the conversation reset dialog, with the keyboard shortcuts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "components/app_state.h"
#include "core/state.h"
#include "pv/ui/runtime.h"

namespace parlevox::components::main_screen {

using pv::ui::Element;
using pv::ui::Scope;
using pv::ui::Signal;
using pv::ui::Task;

Element MainScreen(Scope& cx);
Element StatusBar(Scope& cx);
Element ConversationView(Scope& cx);
Element TranscriptionPanel(Scope& cx, const Signal<std::string>& editing_text);
Element ActionButtons(Scope& cx);
Element ResetConfirmationModal(Scope& cx);

// The style sheet of rendered answers.
std::string_view answer_stylesheet();

// Rendered answers by source text, kept across renders of the view.
using AnswerCache = std::unordered_map<std::string, std::string>;

// One exchange of the conversation; `position` is its place in the history.
Element render_conversation_entry(const core::ConversationTurn& turn, size_t position, AnswerCache& cache);
// The element key of an exchange: its time when it has one, else its place.
std::string conversation_entry_key(const core::ConversationTurn& turn, size_t position);

// One entry of the transcription panel, as a row or as the open editor.
Element render_transcription_item(Scope& cx, const core::Transcription& entry, size_t index, const AppState& st,
                                  Signal<std::string> editing_text);
// Entries that the user may open in the editor: typed or dictated text.
bool is_editable(const core::Transcription& entry);

// Whether "Envoyer" (and Control+Enter) can send now.
bool can_send(const core::CoreState& s);

// The label of the record button while a recording runs.
std::string recording_label(double elapsed_seconds);

// The page scripts, each evaluated once by its task after its delay.
std::string focus_script();
std::string padding_script();
std::string scroll_script(bool refocus);
std::string fill_textarea_script(uint64_t id, const std::string& text);
// A text as a JSON string literal; "\"\"" when it is not valid UTF-8.
std::string json_string_literal(std::string_view text);

Task<void> focus_main_screen_task();
Task<void> pad_scroll_container_task();
Task<void> scroll_to_latest_task();
Task<void> scroll_after_edit_task();
Task<void> fill_edit_textarea_task(uint64_t id, std::string text);
Task<void> recording_timer_task(AppState st, Signal<double> elapsed, Signal<bool> blink);

}  // namespace parlevox::components::main_screen
