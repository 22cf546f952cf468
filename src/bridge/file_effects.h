// The effects that bring files, audio and web pages into the conversation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "api/transcription.h"
#include "bridge/audio_chunks.h"
#include "bridge/global_state.h"
#include "bridge/procedures.h"
#include "core/effect.h"
#include "pv/base/result.h"

namespace parlevox::bridge::effects {

// The files' extensions offered by the "+ Fichiers" dialog, in order.
const std::vector<std::string>& picked_file_extensions();

boost::asio::awaitable<void> pick_files(EffectContext& ctx, EffectServices& sv);
boost::asio::awaitable<void> process_files(std::vector<std::filesystem::path> paths, EffectContext& ctx);

// An audio file read and cut for sending: a file larger than `[audio]`
// `chunk_size_mb` is cut into pieces (on frame boundaries, see
// audio_chunks.h), a smaller one is sent whole.
struct PreparedAudio {
  std::optional<std::string> error;  // the file could not be read, or is empty
  std::vector<uint8_t> whole;        // the file, when it is sent in one request
  std::vector<AudioPiece> pieces;    // the pieces, when it is cut
  // The number of requests the transcription makes (1 when it fails before any).
  uint64_t count() const { return pieces.empty() ? 1 : pieces.size(); }
};
PreparedAudio prepare_audio(const std::filesystem::path& path);

// Transcribes a prepared audio file; `on_piece(i, n)` is called after each
// piece of a cut file. Pieces that fail leave a marker in the text.
boost::asio::awaitable<pv::Result<std::string, std::string>> transcribe_prepared_audio(
    PreparedAudio audio, const api::transcription::TranscriptionClient& client,
    std::function<void(uint64_t, uint64_t)> on_piece);

// Reads, cuts and transcribes the audio file at `path`.
boost::asio::awaitable<pv::Result<std::string, std::string>> transcribe_audio_file(
    std::filesystem::path path, const api::transcription::TranscriptionClient& client,
    std::function<void(uint64_t, uint64_t)> on_piece);

// The task of one attached audio file: reports its pieces and its text
// through dispatched actions.
boost::asio::awaitable<void> transcribe_audio_file_task(PreparedAudio audio, std::string name, StateHandle state,
                                                        uint64_t id);

boost::asio::awaitable<void> fetch_url(std::string url, uint64_t index, EffectContext& ctx);
boost::asio::awaitable<void> fetch_profile_url(std::string url, EffectContext& ctx);

boost::asio::awaitable<void> list_audio_devices(std::optional<std::string> default_device, EffectContext& ctx);
void start_audio_capture_effect(EffectContext& ctx);
void stop_audio_capture_effect(EffectContext& ctx);

// Largest audio file downloaded from an address.
inline constexpr uint64_t kMaxAudioDownload = 100ull * 1024 * 1024;

}  // namespace parlevox::bridge::effects
