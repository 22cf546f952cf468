/*
 * Turns captured 16-bit samples into a WAV image: frames are averaged to one channel, brought to
 * the target rate by linear interpolation and placed behind a PCM header. The shared buffer keeps
 * its samples in a state held by a shared pointer, together with a mutex and a poisoned flag.
 */
#include "audio/buffer.h"

#include <algorithm>
#include <cmath>

#include "config/load.h"

namespace parlevox::audio::buffer {
namespace {

// WAV numbers are little-endian. Shifting writes the low byte first on any machine: 44100 (0xAC44)
// becomes 44 AC 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four characters without the ending zero, so a shorter tag must be padded, as "fmt
// " is.
void put_tag(std::vector<uint8_t>& out, const char* t) { out.insert(out.end(), t, t + 4); }

}  // namespace

int16_t from_f32(float v) {
  // Tested first because clamp lets NaN through and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  float c = std::clamp(v, -1.0f, 1.0f);
  // The fraction is cut, not rounded: 0.5 gives 16383, and -1.0 gives -32767.
  return static_cast<int16_t>(c * 32767.0f);
}

std::vector<int16_t> fold_to_mono(const std::vector<int16_t>& samples, uint16_t channels) {
  if (channels == 1) return samples;
  // A count of 0 describes no frame: the samples are folded in pairs, as
  // left and right.
  if (channels == 0) channels = 2;
  std::vector<int16_t> out;
  out.reserve(samples.size() / channels);
  // An incomplete last frame is dropped: 5 samples in 2 channels give 2 mono samples.
  for (size_t i = 0; i + channels <= samples.size(); i += channels) {
    // The sum needs 32 bits: 30000 + 30000 would overflow 16 bits before the division brings it
    // back to 30000.
    int32_t sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += samples[i + c];
    out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(channels)));
  }
  return out;
}

std::vector<int16_t> resample_linear(const std::vector<int16_t>& s, uint32_t from_rate, uint32_t to_rate) {
  if (from_rate == to_rate || s.empty()) return s;
  // A target of 0 Hz has room for no sample.
  if (to_rate == 0) return {};
  // A capture rate of 0 Hz would ask for endlessly many samples: the samples
  // are kept as they are instead.
  if (from_rate == 0) return s;
  // Input samples per output sample: from 48000 to 16000 Hz it is 3, so 48000 samples become
  // 16000.
  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const double len = static_cast<double>(s.size()) / ratio;
  const size_t n_out = len <= 0 ? 0 : static_cast<size_t>(len);
  const size_t n = s.size();
  std::vector<int16_t> out;
  out.reserve(n_out);
  for (size_t i = 0; i < n_out; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const size_t k = std::min(static_cast<size_t>(std::floor(pos)), n - 1);
    // Past the last sample there is no neighbour, so the last value is repeated: {0, 100} from
    // 8000 to 16000 Hz gives 0, 50, 100, 100.
    const size_t k2 = std::min(k + 1, n - 1);
    const double frac = pos - static_cast<double>(k);
    double v = s[k] + (static_cast<double>(s[k2]) - s[k]) * frac;
    v = std::clamp(v, -32768.0, 32767.0);
    out.push_back(static_cast<int16_t>(v));
  }
  return out;
}

std::vector<uint8_t> wav_image(const std::vector<int16_t>& mono, uint32_t rate) {
  const uint32_t data_size = static_cast<uint32_t>(mono.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(kWavHeaderSize + mono.size() * 2);
  put_tag(out, "RIFF");
  // The size counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8 for
  // the data chunk's head, then the samples.
  put_u32(out, 36 + data_size);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, rate);
  put_u32(out, rate * 2);  // byte rate
  put_u16(out, 2);         // block alignment
  put_u16(out, 16);        // bits per sample
  put_tag(out, "data");
  put_u32(out, data_size);
  for (int16_t v : mono) put_u16(out, static_cast<uint16_t>(v));
  return out;
}

pv::Result<std::vector<uint8_t>, std::string> AudioBuffer::to_wav(uint32_t target_rate) const {
  if (samples.empty()) return pv::Err(std::string("Buffer audio vide"));
  // Folding comes first, since interpolating interleaved samples would mix the left and right
  // channels.
  auto mono = fold_to_mono(samples, channels);
  if (sample_rate != target_rate) mono = resample_linear(mono, sample_rate, target_rate);
  return wav_image(mono, target_rate);
}

pv::Result<std::vector<uint8_t>, std::string> AudioBuffer::to_wav() const {
  return to_wav(config::CONFIG().audio.sample_rate);
}

SharedAudioBuffer::SharedAudioBuffer(uint32_t sample_rate, uint16_t channels) : state_(std::make_shared<State>()) {
  state_->buffer.sample_rate = sample_rate;
  state_->buffer.channels = channels;
}

pv::Result<void, std::string> SharedAudioBuffer::clear() {
  // Swapping with an empty vector releases the memory, whereas clear() would keep the capacity of
  // a long recording.
  auto r = with_lock([](AudioBuffer& b) { std::vector<int16_t>().swap(b.samples); });
  if (!r) return pv::Err("Erreur lock: " + r.error());
  return {};
}

void SharedAudioBuffer::poison() {
  std::lock_guard lock(state_->mutex);
  state_->poisoned = true;
}

}  // namespace parlevox::audio::buffer
