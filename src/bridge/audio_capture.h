// The capture start and stop of the record button. Between the two calls
// the running capture lives in a slot of the calling thread (the UI thread,
// where the effects run), never in the core state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.h"
#include "pv/base/result.h"

namespace parlevox::bridge::effects {

struct Recorded {
  std::vector<uint8_t> wav;  // can be empty: nothing arrived before the stop
};
struct Failed {
  std::string text;
};
struct NotRunning {};
using StopOutcome = std::variant<Recorded, Failed, NotRunning>;

// Starts a capture on the device of that exact name, or on the default
// input device when none is given. Success when a capture already runs.
pv::Result<void, std::string> start_audio_capture(const std::optional<std::string>& device_name);
// Stops the running capture; the slot is empty afterwards whatever happens.
// The image is at `target_rate`, the `[audio]` rate when unset.
StopOutcome stop_audio_capture(std::optional<uint32_t> target_rate = std::nullopt);

// The capture in this thread's slot, or null when none runs.
audio::AudioCapture* running_audio_capture() noexcept;

}  // namespace parlevox::bridge::effects
