#include "core/console.h"

#include <cstdio>
#include <mutex>

namespace parlevox::core::console {
namespace {
std::mutex g_mutex;
Capture* g_capture = nullptr;
}  // namespace

Capture::Capture() {
  std::lock_guard lock(g_mutex);
  previous_ = g_capture;
  g_capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  g_capture = previous_;
}

void out_raw(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_capture) {
    g_capture->out_.append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err_raw(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_capture) {
    g_capture->err_.append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void out(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  out_raw(s);
}

void err(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  err_raw(s);
}

}  // namespace parlevox::core::console
