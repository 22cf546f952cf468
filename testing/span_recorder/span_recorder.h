// Records the spans one target makes while the recorder is installed, each
// as the text a test renders it to, in the order they were made.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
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

// Records every span made while installed, whatever its target, as
// "target name" with its parent's (empty for a span without a parent).
class SpanParents final : public pv::tracing::Subscriber {
 public:
  void on_event(const pv::tracing::Event&) override {}
  void on_span_new(const pv::tracing::SpanData& s) override {
    auto named = [](const pv::tracing::SpanData& d) { return d.target + " " + d.name; };
    auto made = std::make_pair(named(s), s.parent.is_none() ? std::string() : named(*s.parent.data()));
    std::lock_guard lock(mu_);
    made_.push_back(std::move(made));
  }
  // The parents of every span of that name, in the order they were made.
  std::vector<std::string> parents_of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [made, parent] : made_)
      if (made == name) out.push_back(parent);
    return out;
  }
  // The parent of the first span of that name, or none when none was made.
  std::optional<std::string> parent_of(const std::string& name) const {
    auto all = parents_of(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::vector<std::pair<std::string, std::string>> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> made_;
};

}  // namespace pvtest
