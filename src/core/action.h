// Everything the interface, the start-up task and finished work can ask of
// the reducer. The position of a kind in `Action` is its number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/state.h"
#include "pv/base/result.h"
#include "rag/chunking.h"

namespace parlevox::core {

// A success text or an error text.
using TextResult = pv::Result<std::string, std::string>;
// A healthy flag or an error text.
using HealthResult = pv::Result<bool, std::string>;

namespace action {
struct RefreshAudioDevices {};
// The default may be unset or missing from the list. The reducer then selects the first device
// listed, or none when the list is empty.
struct AudioDevicesListed {
  std::vector<std::string> devices;
  std::optional<std::string> default_device;
};
struct SelectAudioDevice {
  std::string name;
};
struct StartRecording {};
struct StopRecording {};
// The reducer queues the sound under its id and starts it only when no other transcription runs,
// so several captures can wait in order.
struct RecordingCaptured {
  std::vector<uint8_t> wav;
  uint64_t id = 0;
};
// Ends one transcription. An error text also becomes an entry in the message list, marked as an
// error and excluded from sending.
struct TranscriptionReceived {
  TextResult result;
  uint64_t id = 0;
};
// Creates the entry of a long audio file. The two kinds below find that entry by this id, and only
// while it is still being filled.
struct AudioFileTranscriptionStarted {
  std::string file_name;
  uint64_t id = 0;
  uint64_t total_chunks = 0;
};
struct AudioChunkTranscribed {
  uint64_t id = 0;
  // Counts from zero, so chunk_index 2 of total_chunks 5 is shown as 3 / 5.
  uint64_t chunk_index = 0;
  uint64_t total_chunks = 0;
};
// Replaces the progress text with the transcript and makes the entry ready to send.
struct AudioFileTranscribed {
  std::string text;
  uint64_t id = 0;
};
struct AddEmptyTranscription {};
// Takes effect only while the entry at this index is open for editing; an index past the end is
// ignored.
struct UpdateTranscriptionText {
  uint64_t index = 0;
  std::string text;
};
// Closes the editor and compares the addresses in the text with the pages the entry holds, which
// can start or drop downloads.
struct FinishTranscriptionEdit {
  uint64_t index = 0;
};
// Removes the entry when it has neither content nor a file name; otherwise the entry stays and
// only its editor closes.
struct CancelTranscriptionEdit {
  uint64_t index = 0;
};
struct EditTranscription {
  uint64_t index = 0;
};
struct OpenFilePicker {};
struct FilesPicked {
  std::vector<std::filesystem::path> paths;
};
struct FileDropped {
  std::filesystem::path path;
};
struct FilesImported {
  std::vector<Transcription> entries;
};
// Switches an entry between to send and excluded, and is refused while the entry's transcription
// is running.
struct ToggleTranscriptionSendStatus {
  uint64_t index = 0;
};
struct WebContentFetched {
  TextResult result;
  std::string url;
  // Where the entry stood when the download was asked for. It is only a first guess, since entries
  // can move before the page arrives.
  uint64_t transcription_index = 0;
};
struct SendToLlm {};
// Ends a request to the model, whether it holds an answer or an error text.
struct LlmGenerationCompleted {
  TextResult result;
  // The short form of the question, with file names in place of file contents, which is what the
  // history keeps.
  std::string user_text_display;
};
struct StartCompression {};
struct HistoryCompressed {
  TextResult result;
};
struct LocalRagResults {
  std::vector<rag::DocumentChunk> results;
};
// Counts as a finished local search: the waiting send goes on without local passages.
struct LocalRagFailed {
  std::string message;
};
struct EtalabSearchCompleted {
  TextResult result;
};
struct LoadProfile {};
struct ChooseProfileFolder {};
struct ChooseProfileFolderClicked {};
struct ProfileFolderChosen {
  std::filesystem::path folder;
};
// An empty text means the folder gave no profile, and the reducer then clears the current one.
struct ProfileLoaded {
  std::string name;
  std::string folder;
  std::string text;
};
struct DeleteProfile {};
struct ExportSession {};
struct ExportSessionClicked {};
struct ExportPathChosen {
  std::filesystem::path path;
};
struct ExportFinished {
  std::filesystem::path path;
};
struct ImportSession {};
struct ImportSessionClicked {};
struct SessionFileChosen {
  std::filesystem::path path;
};
struct SessionFileRead {
  TextResult result;
};
struct RequestConversationReset {};
struct ConfirmConversationReset {};
struct CancelConversationReset {};
struct OpenSettings {};
struct CloseSettings {};
struct RefreshLlmModels {};
struct LlmModelsListed {
  std::vector<std::string> models;
  std::optional<std::string> default_model;
};
struct SelectLlmModel {
  std::string model;
};
struct SelectLlmModelClicked {
  std::string model;
};
struct SetTimestampEnabled {
  bool enabled = false;
};
struct SetTransmitLocation {
  bool enabled = false;
};
struct SetLocationField {
  // 1 is the establishment, 2 the city, 3 the department, 4 the region and 5 the country; any
  // other value sets the service.
  uint8_t field = 0;
  std::string text;
};
struct SetRagEnabled {
  bool enabled = false;
};
struct ChooseRagFolder {};
struct ChooseRagFolderClicked {};
struct RagFolderChosen {
  std::filesystem::path folder;
};
struct RagFolderChecked {
  std::string name;
  std::string path;
  // Zero cancels the choice, and the folder selected before stays in place.
  uint64_t supported_files = 0;
};
struct StartRagIndexing {};
struct StartRagIndexingClicked {};
struct RagIndexingProgress {
  // A share of one: 0.5 is logged as 50%.
  float fraction = 0.0f;
};
struct RagIndexingFinished {
  TextResult result;
};
struct RequestRagReset {};
struct ConfirmRagReset {};
struct CancelRagReset {};
struct RagResetFinished {
  // Unset when the reset succeeded.
  std::optional<std::string> error;
};
struct SetEtalabEnabled {
  bool enabled = false;
};
// Adds the collection when it is not selected and removes it when it is.
struct ToggleEtalabCollection {
  uint32_t id = 0;
};
struct CheckTranscriptionApi {};
struct TranscriptionApiChecked {
  // Both an error text and a false flag mark the service as down.
  HealthResult result;
};
struct CheckLlmApi {};
struct LlmApiChecked {
  HealthResult result;
};
struct EffectsIdle {};
// Clears the recording start time, as a finished capture does, so the state no longer counts as
// recording.
struct AudioCaptureFailed {
  std::string message;
};
}  // namespace action

using Action = std::variant<
    action::RefreshAudioDevices, action::AudioDevicesListed, action::SelectAudioDevice, action::StartRecording,
    action::StopRecording, action::RecordingCaptured, action::TranscriptionReceived,
    action::AudioFileTranscriptionStarted, action::AudioChunkTranscribed, action::AudioFileTranscribed,
    action::AddEmptyTranscription, action::UpdateTranscriptionText, action::FinishTranscriptionEdit,
    action::CancelTranscriptionEdit, action::EditTranscription, action::OpenFilePicker, action::FilesPicked,
    action::FileDropped, action::FilesImported, action::ToggleTranscriptionSendStatus, action::WebContentFetched,
    action::SendToLlm, action::LlmGenerationCompleted, action::StartCompression, action::HistoryCompressed,
    action::LocalRagResults, action::LocalRagFailed, action::EtalabSearchCompleted, action::LoadProfile,
    action::ChooseProfileFolder, action::ChooseProfileFolderClicked, action::ProfileFolderChosen, action::ProfileLoaded,
    action::DeleteProfile, action::ExportSession, action::ExportSessionClicked, action::ExportPathChosen,
    action::ExportFinished, action::ImportSession, action::ImportSessionClicked, action::SessionFileChosen,
    action::SessionFileRead, action::RequestConversationReset, action::ConfirmConversationReset,
    action::CancelConversationReset, action::OpenSettings, action::CloseSettings, action::RefreshLlmModels,
    action::LlmModelsListed, action::SelectLlmModel, action::SelectLlmModelClicked, action::SetTimestampEnabled,
    action::SetTransmitLocation, action::SetLocationField, action::SetRagEnabled, action::ChooseRagFolder,
    action::ChooseRagFolderClicked, action::RagFolderChosen, action::RagFolderChecked, action::StartRagIndexing,
    action::StartRagIndexingClicked, action::RagIndexingProgress, action::RagIndexingFinished, action::RequestRagReset,
    action::ConfirmRagReset, action::CancelRagReset, action::RagResetFinished, action::SetEtalabEnabled,
    action::ToggleEtalabCollection, action::CheckTranscriptionApi, action::TranscriptionApiChecked, action::CheckLlmApi,
    action::LlmApiChecked, action::EffectsIdle, action::AudioCaptureFailed>;

// Adding or removing a kind stops the build here until the count is updated. A kind inserted in
// the middle also renumbers those after it, so new kinds belong at the end when numbers must hold.
static_assert(std::variant_size_v<Action> == 75);

// The name of an action kind, as the console shows it.
const char* action_name(const Action& a);

}  // namespace parlevox::core
