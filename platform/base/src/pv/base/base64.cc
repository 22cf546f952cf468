/*
 * Converts between raw bytes and Base64 text, in the standard and the URL-safe alphabet. The
 * URL-safe pair only swaps characters and padding around the standard functions, so the strict
 * checks live in base64_decode alone. Encoding turns three bytes into four characters; decoding
 * reverses that and gives nothing at the first bad group, dropping what it had built.
 */
#include "pv/base/base64.h"

#include <cstdint>

namespace pv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so padding anywhere but the end of the last group fails as a bad
// character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Standard Base64 with the padding required and the unused bits zero.
std::optional<std::string> base64_decode(std::string_view s) {
  // Empty input passes and decodes to an empty string, not to nothing.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last) {
      if (s[i + 3] == '=') pad = (s[i + 2] == '=') ? 2 : 1;
    }
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = sextet(s[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2) {
      // The low four bits of the second character belong to no byte: "QQ==" (16, 16) gives 65,
      // 'A', while "QR==" (16, 17) is refused.
      if ((v[1] & 0x0F) != 0) return std::nullopt;
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    } else if (pad == 1) {
      if ((v[2] & 0x03) != 0) return std::nullopt;
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    } else {
      out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
      out.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  // Where char is signed, a byte above 0x7F would otherwise sign-extend and spoil the neighbouring
  // bits of n.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// A length of 4n + 1 gets three '=', which the decoder refuses because the group's second
// character is then '='.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (t.size() % 4) t += '=';
  return base64_decode(t);
}

}  // namespace pv
