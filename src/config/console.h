// Console output of the configuration load and the key step: progress to
// standard output, failures to standard error. A Capture, while it lives,
// receives the text instead, in the order it was written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlevox::config::console {

enum class Stream { Out, Err };

void out(std::string_view text);
void err(std::string_view text);

class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written, each piece with its stream, in order.
  std::vector<std::pair<Stream, std::string>> pieces() const;
  std::string out() const;
  std::string err() const;
  // Both streams interleaved, each piece prefixed by "out: " or "err: ".
  std::string transcript() const;

 private:
  friend void write(Stream, std::string_view);
  std::vector<std::pair<Stream, std::string>> pieces_;
  Capture* previous_;
};

void write(Stream stream, std::string_view text);

}  // namespace parlevox::config::console
