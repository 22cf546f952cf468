#include "pv/audio/host.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace pv::audio {

std::string_view sample_format_name(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

struct ScriptedHost::State {
  Script script;
  std::atomic<int> streams_built{0};
};

namespace {

class ScriptedStream : public Stream {
 public:
  ScriptedStream(ScriptedDevice device, DataCallback data, ErrorCallback error)
      : device_(std::move(device)), data_(std::move(data)), error_(std::move(error)) {}
  ~ScriptedStream() override {
    if (thread_.joinable()) thread_.join();
  }
  pv::Result<void, std::string> play() override {
    if (!device_.play_error.empty()) return pv::Err(device_.play_error);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    if (auto* f = std::get_if<0>(&data_)) {
      for (auto& b : device_.blocks_i16) (*f)(b);
    } else if (auto* f = std::get_if<1>(&data_)) {
      for (auto& b : device_.blocks_u16) (*f)(b);
    } else if (auto* f = std::get_if<2>(&data_)) {
      for (auto& b : device_.blocks_f32) (*f)(b);
    }
    for (auto& e : device_.stream_errors) error_(e);
  }
  ScriptedDevice device_;
  DataCallback data_;
  ErrorCallback error_;
  std::thread thread_;
};

class ScriptedDeviceHandle : public Device {
 public:
  ScriptedDeviceHandle(ScriptedDevice d, std::shared_ptr<ScriptedHost::State> host)
      : d_(std::move(d)), host_(std::move(host)) {}
  pv::Result<std::string, std::string> name() const override { return d_.name; }
  pv::Result<SupportedInputConfig, std::string> default_input_config() const override { return d_.config; }
  pv::Result<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig&, SampleFormat,
                                                                      DataCallback data, ErrorCallback error) override;

 private:
  ScriptedDevice d_;
  std::shared_ptr<ScriptedHost::State> host_;
};

}  // namespace

pv::Result<std::unique_ptr<Stream>, std::string> ScriptedDeviceHandle::build_input_stream(const StreamConfig&,
                                                                                          SampleFormat,
                                                                                          DataCallback data,
                                                                                          ErrorCallback error) {
  if (!d_.build_error.empty()) return pv::Err(d_.build_error);
  host_->streams_built.fetch_add(1);
  return std::unique_ptr<Stream>(std::make_unique<ScriptedStream>(d_, std::move(data), std::move(error)));
}

ScriptedHost::ScriptedHost(Script script) : state_(std::make_shared<State>()) { state_->script = std::move(script); }

std::shared_ptr<Device> ScriptedHost::default_input_device() {
  const auto& s = state_->script;
  if (!s.devices || s.default_device < 0 || static_cast<size_t>(s.default_device) >= s.devices.value().size()) {
    return nullptr;
  }
  return std::make_shared<ScriptedDeviceHandle>(s.devices.value()[s.default_device], state_);
}

pv::Result<std::vector<std::shared_ptr<Device>>, std::string> ScriptedHost::input_devices() {
  const auto& s = state_->script;
  if (!s.devices) return pv::Err(s.devices.error());
  std::vector<std::shared_ptr<Device>> out;
  for (const auto& d : s.devices.value()) out.push_back(std::make_shared<ScriptedDeviceHandle>(d, state_));
  return out;
}

int ScriptedHost::streams_built() const { return state_->streams_built.load(); }

}  // namespace pv::audio
