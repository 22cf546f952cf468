// Seeded data the benchmarks share: French words drawn by a Zipf law, the
// text of word queries, and vectors drawn around seeded centres. The same
// seed gives the same data in every benchmark that draws it in the same
// order.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace pv_bench {

// The words of a word list (one a line) made of lower-case letters only
// (bytes above 127 count as letters), each once, in file order.
inline std::vector<std::string> letter_words(const char* path = "/usr/share/dict/french") {
  std::ifstream in(path);
  std::set<std::string> seen;
  std::vector<std::string> out;
  std::string w;
  while (std::getline(in, w)) {
    bool ok = !w.empty();
    for (unsigned char c : w)
      if (!(std::islower(c) || c >= 0x80)) ok = false;
    if (ok && seen.insert(w).second) out.push_back(w);
  }
  return out;
}

// Ranks 0..n-1 drawn by a Zipf law of exponent `s` (inverse transform over
// the cumulative weights; rank 0 is the most frequent). May give n (the
// rounding at the top end): callers clamp.
class ZipfRanks {
 public:
  ZipfRanks(size_t n, double s) : cdf_(n) {
    double total = 0;
    for (size_t r = 0; r < n; ++r) cdf_[r] = total += 1.0 / std::pow(double(r + 1), s);
    u_ = std::uniform_real_distribution<double>(0, total);
  }
  template <class Rng>
  size_t operator()(Rng& rng) {
    return size_t(std::lower_bound(cdf_.begin(), cdf_.end(), u_(rng)) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
  std::uniform_real_distribution<double> u_;
};

// Points of `dim` floats, each a centre (drawn at construction, uniform in
// [-8, 8) on every axis) plus unit normal noise.
template <class Rng>
class ClusteredPoints {
 public:
  ClusteredPoints(Rng& rng, size_t centres, int32_t dim)
      : rng_(rng), count_(centres), dim_(dim), centres_(centres * size_t(dim)) {
    std::uniform_real_distribution<float> spread(-8.f, 8.f);
    for (auto& c : centres_) c = spread(rng_);
  }
  // Appends one point.
  void draw(std::vector<float>& out) {
    const size_t c = rng_() % count_;
    for (int32_t d = 0; d < dim_; ++d) out.push_back(centres_[c * size_t(dim_) + size_t(d)] + noise_(rng_));
  }

 private:
  Rng& rng_;
  size_t count_;
  int32_t dim_;
  std::vector<float> centres_;
  std::normal_distribution<float> noise_{0.f, 1.f};
};

// The words joined by `sep`, each in double quotes when `quote` (the text of
// a query of those words).
inline std::string joined(const std::vector<std::string>& w, const char* sep, bool quote) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) s += sep;
    s += quote ? "\"" + w[i] + "\"" : w[i];
  }
  return s;
}

}  // namespace pv_bench
