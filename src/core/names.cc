/*
 * Gives Action and Effect values a fixed text name. Both lookups use the variant's index as a
 * position in a table of string literals, so a table must list its names in the order in which the
 * variant declares its alternatives. The compile-time checks compare lengths only; the order is
 * kept by hand.
 */
#include "core/action.h"
#include "core/effect.h"

namespace parlevox::core {
namespace {
// The position is the key: index 0 yields "RefreshAudioDevices" and index 3 "StartRecording". An
// alternative inserted in the middle of Action needs its name at the same place here, or the names
// after it shift by one.
constexpr const char* kActionNames[] = {
    "RefreshAudioDevices", "AudioDevicesListed", "SelectAudioDevice", "StartRecording", "StopRecording",
    "RecordingCaptured", "TranscriptionReceived", "AudioFileTranscriptionStarted", "AudioChunkTranscribed",
    "AudioFileTranscribed", "AddEmptyTranscription", "UpdateTranscriptionText", "FinishTranscriptionEdit",
    "CancelTranscriptionEdit", "EditTranscription", "OpenFilePicker", "FilesPicked", "FileDropped", "FilesImported",
    "ToggleTranscriptionSendStatus", "WebContentFetched", "SendToLlm", "LlmGenerationCompleted", "StartCompression",
    "HistoryCompressed", "LocalRagResults", "LocalRagFailed", "EtalabSearchCompleted", "LoadProfile",
    "ChooseProfileFolder", "ChooseProfileFolderClicked", "ProfileFolderChosen", "ProfileLoaded", "DeleteProfile",
    "ExportSession", "ExportSessionClicked", "ExportPathChosen", "ExportFinished", "ImportSession",
    "ImportSessionClicked", "SessionFileChosen", "SessionFileRead", "RequestConversationReset",
    "ConfirmConversationReset", "CancelConversationReset", "OpenSettings", "CloseSettings", "RefreshLlmModels",
    "LlmModelsListed", "SelectLlmModel", "SelectLlmModelClicked", "SetTimestampEnabled", "SetTransmitLocation",
    "SetLocationField", "SetRagEnabled", "ChooseRagFolder", "ChooseRagFolderClicked", "RagFolderChosen",
    "RagFolderChecked", "StartRagIndexing", "StartRagIndexingClicked", "RagIndexingProgress", "RagIndexingFinished",
    "RequestRagReset", "ConfirmRagReset", "CancelRagReset", "RagResetFinished", "SetEtalabEnabled",
    "ToggleEtalabCollection", "CheckTranscriptionApi", "TranscriptionApiChecked", "CheckLlmApi", "LlmApiChecked",
    "EffectsIdle", "AudioCaptureFailed"};
// Stops the build when an alternative is added or removed without its name. Two swapped names
// still pass and would label each other's actions.
static_assert(sizeof(kActionNames) / sizeof(kActionNames[0]) == std::variant_size_v<Action>);

// Follows the order of Effect in the same way, so "Noop" belongs to index 0.
constexpr const char* kEffectNames[] = {
    "Noop", "ListAudioDevices", "StartAudioCapture", "StopAudioCapture", "TranscribeAudio", "ListLlmModels",
    "NotifyEffectsIdle", "CompressHistory", "RequestLlmCompletion", "PickFiles", "ProcessFiles", "PickProfileFolder",
    "LoadProfileFolder", "LoadProfileFromFolder", "FetchProfileUrl", "SaveProfilePath", "FetchUrl", "PickRagFolder",
    "CheckRagFolder", "ExportConversation", "WriteExport", "PickSessionFile", "ReadSessionFile", "IndexRagFolder",
    "SearchLocalRag", "ResetRagIndex", "SearchEtalab", "SaveSettings", "SaveEtalabPreferences",
    "CheckTranscriptionHealth", "CheckLlmHealth", "NoopAfterEntryUpdate"};
static_assert(sizeof(kEffectNames) / sizeof(kEffectNames[0]) == std::variant_size_v<Effect>);
}  // namespace

// The result points to a string literal: it stays valid for the whole run and must not be freed.
// The variant must hold a value, since a valueless one has no index inside the table.
const char* action_name(const Action& a) { return kActionNames[a.index()]; }
const char* effect_name(const Effect& e) { return kEffectNames[e.index()]; }

}  // namespace parlevox::core
