// Records the spans one target makes while the recorder is installed, each
// as the text a test renders it to, in the order they were made.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pv/tracing/tracing.h"

namespace pvtest {

class SpanRecorder final : public pv::tracing::Subscriber {
 public:
  using Render = std::function<std::string(const pv::tracing::SpanData&)>;

  SpanRecorder(std::string target, Render render) : target_(std::move(target)), render_(std::move(render)) {}

  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    if (s.target != target_) return;
    std::string text = render_(s);
    std::lock_guard lock(mu_);
    made_.push_back(std::move(text));
  }

  // The spans recorded since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(made_, {});
  }

 private:
  const std::string target_;
  const Render render_;
  std::mutex mu_;
  std::vector<std::string> made_;
};

}  // namespace pvtest
