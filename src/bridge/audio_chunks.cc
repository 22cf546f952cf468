/*
 * Cuts audio files into pieces of limited size and measures WAV duration. WAV data is split on
 * sample frames behind rebuilt headers, MP3 on MPEG frames, and input whose parser gives up is cut
 * into plain byte ranges. The parsers return nothing on input they cannot follow, which is what
 * triggers that fallback. Parsed layouts only view the input, so the bytes must outlive them.
 */
#include "bridge/audio_chunks.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "bridge/files.h"

namespace parlevox::bridge::effects {
namespace {

// Assembled byte by byte, so the result depends on neither the machine's byte order nor alignment.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

struct WavLayout {
  std::span<const uint8_t> fmt;  // the whole "fmt " chunk: id, length, body
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  size_t data_offset = 0;
  size_t data_size = 0;
};

// Walks the RIFF chunks up to "data" and skips unknown ones. A "fmt " chunk must come first, since
// the layout is needed to interpret the samples.
std::optional<WavLayout> parse_wav(std::span<const uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  WavLayout w;
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint8_t* h = b.data() + pos;
    uint64_t len = le32(h + 4);
    size_t body = pos + 8;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The fields read below reach 16 bytes into the body, so a shorter or cut-off chunk is
      // refused.
      if (len < 16 || body + len > b.size()) return std::nullopt;
      w.fmt = b.subspan(pos, 8 + len);
      w.channels = le16(b.data() + body + 2);
      w.sample_rate = le32(b.data() + body + 4);
      w.block_align = le16(b.data() + body + 12);
      w.bits = le16(b.data() + body + 14);
      have_fmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (!have_fmt) return std::nullopt;
      w.data_offset = body;
      // A streamed file may announce more (or 0xFFFFFFFF) than it holds.
      w.data_size = std::min<uint64_t>(len, b.size() - body);
      // split_wav and wav_duration_seconds divide by these values without checking again.
      if (w.channels == 0 || w.sample_rate == 0 || w.block_align == 0) return std::nullopt;
      return w;
    }
    // Chunks are padded to an even length: a 5-byte body at 20 puts the next chunk at 26.
    pos = body + len + (len & 1);
  }
  return std::nullopt;
}

AudioPiece range_of(std::span<const uint8_t> b, size_t start, size_t end) {
  return AudioPiece{std::vector<uint8_t>(b.begin() + start, b.begin() + end), start, end};
}

std::vector<AudioPiece> byte_ranges(std::span<const uint8_t> b, uint64_t chunk) {
  std::vector<AudioPiece> out;
  // The chunk must not be 0 or the loop would not advance. Ten bytes cut by 4 give [0,4), [4,8)
  // and [8,10).
  for (size_t off = 0; off < b.size(); off += chunk)
    out.push_back(range_of(b, off, std::min<uint64_t>(off + chunk, b.size())));
  return out;
}

