/*
 * Checks how a document is cut into chunks and where each chunk says it came from. chunk_document
 * collapses runs of line feeds, splits by the separators from paragraph down to character, and
 * joins small pieces again up to the chunk size. A piece still above that size in bytes goes
 * through emit_char_windows, which adds an overlap. Merged chunks carry byte positions in the
 * collapsed text, while windows add character counts to a byte base, so the expected spans depend
 * on which path a text took.
 */
#include "rag/chunking.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pv/base/utf8.h"

namespace {

using parlevox::rag::DocumentChunk;
namespace chunking = parlevox::rag::chunking;

// "abc...zabc..." of `n` bytes, so that a slice shows where it was taken.
std::string letters(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (from + i) % 26));
  return s;
}

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s.append(unit);
  return s;
}

// A chunk without its id, which differs on every run. The text may be longer than end - start,
// because a window's text also carries the overlap before its start and because window positions
// count characters.
struct Span {
  uint64_t start;
  uint64_t end;
  std::string text;
  friend bool operator==(const Span&, const Span&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << "[" << s.start << ", " << s.end << ") \"" << s.text.substr(0, 20) << "\"… (" << s.text.size()
              << " bytes)";
  }
};

std::vector<Span> spans(const std::vector<DocumentChunk>& chunks) {
  std::vector<Span> out;
  for (const auto& c : chunks) out.push_back({c.metadata.start_pos, c.metadata.end_pos, c.text});
  return out;
}

struct ChunkCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  std::vector<Span> expected;
};

class ChunkDocumentTable : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkDocumentTable, PositionsAndTexts) {
  const ChunkCase& c = GetParam();
  auto chunks = chunking::chunk_document(chunking::default_chunker_settings(), c.text, "doc.txt");
  EXPECT_EQ(spans(chunks), c.expected);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].metadata.chunk_number, static_cast<uint32_t>(i));
    EXPECT_TRUE(pv::is_valid_utf8(chunks[i].text)) << "chunk " << i;
  }
}

std::vector<ChunkCase> chunk_cases() {
  // In ThreeParagraphs 500 + 2 + 400 bytes exceed 800, so a stands alone, while 400 + 2 + 100 =
  // 502 fits and b and c share the chunk from 502 to 1004.
  const std::string a = letters(500), b = letters(400, 1), c = letters(100, 2);
  const std::string p0 = letters(100), p799 = letters(799, 3), p50 = letters(50, 4);
  const std::string l1 = letters(500, 5), l2 = letters(500, 6);
  const std::string word = letters(1900);
  const std::string e800 = repeat("é", 800), e200 = repeat("é", 200);
  // Positions include the separators. For the blank paragraph, 500 + 2 + 3 + 2 puts b at 507,
  // although the spaces themselves give no chunk. For the long paragraph, 50 + 2 = 52 starts l1,
  // and the line feed at 552 puts l2 at 553.
  return {
      {"Empty", "", {}},
      {"OnlyUnicodeSpace", " \t\n\n\n\r\n\u00a0\u3000 ", {}},
      {"ShortTextKeepsItsSpace", "  Bonjour à tous \n", {{0, 19, "  Bonjour à tous \n"}}},
      {"ExactlyTheSize", letters(800), {{0, 800, letters(800)}}},
      {"ThreeParagraphs", a + "\n\n" + b + "\n\n" + c, {{0, 500, a}, {502, 1004, b + "\n\n" + c}}},
      {"NewlineRunCollapsed", "abcdef\n\n\n\nghijk", {{0, 13, "abcdef\n\nghijk"}}},
      {"BlankParagraphStillAdvancesOffsets", a + "\n\n   \n\n" + b, {{0, 500, a}, {507, 907, b}}},
      {"ParagraphOf799BytesIsOversizedWithItsSeparator",
       p0 + "\n\n" + p799 + "\n\n" + p50,
       {{0, 100, p0}, {102, 901, p799}, {903, 953, p50}}},
      {"LongParagraphSplitAtLineFeeds", p50 + "\n\n" + l1 + "\n" + l2, {{0, 50, p50}, {52, 552, l1}, {553, 1053, l2}}},
      {"WordLongerThanTheSizeCutIntoCharacterPieces",
       word,
       {{0, 800, word.substr(0, 800)}, {800, 1600, word.substr(800, 800)}, {1600, 1900, word.substr(1600)}}},
      // 800 two-byte characters exceed 800 bytes: the piece goes to the
      // windows whole, whose positions count characters; the rest is merged
      // at its byte offset. No cut falls inside a character.
      {"AccentedWordCutAtCharacters", e800 + e200, {{0, 800, e800}, {1600, 2000, e200}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Chunker, ChunkDocumentTable, ::testing::ValuesIn(chunk_cases()),
                         [](const auto& info) { return info.param.name; });

struct WindowCase {
  std::string name;
  std::string piece;
  uint64_t base;
  std::vector<Span> expected;
};

class CharWindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CharWindowTable, OverlappingWindows) {
  const WindowCase& c = GetParam();
  std::vector<DocumentChunk> out;
  uint32_t counter = 4;
  chunking::emit_char_windows(chunking::default_chunker_settings(), c.piece, out, "f.md", counter, c.base);
  EXPECT_EQ(spans(out), c.expected);
  // Two of the three windows of BlankWindowSkipped give chunks, so the counter ends at 6: a
  // skipped window takes no number.
  EXPECT_EQ(counter, 4 + static_cast<uint32_t>(out.size()));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].metadata.chunk_number, 4 + static_cast<uint32_t>(i));
}

