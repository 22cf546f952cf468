/*
 * Cuts a document into numbered chunks by trying coarse separators first and finer ones only where
 * a piece is still too long. chunk_document normalizes the line feeds and starts split_recursive,
 * which merges small neighbouring pieces, recurses into long ones with the next separator, and
 * falls back to character windows when no separator is left. One output vector and one counter are
 * passed by reference through all levels, so chunk numbers follow the order of emission.
 */
#include "rag/chunking.h"

#include "pv/base/random.h"
#include "pv/base/utf8.h"

namespace parlevox::rag::chunking {

namespace {

// Byte length of the character at the front of `s` (1 for an invalid byte).
size_t char_len(std::string_view s) {
  auto c = pv::decode_utf8_char(s);
  return c ? c->length : 1;
}

// Byte offsets of the character starts of `s`, followed by s.size().
std::vector<size_t> char_starts(std::string_view s) {
  // The closing s.size() lets starts[m] serve as the end of the last character, and makes the
  // character count starts.size() - 1, which is 0 for an empty text.
  std::vector<size_t> starts;
  starts.reserve(s.size() + 1);
  for (size_t pos = 0; pos < s.size(); pos += char_len(s.substr(pos))) starts.push_back(pos);
  starts.push_back(s.size());
  return starts;
}

// `sep` must not be empty: the search would match at the same place forever. Neighbouring
// separators give empty pieces, so "a\n\nb" cut on "\n" gives "a", "" and "b". The pieces are
// views into `text`.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, from)) {
    pieces.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// Holds references only, so an emitter made at a deeper level continues the caller's numbering.
struct Emitter {
  std::vector<DocumentChunk>& out;
  const std::optional<std::string>& filename;
  uint32_t& counter;

  void emit(std::string_view text, uint64_t start, uint64_t end) {
    out.push_back(make_chunk(text, filename, counter, start, end));
    ++counter;
  }
  void emit(std::string_view text, uint64_t start) { emit(text, start, start + text.size()); }
};

}  // namespace

ChunkerSettings default_chunker_settings() {
  return ChunkerSettings{.separators = {"\n\n", "\n", " ", ""}, .chunk_size = 800, .chunk_overlap = 100};
}

std::string collapse_newline_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      out.push_back(text[i++]);
      continue;
    }
    size_t run = 0;
    while (i < text.size() && text[i] == '\n') ++run, ++i;
    // With runs capped at two, a cut on "\n\n" leaves no piece that starts or ends with a line
    // feed.
    out.append(run >= 3 ? 2 : run, '\n');
  }
  return out;
}

DocumentChunk make_chunk(std::string_view text, const std::optional<std::string>& filename, uint32_t chunk_number,
                         uint64_t start, uint64_t end) {
  DocumentChunk chunk;
  chunk.id = pv::uuid_v4();
  chunk.text = std::string(text);
  chunk.metadata.filename = filename;
  chunk.metadata.page_number = std::nullopt;
  chunk.metadata.chunk_number = chunk_number;
  chunk.metadata.start_pos = start;
  chunk.metadata.end_pos = end;
  chunk.metadata.extra = {{"source_type", "document"}};
  return chunk;
}

// The pieces follow each other without overlapping. Letting the piece
// before the last run to the end of the text, beside a last piece of the
// remainder, would store the end of the text twice, once with positions
// past the text's end.
std::vector<std::string_view> char_windows(std::string_view text, size_t chunk_size) {
  // A size of zero would never advance `from`, and the loop would not end.
  if (chunk_size == 0) chunk_size = 1;
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = from;
    for (size_t n = 0; n < chunk_size && to < text.size(); ++n) to += char_len(text.substr(to));
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  return pieces;
}

