#include "config/console.h"

#include <cstdio>
#include <mutex>

namespace parlevox::config::console {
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

std::vector<std::pair<Stream, std::string>> Capture::pieces() const {
  std::lock_guard lock(g_mutex);
  return pieces_;
}

std::string Capture::out() const {
  std::string s;
  for (const auto& [st, t] : pieces())
    if (st == Stream::Out) s += t;
  return s;
}

std::string Capture::err() const {
  std::string s;
  for (const auto& [st, t] : pieces())
    if (st == Stream::Err) s += t;
  return s;
}

std::string Capture::transcript() const {
  std::string s;
  for (const auto& [st, t] : pieces()) s += (st == Stream::Out ? "out: " : "err: ") + t;
  return s;
}

void write(Stream stream, std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_capture) {
    g_capture->pieces_.emplace_back(stream, std::string(text));
    return;
  }
  FILE* f = stream == Stream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void out(std::string_view text) { write(Stream::Out, text); }
void err(std::string_view text) { write(Stream::Err, text); }

}  // namespace parlevox::config::console