// Windows start at 0, 800 and 1600 characters. Each text after the first begins 100 characters
// early, so the second holds characters 700 to 1600 while its position says 800 to 1600.
std::vector<WindowCase> window_cases() {
  const std::string s = letters(1900);
  const std::string e = repeat("é", 1900);  // two bytes per character
  // The middle window is all spaces, though the overlap before it is letters. It is skipped, so
  // the overlap does not count in judging a window blank. The third text still starts at 1500,
  // inside the spaces.
  const std::string gap = letters(800) + std::string(800, ' ') + letters(300);
  return {
      {"NineteenHundredCharacters",
       s,
       0,
       {{0, 800, s.substr(0, 800)}, {800, 1600, s.substr(700, 900)}, {1600, 1900, s.substr(1500)}}},
      {"BaseIsAdded",
       s,
       1000,
       {{1000, 1800, s.substr(0, 800)}, {1800, 2600, s.substr(700, 900)}, {2600, 2900, s.substr(1500)}}},
      // Windows count characters, and so do their positions.
      {"AccentedCharacters",
       e,
       0,
       {{0, 800, e.substr(0, 1600)}, {800, 1600, e.substr(1400, 1800)}, {1600, 1900, e.substr(3000)}}},
      {"BlankWindowSkipped", gap, 0, {{0, 800, gap.substr(0, 800)}, {1600, 1900, gap.substr(1500)}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Chunker, CharWindowTable, ::testing::ValuesIn(window_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CharWindows, CutsAtCharacterBoundaries) {
  using V = std::vector<std::string_view>;
  // The windows are views into the argument, so the text must outlive them. An empty text gives no
  // window instead of an empty one.
  EXPECT_EQ(chunking::char_windows("", 3), V{});
  EXPECT_EQ(chunking::char_windows("abcdefg", 3), (V{"abc", "def", "g"}));
  EXPECT_EQ(chunking::char_windows("éàüçœ", 2), (V{"éà", "üç", "œ"}));
  EXPECT_EQ(chunking::char_windows("a€😀b", 2), (V{"a€", "😀b"}));
  // A stray byte counts as one character and never swallows its neighbour.
  EXPECT_EQ(chunking::char_windows("\xff"
                                   "é"
                                   "a",
                                   2),
            (V{"\xff"
               "é",
               "a"}));
}

TEST(CollapseNewlineRuns, OnlyLineFeedRunsOfThreeOrMore) {
  EXPECT_EQ(chunking::collapse_newline_runs("a\n\n\n\n\nb\n\n\nc\n\nd\ne"), "a\n\nb\n\nc\n\nd\ne");
  EXPECT_EQ(chunking::collapse_newline_runs("\n\n\n"), "\n\n");
  // Each carriage return interrupts the run, so no three line feeds stand together and the text
  // stays as it is.
  EXPECT_EQ(chunking::collapse_newline_runs("\r\n\r\n\r\n"), "\r\n\r\n\r\n");
}

// A French document with accents on every level: paragraphs, lines and
// words. Every chunk must be whole UTF-8 and, since nothing blank sits inside
// it, the exact bytes of the normalized text between its positions.
TEST(ChunkDocument, FrenchTextNeverCutInsideACharacter) {
  const std::string sentence = "L'été dernier, les élèves ont étudié à l'école où ça coûtait très cher. ";
  std::string text;
  for (int p = 0; p < 10; ++p) {
    // The sentence is 84 bytes. From p = 7 a line holds at least ten of them, 840 bytes, which is
    // over the chunk size, so the line itself has to be split at spaces.
    for (int line = 0; line < 4; ++line) text += repeat(sentence, 3 + p) + "\n";
    text += "\n\n\n";
  }
  const std::string word = repeat("àéèêëîïôûùç", 120);  // one word of 1,320 characters, 2,640 bytes
  text += word;
  const std::string normalized = chunking::collapse_newline_runs(text);
  const uint64_t word_at = normalized.size() - word.size();
  auto chunks = chunking::chunk_document(chunking::default_chunker_settings(), text, "cours.txt");
  ASSERT_GT(chunks.size(), 5u);
  uint64_t last_end = 0;
  // Leaves out the last two chunks, which come from the long word. Adding to i avoids an unsigned
  // subtraction that would wrap for a short list.
  for (size_t i = 0; i + 2 < chunks.size(); ++i) {
    // The merged chunks: byte positions of their own text.
    const auto& c = chunks[i];
    SCOPED_TRACE(c.metadata.chunk_number);
    EXPECT_TRUE(pv::is_valid_utf8(c.text));
    // Not equality, because the separator between two chunks belongs to neither.
    EXPECT_GE(c.metadata.start_pos, last_end);
    EXPECT_EQ(normalized.substr(c.metadata.start_pos, c.metadata.end_pos - c.metadata.start_pos), c.text);
    last_end = c.metadata.end_pos;
  }
  EXPECT_LE(last_end, word_at);
  // The word is cut into character pieces of 800 (1,600 bytes) and 520; each
  // is one window, whose positions add character indices to the piece's byte
  // offset.
  const auto& first = chunks[chunks.size() - 2];
  const auto& second = chunks.back();
  EXPECT_EQ(first.text, word.substr(0, 1600));
  EXPECT_EQ(first.metadata.start_pos, word_at);
  EXPECT_EQ(first.metadata.end_pos, word_at + 800);
  EXPECT_EQ(second.text, word.substr(1600));
  EXPECT_EQ(second.metadata.start_pos, word_at + 1600);
  // 520 characters are 1,040 bytes, still over 800, so this piece is windowed too and its length
  // counts characters. The 200 accented letters of AccentedWordCutAtCharacters take 400 bytes and
  // are merged with byte positions instead.
  EXPECT_EQ(second.metadata.end_pos, word_at + 1600 + 520);
}

TEST(ChunkDocument, MetadataIdsAndNumbering) {
  const auto settings = chunking::default_chunker_settings();
  const std::string text = letters(500) + "\n\n" + letters(600) + "\n\n" + letters(700);
  auto first = chunking::chunk_document(settings, text, "notes.md");
  auto second = chunking::chunk_document(settings, text, "notes.md");
  auto unnamed = chunking::chunk_document(settings, "court", std::nullopt);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].metadata.chunk_number, 0);
  EXPECT_EQ(unnamed[0].metadata.filename, std::nullopt);

  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (const auto* list : {&first, &second, &unnamed}) {
    for (const auto& c : *list) {
      EXPECT_TRUE(std::regex_match(c.id, v4)) << c.id;
      ids.insert(c.id);
    }
  }
  // The set drops duplicates, so equal sizes mean that no id repeats, not even between two runs
  // over the same text.
  EXPECT_EQ(ids.size(), first.size() + second.size() + unnamed.size());

  EXPECT_EQ(spans(first), spans(second));
  for (size_t i = 0; i < first.size(); ++i) {
    const auto& m = first[i].metadata;
    EXPECT_EQ(m.chunk_number, static_cast<uint32_t>(i));
    EXPECT_EQ(m.filename, "notes.md");
    EXPECT_EQ(m.page_number, std::nullopt);
    EXPECT_EQ(m.extra, (std::map<std::string, std::string>{{"source_type", "document"}}));
  }
}

TEST(ChunkDocument, ManyIdsAreDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.insert(chunking::make_chunk("x", std::nullopt, 0, 0, 1).id);
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(ChunkerSettings, FixedDefaults) {
  const auto s = chunking::default_chunker_settings();
  EXPECT_EQ(s.separators, (std::vector<std::string>{"\n\n", "\n", " ", ""}));
  EXPECT_EQ(s.chunk_size, 800u);
  EXPECT_EQ(s.chunk_overlap, 100u);
  const auto again = chunking::default_chunker_settings();
  EXPECT_EQ(again.separators, s.separators);
  EXPECT_EQ(again.chunk_size, s.chunk_size);
  EXPECT_EQ(again.chunk_overlap, s.chunk_overlap);
}

// Settings a caller may build by hand: no separator, or a size of 0, still
// end and cover the text.
TEST(ChunkerSettings, DegenerateSettingsStillEnd) {
  // With no separator the text goes to the windows: [4, 8) gets one character of overlap and reads
  // "defgh", and the last window [8, 10) reads "hij".
  chunking::ChunkerSettings none{.separators = {}, .chunk_size = 4, .chunk_overlap = 1};
  EXPECT_EQ(spans(chunking::chunk_document(none, "abcdefghij", std::nullopt)),
            (std::vector<Span>{{0, 4, "abcd"}, {4, 8, "defgh"}, {8, 10, "hij"}}));
  // A size of 0 acts like 1 here: every character but the space becomes a chunk, and the space
  // still takes position 2.
  chunking::ChunkerSettings zero{.separators = {" "}, .chunk_size = 0, .chunk_overlap = 0};
  EXPECT_EQ(spans(chunking::chunk_document(zero, "ab c", std::nullopt)),
            (std::vector<Span>{{0, 1, "a"}, {1, 2, "b"}, {3, 4, "c"}}));
}

}  // namespace
