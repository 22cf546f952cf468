#include <zstd.h>

#include <fmt/format.h>

#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::encodings::physical {

using vexil_core::Error;

namespace {

// The library's failure, located at the step that met it.
Error zstd_error(size_t code, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_io_error(pv::BoxError::msg(ZSTD_getErrorName(code)), loc);
}

}  // namespace

void CompressionConfig::debug_fmt(pv::DebugWriter& w) const {
  w.record("CompressionConfig")
      .field("scheme", pv::DebugRaw{scheme == CompressionScheme::None ? "None" : "Zstd"})
      .field("level", level)
      .finish();
}

Result<CompressionScheme> parse_compression_scheme(std::string_view text) {
  if (text == "none") return CompressionScheme::None;
  if (text == "zstd") return CompressionScheme::Zstd;
  return pv::Err(invalid_input(fmt::format("Unknown compression scheme: {}", text)));
}

std::string_view compression_scheme_name(CompressionScheme s) { return s == CompressionScheme::None ? "none" : "zstd"; }

std::optional<int32_t> parse_compression_level(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return int32_t(v);
}

Status NoopBufferCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const {
  out.insert(out.end(), input.begin(), input.end());
  return {};
}

Status NoopBufferCompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const {
  out.insert(out.end(), input.begin(), input.end());
  return {};
}

void ZstdBufferCompressor::debug_fmt(pv::DebugWriter& w) const {
  w.record("ZstdBufferCompressor").field("compression_level", compression_level_).finish();
}

Status ZstdBufferCompressor::compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return pv::Err(Error::io(pv::BoxError::msg("failed to create a zstd compression context")));
  size_t rc = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, compression_level_);
  if (ZSTD_isError(rc)) return pv::Err(zstd_error(rc));
  std::vector<uint8_t> staging(32768);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // The input goes through as a stream and the frame is finished after it:
  // the frame's header does not record the input's size, and the library
  // picks its parameters for the level alone, not for that size.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{staging.data(), staging.size(), 0};
    size_t rc = ZSTD_compressStream2(ctx.get(), &o, &in, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return pv::Err(zstd_error(rc));
    out.insert(out.end(), staging.begin(), staging.begin() + o.pos);
  }
  for (;;) {
    ZSTD_outBuffer o{staging.data(), staging.size(), 0};
    size_t left = ZSTD_compressStream2(ctx.get(), &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return pv::Err(zstd_error(left));
    out.insert(out.end(), staging.begin(), staging.begin() + o.pos);
    if (left == 0) break;
  }
  return {};
}

// Decodes until the input is used up: every frame in it, one after the
// other, so that damage anywhere in the buffer is reported.
Status ZstdBufferCompressor::decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const {
  // No bytes hold no frame, and so none that ends early: nothing to add.
  if (input.empty()) return {};
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return pv::Err(Error::io(pv::BoxError::msg("failed to create a zstd decompression context")));
  std::vector<uint8_t> staging(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 0;
  for (;;) {
    ZSTD_outBuffer o{staging.data(), staging.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return pv::Err(zstd_error(last));
    out.insert(out.end(), staging.begin(), staging.begin() + o.pos);
    if (in.pos == in.size && o.pos < o.size) break;
  }
  if (last != 0) return pv::Err(Error::io(pv::BoxError::msg("incomplete frame")));
  return {};
}

std::unique_ptr<BufferCompressor> create_buffer_compressor(const CompressionConfig& config) {
  if (config.scheme == CompressionScheme::Zstd) return std::make_unique<ZstdBufferCompressor>(config.level.value_or(0));
  return std::make_unique<NoopBufferCompressor>();
}

}  // namespace vexil_encoding::encodings::physical