std::vector<AudioPiece> split_wav(std::span<const uint8_t> b, const WavLayout& w, uint64_t chunk) {
  const size_t header = 12 + w.fmt.size() + 8;
  // Past this test at least one whole frame fits behind the header, so per_piece is never 0.
  if (chunk <= header + w.block_align) return byte_ranges(b, chunk);
  // Rounds down to whole frames: a chunk of 1001 with a 44-byte header and 4-byte frames leaves
  // 957, hence 956 bytes of samples per piece.
  uint64_t per_piece = (chunk - header) / w.block_align * w.block_align;
  std::vector<AudioPiece> out;
  // An incomplete last frame is dropped. Data shorter than one frame gives an empty list, not byte
  // ranges.
  std::span<const uint8_t> data = b.subspan(w.data_offset, w.data_size - w.data_size % w.block_align);
  for (size_t off = 0; off < data.size(); off += per_piece) {
    size_t n = std::min<uint64_t>(per_piece, data.size() - off);
    std::vector<uint8_t> piece;
    piece.reserve(header + n);
    piece.insert(piece.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: a 1000-byte piece says 992.
    put32(piece, uint32_t(4 + w.fmt.size() + 8 + n));
    piece.insert(piece.end(), {'W', 'A', 'V', 'E'});
    piece.insert(piece.end(), w.fmt.begin(), w.fmt.end());
    piece.insert(piece.end(), {'d', 'a', 't', 'a'});
    put32(piece, uint32_t(n));
    piece.insert(piece.end(), data.begin() + off, data.begin() + off + n);
    // The offsets are positions in the source file, not in the piece, whose header is new.
    out.push_back(AudioPiece{std::move(piece), w.data_offset + off, w.data_offset + off + n});
  }
  return out;
}

// Length of the MPEG audio frame whose header starts at p, or 0.
size_t mp3_frame_length(const uint8_t* p, size_t avail) {
  if (avail < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  int version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  int layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  int bitrate_index = p[2] >> 4;
  int rate_index = (p[2] >> 2) & 3;
  int padding = (p[2] >> 1) & 1;
  // Reserved values and the free-format bitrate have no computable length. Index 15 would also lie
  // outside the tables.
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  static const int kV1[3][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                 {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                 {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
  static const int kV2[2][15] = {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                 {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  int rate = kRates[version][rate_index];
  bool v1 = version == 3;
  // The layer bits run backwards, so 3 (Layer I) picks row 0. In the second table Layers II and
  // III share row 1.
  int kbps = v1 ? kV1[3 - layer][bitrate_index] : kV2[layer == 3 ? 0 : 1][bitrate_index];
  if (rate == 0 || kbps == 0) return 0;
  if (layer == 3) return size_t((12 * kbps * 1000 / rate + padding) * 4);
  int factor = (layer == 1 && !v1) ? 72 : 144;
  // MPEG-1 Layer III at 128 kbps and 44100 Hz gives 417 bytes, or 418 with padding.
  return size_t(factor * kbps * 1000 / rate + padding);
}

std::optional<std::vector<AudioPiece>> split_mp3(std::span<const uint8_t> b, uint64_t chunk) {
  size_t pos = 0;
  if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0) {
    const uint8_t* s = b.data() + 6;
    if ((s[0] | s[1] | s[2] | s[3]) & 0x80) return std::nullopt;
    // The tag size holds 7 bits per byte and excludes the 10-byte header: 0, 0, 2, 1 means 257, so
    // the audio starts at 267.
    size_t tag = (size_t(s[0]) << 21 | size_t(s[1]) << 14 | size_t(s[2]) << 7 | s[3]) + 10;
    if (b[5] & 0x10) tag += 10;  // footer
    pos = tag;
  }
  if (pos >= b.size() || mp3_frame_length(b.data() + pos, b.size() - pos) == 0) return std::nullopt;
  std::vector<AudioPiece> out;
  size_t start = pos;
  while (pos < b.size()) {
    size_t len = mp3_frame_length(b.data() + pos, b.size() - pos);
    // Trailing bytes that are no frame (a tag at the end, garbage) go with the last piece.
    if (len == 0 || pos + len > b.size()) len = b.size() - pos;
    // Cuts before the frame that would overflow: with 417-byte frames and a chunk of 1000, the
    // third would reach 1251, so the piece ends at 834.
    if (pos > start && pos + len - start > chunk) {
      out.push_back(range_of(b, start, pos));
      start = pos;
    }
    // An unparsed tail larger than a piece ends here too. The pieces collected so far are given up
    // and split_audio cuts the whole file by bytes.
    if (len > chunk) return std::nullopt;  // a frame larger than a piece: not cuttable by frames
    pos += len;
  }
  if (pos > start) out.push_back(range_of(b, start, pos));
  return out;
}

}  // namespace

// Only the name decides; contents that do not match it are caught by the parsers.
AudioKind audio_kind_of(const std::string& file_name) {
  auto ext = lowered_extension(file_name);
  if (ext == "wav") return AudioKind::Wav;
  if (ext == "mp3") return AudioKind::Mp3;
  return AudioKind::Other;
}

std::vector<AudioPiece> split_audio(std::span<const uint8_t> bytes, AudioKind kind, uint64_t chunk_size) {
  if (chunk_size == 0) chunk_size = 1;
  if (kind == AudioKind::Wav) {
    if (auto w = parse_wav(bytes)) return split_wav(bytes, *w, chunk_size);
  } else if (kind == AudioKind::Mp3) {
    if (auto pieces = split_mp3(bytes, chunk_size)) return std::move(*pieces);
  }
  return byte_ranges(bytes, chunk_size);
}

double wav_duration_seconds(std::span<const uint8_t> wav) {
  auto w = parse_wav(wav);
  if (!w || w->data_size == 0) return 0.0;
  // 32000 data bytes at 16000 Hz with 2-byte frames last 1 second. The size was limited to the
  // bytes present, so an oversized announced length does not lengthen the result.
  return double(w->data_size) / (double(w->sample_rate) * double(w->block_align));
}

}  // namespace parlevox::bridge::effects
