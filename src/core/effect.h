// The work the reducer asks for. The position of a kind in `Effect` is its
// number; bridge/effects.h runs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/state.h"

namespace parlevox::core {

// An image sent with a turn: media type and standard base64 with padding.
struct ImageAttachment {
  std::string mime_type;
  std::string data;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

namespace effect {
// Stands for no work. The reducer's handlers return a list holding this instead of an empty list.
struct Noop {
  friend bool operator==(const Noop&, const Noop&) = default;
};
struct ListAudioDevices {
  std::optional<std::string> default_device;
  friend bool operator==(const ListAudioDevices&, const ListAudioDevices&) = default;
};
struct StartAudioCapture {
  friend bool operator==(const StartAudioCapture&, const StartAudioCapture&) = default;
};
struct StopAudioCapture {
  friend bool operator==(const StopAudioCapture&, const StopAudioCapture&) = default;
};
// Takes the recording out of the state's queue by move, so the effect then holds the only copy of
// the sound.
struct TranscribeAudio {
  PendingRecording recording;
  friend bool operator==(const TranscribeAudio&, const TranscribeAudio&) = default;
};
struct ListLlmModels {
  friend bool operator==(const ListLlmModels&, const ListLlmModels&) = default;
};
// Asked for when the last page awaited by a message to send has arrived and the busy flag has gone
// down.
struct NotifyEffectsIdle {
  friend bool operator==(const NotifyEffectsIdle&, const NotifyEffectsIdle&) = default;
};
struct CompressHistory {
  // The conversation as text, with the turns under user and assistant headings, built before the
  // placeholder turn is added.
  std::string history_text;
  // The body of the profile without its marker lines; unset when no profile is loaded.
  std::optional<std::string> profile_text;
  std::string model;
  // Already held between the configured minimum and maximum, with the minimum winning if the two
  // conflict.
  uint32_t target_words = 0;
  friend bool operator==(const CompressHistory&, const CompressHistory&) = default;
};
struct RequestLlmCompletion {
  // The full text for the model: retrieved passages first, then the messages with file contents,
  // then fetched pages.
  std::string user_text;
  // The short text for the history, which comes back in LlmGenerationCompleted.
  std::string user_text_display;
  // Pairs of user text and assistant text, oldest first. A loaded profile comes before them as a
  // pair whose assistant text is empty.
  std::vector<std::pair<std::string, std::string>> history;
  // The technical name found in the configuration, or the selected name itself when no preset
  // matches.
  std::string model;
  std::vector<ImageAttachment> local_images;
  // Images fetched from addresses named in the messages, kept apart from those attached as files.
  std::vector<ImageAttachment> web_images;
  friend bool operator==(const RequestLlmCompletion&, const RequestLlmCompletion&) = default;
};
struct PickFiles {
  friend bool operator==(const PickFiles&, const PickFiles&) = default;
};
struct ProcessFiles {
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const ProcessFiles&, const ProcessFiles&) = default;
};
struct PickProfileFolder {
  friend bool operator==(const PickProfileFolder&, const PickProfileFolder&) = default;
};
struct LoadProfileFolder {
  friend bool operator==(const LoadProfileFolder&, const LoadProfileFolder&) = default;
};
struct LoadProfileFromFolder {
  std::filesystem::path folder;
  friend bool operator==(const LoadProfileFromFolder&, const LoadProfileFromFolder&) = default;
};
// Carries no position, unlike FetchUrl, because a profile page belongs to the one loaded profile
// and not to a message.
struct FetchProfileUrl {
  std::string url;
  friend bool operator==(const FetchProfileUrl&, const FetchProfileUrl&) = default;
};
// An empty path records that no profile is selected.
struct SaveProfilePath {
  std::string path;
  friend bool operator==(const SaveProfilePath&, const SaveProfilePath&) = default;
};
struct FetchUrl {
  std::string url;
  // The entry's position when the effect was made. For imported files it is worked out before they
  // join the list.
  uint64_t transcription_index = 0;
  friend bool operator==(const FetchUrl&, const FetchUrl&) = default;
};
struct PickRagFolder {
  friend bool operator==(const PickRagFolder&, const PickRagFolder&) = default;
};
struct CheckRagFolder {
  std::filesystem::path folder;
  friend bool operator==(const CheckRagFolder&, const CheckRagFolder&) = default;
};
struct ExportConversation {
  friend bool operator==(const ExportConversation&, const ExportConversation&) = default;
};
struct WriteExport {
  std::filesystem::path path;
  // The conversation text as it stood when the path was chosen, so later turns are not in the
  // file.
  std::string text;
  friend bool operator==(const WriteExport&, const WriteExport&) = default;
};
struct PickSessionFile {
  friend bool operator==(const PickSessionFile&, const PickSessionFile&) = default;
};
struct ReadSessionFile {
  std::filesystem::path path;
  friend bool operator==(const ReadSessionFile&, const ReadSessionFile&) = default;
};
struct IndexRagFolder {
  std::string folder;
  friend bool operator==(const IndexRagFolder&, const IndexRagFolder&) = default;
};
struct SearchLocalRag {
  std::string query;
  // Includes the database file name, added by the reducer when the stored folder path does not
  // already end with it.
  std::string database_path;
  uint64_t top_k = 0;
  friend bool operator==(const SearchLocalRag&, const SearchLocalRag&) = default;
};
struct ResetRagIndex {
  std::string directory;
  friend bool operator==(const ResetRagIndex&, const ResetRagIndex&) = default;
};
// Launched only with at least one collection selected; the reducer skips this search when the list
// is empty.
struct SearchEtalab {
  std::string prompt;
  std::vector<uint32_t> collection_ids;
  uint64_t limit = 0;
  friend bool operator==(const SearchEtalab&, const SearchEtalab&) = default;
};
// Carries no values: the reducer writes the changed setting into the state before it returns this
// effect.
struct SaveSettings {
  friend bool operator==(const SaveSettings&, const SaveSettings&) = default;
};
// Like SaveSettings, it follows a change already made in the state, here the collection switch or
// the selected collections.
struct SaveEtalabPreferences {
  friend bool operator==(const SaveEtalabPreferences&, const SaveEtalabPreferences&) = default;
};
struct CheckTranscriptionHealth {
  friend bool operator==(const CheckTranscriptionHealth&, const CheckTranscriptionHealth&) = default;
};
struct CheckLlmHealth {
  friend bool operator==(const CheckLlmHealth&, const CheckLlmHealth&) = default;
};
// Returned after an audio file's entry is created or completed and after a session import, to tell
// these changes apart from a plain Noop.
struct NoopAfterEntryUpdate {
  friend bool operator==(const NoopAfterEntryUpdate&, const NoopAfterEntryUpdate&) = default;
};
}  // namespace effect

using Effect =
    std::variant<effect::Noop, effect::ListAudioDevices, effect::StartAudioCapture, effect::StopAudioCapture,
                 effect::TranscribeAudio, effect::ListLlmModels, effect::NotifyEffectsIdle, effect::CompressHistory,
                 effect::RequestLlmCompletion, effect::PickFiles, effect::ProcessFiles, effect::PickProfileFolder,
                 effect::LoadProfileFolder, effect::LoadProfileFromFolder, effect::FetchProfileUrl,
                 effect::SaveProfilePath, effect::FetchUrl, effect::PickRagFolder, effect::CheckRagFolder,
                 effect::ExportConversation, effect::WriteExport, effect::PickSessionFile, effect::ReadSessionFile,
                 effect::IndexRagFolder, effect::SearchLocalRag, effect::ResetRagIndex, effect::SearchEtalab,
                 effect::SaveSettings, effect::SaveEtalabPreferences, effect::CheckTranscriptionHealth,
                 effect::CheckLlmHealth, effect::NoopAfterEntryUpdate>;

// A new kind must be added to the variant and counted here. One placed before the end shifts the
// number of those after it.
static_assert(std::variant_size_v<Effect> == 32);

using EffectList = std::vector<Effect>;

// The name of an effect kind.
const char* effect_name(const Effect& e);

}  // namespace parlevox::core
