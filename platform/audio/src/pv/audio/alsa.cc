// The ALSA backend of the audio host.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "pv/audio/host.h"

namespace pv::audio {
namespace {

// ALSA prints its diagnostics to standard error by default; the host reports
// failures through its results instead.
void quiet_handler(const char*, int, const char*, int, const char*, ...) {}
void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_handler); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() {
    if (p) snd_pcm_hw_params_free(p);
  }
};

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return SND_PCM_FORMAT_S8;
    case SampleFormat::I16:
      return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32:
      return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U8:
      return SND_PCM_FORMAT_U8;
    case SampleFormat::U16:
      return SND_PCM_FORMAT_U16_LE;
    case SampleFormat::U32:
      return SND_PCM_FORMAT_U32_LE;
    case SampleFormat::F32:
      return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::F64:
      return SND_PCM_FORMAT_FLOAT64_LE;
    default:
      return SND_PCM_FORMAT_UNKNOWN;
  }
}

class AlsaStream : public Stream {
 public:
  AlsaStream(snd_pcm_t* pcm, uint16_t channels, SampleFormat format, DataCallback data, ErrorCallback error)
      : pcm_(pcm), channels_(channels), format_(format), data_(std::move(data)), error_(std::move(error)) {}
  ~AlsaStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }
  pv::Result<void, std::string> play() override {
    int rc = snd_pcm_start(pcm_);
    if (rc < 0) return pv::Err(alsa_text(rc));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return pv::Err(std::string(e.what()));
    }
    return {};
  }

 private:
  void run() {
    const snd_pcm_uframes_t frames = 512;
    const size_t bytes_per_sample = format_ == SampleFormat::I16 || format_ == SampleFormat::U16 ? 2 : 4;
    std::vector<unsigned char> buf(frames * channels_ * bytes_per_sample);
    while (!stop_.load()) {
      int w = snd_pcm_wait(pcm_, 50);
      if (w == 0) continue;
      if (w < 0) {
        if (!recover(w)) return;
        continue;
      }
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buf.data(), frames);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        if (!recover(static_cast<int>(got))) return;
        continue;
      }
      const size_t n = static_cast<size_t>(got) * channels_;
      if (n == 0) continue;
      if (auto* f = std::get_if<0>(&data_)) {
        (*f)(std::span<const int16_t>(reinterpret_cast<const int16_t*>(buf.data()), n));
      } else if (auto* f = std::get_if<1>(&data_)) {
        (*f)(std::span<const uint16_t>(reinterpret_cast<const uint16_t*>(buf.data()), n));
      } else if (auto* f = std::get_if<2>(&data_)) {
        (*f)(std::span<const float>(reinterpret_cast<const float*>(buf.data()), n));
      }
    }
  }
  // Reports the error and tries to go on; false when the stream is lost.
  bool recover(int err) {
    error_(alsa_text(err));
    int rc = snd_pcm_recover(pcm_, err, 1);
    if (rc < 0) return false;
    if (snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) snd_pcm_start(pcm_);
    return true;
  }

  snd_pcm_t* pcm_;
  uint16_t channels_;
  SampleFormat format_;
  DataCallback data_;
  ErrorCallback error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class AlsaDevice : public Device {
 public:
  AlsaDevice(std::string name, AlsaPreferences prefs) : name_(std::move(name)), prefs_(prefs) {}
  pv::Result<std::string, std::string> name() const override { return name_; }

  pv::Result<SupportedInputConfig, std::string> default_input_config() const override {
    Pcm pcm;
    int rc = snd_pcm_open(&pcm.pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) return pv::Err(alsa_text(rc));
    HwParams hw;
    rc = snd_pcm_hw_params_any(pcm.pcm, hw.p);
    if (rc < 0) return pv::Err(alsa_text(rc));
    SupportedInputConfig cfg;
    bool found = false;
    for (SampleFormat f : {SampleFormat::I16, SampleFormat::F32, SampleFormat::U16, SampleFormat::I32, SampleFormat::I8,
                           SampleFormat::U8, SampleFormat::U32, SampleFormat::F64}) {
      if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, alsa_format(f)) == 0) {
        cfg.sample_format = f;
        found = true;
        break;
      }
    }
    if (!found) return pv::Err(std::string("no supported sample format"));
    snd_pcm_hw_params_set_format(pcm.pcm, hw.p, alsa_format(cfg.sample_format));
    if (snd_pcm_hw_params_test_channels(pcm.pcm, hw.p, prefs_.channels) == 0) {
      cfg.channels = prefs_.channels;
    } else {
      unsigned int min = 0;
      rc = snd_pcm_hw_params_get_channels_min(hw.p, &min);
      if (rc < 0) return pv::Err(alsa_text(rc));
      cfg.channels = static_cast<uint16_t>(min);
    }
    snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, cfg.channels);
    unsigned int rate = prefs_.sample_rate;
    int dir = 0;
    rc = snd_pcm_hw_params_set_rate_near(pcm.pcm, hw.p, &rate, &dir);
    if (rc < 0) return pv::Err(alsa_text(rc));
    cfg.sample_rate = rate;
    return cfg;
  }

  pv::Result<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                                      DataCallback data, ErrorCallback error) override {
    const bool typed = (format == SampleFormat::I16 && data.index() == 0) ||
                       (format == SampleFormat::U16 && data.index() == 1) ||
                       (format == SampleFormat::F32 && data.index() == 2);
    if (!typed)
      return pv::Err(std::string("the callback does not take samples of type ") +
                     std::string(sample_format_name(format)));
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, name_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (rc < 0) return pv::Err(alsa_text(rc));
    Pcm guard{pcm};
    HwParams hw;
    if ((rc = snd_pcm_hw_params_any(pcm, hw.p)) < 0 ||
        (rc = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (rc = snd_pcm_hw_params_set_format(pcm, hw.p, alsa_format(format))) < 0 ||
        (rc = snd_pcm_hw_params_set_channels(pcm, hw.p, config.channels)) < 0 ||
        (rc = snd_pcm_hw_params_set_rate(pcm, hw.p, config.sample_rate, 0)) < 0 ||
        (rc = snd_pcm_hw_params(pcm, hw.p)) < 0 || (rc = snd_pcm_prepare(pcm)) < 0) {
      return pv::Err(alsa_text(rc));
    }
    guard.pcm = nullptr;
    return std::unique_ptr<Stream>(
        std::make_unique<AlsaStream>(pcm, config.channels, format, std::move(data), std::move(error)));
  }

 private:
  std::string name_;
  AlsaPreferences prefs_;
};

class AlsaHost : public Host {
 public:
  explicit AlsaHost(AlsaPreferences prefs) : prefs_(prefs) { silence_alsa(); }
  std::string_view name() const override { return "ALSA"; }

  std::shared_ptr<Device> default_input_device() override {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return nullptr;
    snd_pcm_close(pcm);
    return std::make_shared<AlsaDevice>("default", prefs_);
  }

  pv::Result<std::vector<std::shared_ptr<Device>>, std::string> input_devices() override {
    void** hints = nullptr;
    int rc = snd_device_name_hint(-1, "pcm", &hints);
    if (rc < 0) return pv::Err(alsa_text(rc));
    std::vector<std::shared_ptr<Device>> out;
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      const bool input = ioid == nullptr || std::string_view(ioid) == "Input";
      if (name && input) out.push_back(std::make_shared<AlsaDevice>(name, prefs_));
      free(name);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

 private:
  AlsaPreferences prefs_;
};

}  // namespace

std::shared_ptr<Host> alsa_host(AlsaPreferences preferences) { return std::make_shared<AlsaHost>(preferences); }

}  // namespace pv::audio
