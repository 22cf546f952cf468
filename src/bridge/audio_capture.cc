/*
 * Starts and stops the one capture a thread may have, keeping it in a thread-local slot between
 * the calls. Errors come back as French text for the caller, and progress goes to the console.
 */
#include "bridge/audio_capture.h"

#include "audio/device.h"
#include "config/console.h"

namespace parlevox::bridge::effects {
namespace {
// A stop from another thread would see that thread's own slot and answer NotRunning, so start and
// stop must share a thread.
thread_local std::optional<audio::AudioCapture> AUDIO_CAPTURE;
}

pv::Result<void, std::string> start_audio_capture(const std::optional<std::string>& device_name) {
  if (AUDIO_CAPTURE) {
    config::console::err("⚠️  Une capture audio est déjà en cours\n");
    return {};
  }
  // Kept local until the stream runs: a failed lookup or start returns with the slot still empty.
  std::optional<audio::AudioCapture> capture;
  if (device_name) {
    auto found = audio::device::find_input_device(*device_name);
    if (!found) return pv::Err("Périphérique audio non trouvé: " + found.error().display());
    capture.emplace(audio::AudioCapture::with_device(std::move(found.value().device), found.value().config));
  } else {
    auto made = audio::AudioCapture::create();
    if (!made) return pv::Err("Impossible d'initialiser le microphone: " + made.error().display());
    capture.emplace(std::move(made).value());
  }
  auto started = capture->start_recording();
  if (!started) return pv::Err("Impossible de démarrer l'enregistrement: " + started.error().display());
  config::console::out("✅ Capture audio démarrée\n");
  // Moving a running capture is fine because its callback holds the shared buffer, not the object.
  AUDIO_CAPTURE = std::move(capture);
  return {};
}

StopOutcome stop_audio_capture(std::optional<uint32_t> target_rate) {
  if (!AUDIO_CAPTURE) {
    config::console::err("⚠️  Aucune capture audio en cours\n");
    return NotRunning{};
  }
  auto result = AUDIO_CAPTURE->stop_recording(target_rate);
  // The result owns its bytes or error, so the slot can be emptied before either outcome is
  // handled.
  AUDIO_CAPTURE.reset();
  if (result) {
    config::console::out("✅ Capture audio arrêtée (" + std::to_string(result.value().size()) + " bytes)\n");
    return Recorded{std::move(result).value()};
  }
  config::console::err("❌ Erreur arrêt recording: " + result.error().display() + "\n");
  return Failed{"Erreur lors de l'arrêt: " + result.error().display()};
}

audio::AudioCapture* running_audio_capture() noexcept { return AUDIO_CAPTURE ? &*AUDIO_CAPTURE : nullptr; }

}  // namespace parlevox::bridge::effects