void emit_char_windows(const ChunkerSettings& settings, std::string_view piece, std::vector<DocumentChunk>& out,
                       const std::optional<std::string>& filename, uint32_t& counter, uint64_t base) {
  const size_t size = settings.chunk_size == 0 ? 1 : settings.chunk_size;
  const std::vector<size_t> starts = char_starts(piece);
  const size_t n = starts.size() - 1;  // characters in the piece
  Emitter emitter{out, filename, counter};
  for (size_t t = 0; t < n; t += size) {
    const size_t m = std::min(t + size, n);
    // The test covers the window without its overlap; otherwise a blank window would be emitted
    // just for repeating earlier text.
    if (pv::is_unicode_blank(piece.substr(starts[t], starts[m] - starts[t]))) continue;
    // With size 800 and overlap 100, the window at t = 800 of a 1700-character piece holds
    // characters 700 to 1600 but is recorded as 800 to 1600.
    const size_t w = t >= settings.chunk_overlap ? t - settings.chunk_overlap : 0;
    // The window's character indices are added to the piece's byte offset.
    emitter.emit(piece.substr(starts[w], starts[m] - starts[w]), base + t, base + m);
  }
}

void split_recursive(const ChunkerSettings& settings, std::string_view text, size_t separator_index,
                     std::vector<DocumentChunk>& out, const std::optional<std::string>& filename, uint32_t& counter,
                     uint64_t base) {
  Emitter emitter{out, filename, counter};
  if (text.size() <= settings.chunk_size) {
    if (!pv::is_unicode_blank(text)) emitter.emit(text, base);
    return;
  }
  // The recursion below stops at the last separator, so this serves an empty separator list or a
  // direct call with a larger index.
  if (separator_index >= settings.separators.size()) {
    emit_char_windows(settings, text, out, filename, counter, base);
    return;
  }
  const std::string& sep = settings.separators[separator_index];
  const bool last_level = separator_index + 1 >= settings.separators.size();
  const std::vector<std::string_view> pieces =
      sep.empty() ? char_windows(text, settings.chunk_size) : split_on(text, sep);

  std::string current;
  uint64_t current_start = 0;
  uint64_t offset = base;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::string_view piece = pieces[k];
    const size_t with_sep = piece.size() + (k + 1 < pieces.size() ? sep.size() : 0);
    // The following separator counts too: 799 bytes before "\n\n" make 801, above 800. The next
    // level then gets the bare 799 bytes and emits them whole.
    if (with_sep > settings.chunk_size) {
      // The merged text precedes this piece, so it must go out first to keep chunks and numbers in
      // document order.
      if (!current.empty()) {
        emitter.emit(current, current_start);
        current.clear();
      }
      if (!last_level) {
        split_recursive(settings, piece, separator_index + 1, out, filename, counter, offset);
      } else {
        emit_char_windows(settings, piece, out, filename, counter, offset);
      }
    } else if (!pv::is_unicode_blank(piece)) {
      // A separator is counted even when `current` is empty, so a last piece of exactly 800 bytes
      // also comes here, with nothing to emit before it.
      if (current.size() + sep.size() + piece.size() > settings.chunk_size) {
        if (!current.empty()) emitter.emit(current, current_start);
        current.assign(piece);
        current_start = offset;
      } else if (!current.empty()) {
        current.append(sep);
        current.append(piece);
      } else {
        current.assign(piece);
        current_start = offset;
      }
    }
    // Blank pieces are dropped but still advance the offset, so later pieces keep their true
    // start.
    offset += with_sep;
  }
  if (!current.empty()) emitter.emit(current, current_start);
}

std::vector<DocumentChunk> chunk_document(const ChunkerSettings& settings, std::string_view text,
                                          std::optional<std::string> filename) {
  // The pieces are views into this string, so it must live until the splitting ends; make_chunk
  // copies the text it keeps.
  const std::string normalized = collapse_newline_runs(text);
  std::vector<DocumentChunk> out;
  uint32_t counter = 0;
  split_recursive(settings, normalized, 0, out, filename, counter, 0);
  return out;
}

}  // namespace parlevox::rag::chunking
