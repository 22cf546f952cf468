// Console lines of the application: progress to standard output, warnings
// and errors to standard error. Tests capture both streams.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace parlevox::core::console {

// Writes `line` followed by "\n" to standard output.
void out(std::string_view line);
// Writes `line` followed by "\n" to standard error.
void err(std::string_view line);
// Writes `text` as is (no line break added).
void out_raw(std::string_view text);
void err_raw(std::string_view text);

// While a Capture lives, lines go to it instead of the process streams.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void clear() {
    out_.clear();
    err_.clear();
  }

 private:
  friend void out_raw(std::string_view);
  friend void err_raw(std::string_view);
  std::string out_;
  std::string err_;
  Capture* previous_;
};

}  // namespace parlevox::core::console
