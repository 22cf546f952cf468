/*
 * Drives the compressor and decompressor end to end, and the learning steps behind them one at a
 * time. Round-trip tests build a Column, pass it through compress() to a Coded and through
 * decompress() back to a Column, then compare bytes and offsets. The library cuts the output lists
 * to what it produced, so the helpers allocate generously and the tests read the final sizes as
 * results. Learning tests assemble a SymbolTable by hand: symbols are added first, then finalize()
 * runs, and only then is the table written or used for coding. Decoder tests forge stored tables
 * with make_table() and inspect the status that decode() returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fsst/fsst.h"
#include "fsst/symbol_table.h"

namespace fsst {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Strings laid end to end: string i spans offsets[i] to offsets[i + 1], so n strings need n + 1
// offsets and the list starts with a 0. Tests that want other shapes, such as a first offset of 5,
// overwrite `offsets` directly; row() needs both ends within `bytes`.
struct Column {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets{0};
  void add(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    // Adding an empty string repeats the last offset. Offsets are 32-bit signed, so a column has
    // to stay below 2 GiB; the largest one here is 12 MiB.
    offsets.push_back(int32_t(bytes.size()));
  }
  std::string row(size_t i) const { return std::string(bytes.begin() + offsets[i], bytes.begin() + offsets[i + 1]); }
};

// What one compression yields. `table` has its required length from the start because the coder
// refuses a longer or shorter one; `bytes` and `offsets` need room from the caller before the
// call.
struct Coded {
  std::vector<uint8_t> table = std::vector<uint8_t>(FSST_SYMBOL_TABLE_SIZE, 0);
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

// Fills the whole seed with one value, so a test names a repeatable run by a single small number.
Seed seed_of(uint8_t v) {
  Seed s{};
  s.fill(v);
  return s;
}

// Compresses with the callers' twice-the-input output lists.
Coded compress(const Column& c, uint8_t seed = 1) {
  Coded out;
  // An escaped byte takes two bytes of output, so twice the input holds even a column in which no
  // symbol ever matches.
  out.bytes.assign(2 * c.bytes.size(), 0);
  out.offsets.assign(2 * c.offsets.size(), 0);
  auto r = fsst_compress_with_seed(seed_of(seed), out.table, c.bytes, c.offsets, out.bytes, out.offsets);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. On failure the caller still gets `out` and goes on.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// Decompresses with output room for the largest expansion.
Column decompress(const Coded& c) {
  Column out;
  // One code stands for at most 8 bytes. The floor of 1 keeps the lists non-empty for a column
  // without codes; the decoder then cuts them back, as the empty-string test checks.
  out.bytes.assign(std::max<size_t>(8 * c.bytes.size(), 1), 0);
  out.offsets.assign(std::max<size_t>(c.offsets.size(), 1), 0);
  auto r = fsst_decompress(c.table, c.bytes, c.offsets, out.bytes, out.offsets);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// Reads the first 8 table bytes as a little-endian number: the symbol count is the lowest byte,
// the coded flag is bits 24-31 and the magic is the top four bytes.
uint64_t header_of(const std::vector<uint8_t>& table) { return load_le64(table.data()); }

// Rows drawn from `words` until the column holds at least `min_bytes`.
Column text_column(const std::vector<std::string>& words, size_t min_bytes, uint32_t seed, size_t words_per_row) {
  // The sequence of mt19937 is fixed by the C++ standard and is reduced with % instead of a
  // library distribution, so equal arguments give equal columns. `words` must not be empty and
  // must hold some non-empty word, or the loop could not finish.
  std::mt19937 gen(seed);
  Column c;
  while (c.bytes.size() < min_bytes) {
    std::string row;
    // One to `words_per_row` words. Rows are added whole, so the column can end up to one row,
    // less a byte, above `min_bytes`.
    size_t n = 1 + gen() % words_per_row;
    for (size_t i = 0; i < n; ++i) {
      if (i) row += ' ';
      row += words[gen() % words.size()];
    }
    c.add(row);
  }
  return c;
}

const std::vector<std::string> kFrench = {
    "le",        "la",      "les",          "des",        "une",      "document", "fichier",    "réponse",
    "question",  "modèle",  "conversation", "recherche",  "passage",  "été",      "à",          "être",
    "très",      "avec",    "pour",         "dans",       "l'index",  "données",  "Parlevox",   "bibliothèque",
    "rapport",   "annuel",  "chapitre",     "paragraphe", "élément",  "déjà",     "où",         "ça",
    "vérifier",  "envoyer", "télécharger",  "dossier",    "mémoire",  "numéro",   "2024-03-15", "/home/user/",
    "Documents", ".pdf",    ".docx",        "Économie",   "français", "problème", "système",    "connexion"};

// Lines of text files of the repository: real prose and code.
std::vector<std::string> repository_lines() {
  // The lines lose their newline and blank lines stay in as empty strings. The text changes with
  // the repository and directory order is unspecified, so tests may rely on loose bounds only, not
  // on exact output.
  std::vector<std::string> lines;
  std::filesystem::path root(PV_SOURCE_ROOT);
  std::vector<std::filesystem::path> files = {root / "README.md", root / "fsst/src/fsst/fsst.h",
                                              root / "fsst/src/fsst/symbol_table.cc"};
  for (const auto& e : std::filesystem::directory_iterator(root / "platform/base/src/pv/base"))
    files.push_back(e.path());
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(Compress, SmallInputIsStoredAsItStands) {
  // Offsets need not start at 0 and are kept as they are.
  Column c;
  // One byte below the threshold, so the column is stored. The offsets leave gaps before 5 and
  // after 4000000, yet the stored form must return the whole buffer, uncovered bytes included.
  c.bytes.assign(FSST_LEAST_INPUT_SIZE - 1, 'x');
  c.offsets = {5, 10, 10, 4000000};
  Coded out = compress(c);
  EXPECT_EQ(header_of(out.table), 0x4653535400000000ULL);
  EXPECT_TRUE(std::all_of(out.table.begin() + 8, out.table.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(out.bytes, c.bytes);
  EXPECT_EQ(out.offsets, c.offsets);
  Column back = decompress(out);
  EXPECT_EQ(back.bytes, c.bytes);
  EXPECT_EQ(back.offsets, c.offsets);

  // The entry point that seeds from the system gives the same stored form.
  Coded sys;
  // Output lists of exactly the input's lengths are enough for the stored form, unlike the doubled
  // ones that compress() hands over.
  sys.bytes.assign(c.bytes.size(), 0);
  sys.offsets.assign(c.offsets.size(), 0);
  ASSERT_TRUE(fsst_compress(sys.table, c.bytes, c.offsets, sys.bytes, sys.offsets).has_value());
  EXPECT_EQ(sys.table, out.table);
}

TEST(Compress, InputAtTheThresholdIsCoded) {
  // The 64 bytes of slack absorb the overshoot of the last drawn row. The filler's length below is
  // an unsigned subtraction, so the text must end at or under the threshold; a new seed or word
  // list has to keep that true.
  Column c = text_column(kFrench, FSST_LEAST_INPUT_SIZE - 64, 7, 12);
  c.add("");
  c.add("");
  c.add(std::string(FSST_LEAST_INPUT_SIZE - c.bytes.size(), 'z'));
  ASSERT_EQ(c.bytes.size(), FSST_LEAST_INPUT_SIZE);
  Coded out = compress(c);
  // Bytes 3-7: the coded flag and the magic.
  EXPECT_THAT(std::vector<uint8_t>(out.table.begin() + 3, out.table.begin() + 8),
              ElementsAre(1, 0x54, 0x53, 0x53, 0x46));
  const uint32_t n = out.table[0];
  ASSERT_GT(n, 0u);
  const uint8_t terminator = out.table[1];
  for (uint32_t k = 0; k < n; ++k) {
    // After the 8-byte header come n values of 8 bytes, then n length bytes. With n = 200, say,
    // symbol 3 has its value at 8 + 24 = 32 and its length at 8 + 1600 + 3 = 1611.
    uint32_t len = out.table[8 + 8 * n + k];
    ASSERT_GE(len, 1u);
    ASSERT_LE(len, 8u);
    // Bytes beyond the length are zero; longer symbols never hold the terminator.
    uint64_t v = load_le64(out.table.data() + 8 + 8 * k);
    if (len < 8) {
      EXPECT_EQ(v >> (8 * len), 0u);
    }
    for (uint32_t b = 0; len > 1 && b < len; ++b) EXPECT_NE(uint8_t(v >> (8 * b)), terminator);
  }
  EXPECT_TRUE(std::all_of(out.table.begin() + 8 + 9 * n, out.table.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(out.offsets.size(), c.offsets.size());
  EXPECT_EQ(out.offsets[0], 0);
  EXPECT_EQ(size_t(out.offsets.back()), out.bytes.size());
  // The two empty strings take no code bytes.
  size_t last = c.offsets.size() - 1;
  // offsets[last - 1] is where the filler row starts, which is also the end of the second empty
  // string; last - 2 and last - 3 are the end and start of the first one.
  EXPECT_EQ(out.offsets[last - 1], out.offsets[last - 2]);
  EXPECT_EQ(out.offsets[last - 2], out.offsets[last - 3]);
  EXPECT_LT(out.bytes.size(), c.bytes.size() / 2);
  Column back = decompress(out);
  EXPECT_EQ(back.bytes, c.bytes);
  EXPECT_EQ(back.offsets, c.offsets);
}

TEST(Compress, RoundTripsCorpora) {
  // The ratio limits are upper bounds on coded size, loose enough to survive another sample or
  // table. They catch a table that learned little, which a round trip alone would not notice.
  struct Case {
    const char* name;
    Column column;
    double max_ratio;  // coded bytes over plain bytes
  };
  std::mt19937 gen(42);
  Column random_bytes;
  while (random_bytes.bytes.size() < FSST_LEAST_INPUT_SIZE) {
    // Lengths run from 0 to 39, so empty rows occur too. Bytes without a symbol cost two, hence
    // the limit of 2.0 for this column.
    std::string s(gen() % 40, '\0');
    for (auto& ch : s) ch = char(gen());
    random_bytes.add(s);
  }
  Column long_rows;  // rows of several windows, some with 0xFF bytes
  while (long_rows.bytes.size() < FSST_LEAST_INPUT_SIZE) {
    // Rows of at least 500 bytes. Plain bytes of value 0xFF equal the escape code, so they have to
    // come back as data and must not be taken for an escape.
    std::string s;
    size_t n = 500 + gen() % 3000;
    while (s.size() < n) s += kFrench[gen() % kFrench.size()] + (gen() % 5 == 0 ? "\xFF" : " ");
    long_rows.add(s);
  }
  Column mostly_empty;  // nine rows in ten are empty
  while (mostly_empty.bytes.size() < FSST_LEAST_INPUT_SIZE) {
    mostly_empty.add(gen() % 10 == 0 ? kFrench[gen() % kFrench.size()] + "/" + std::to_string(gen() % 1000) : "");
  }
  Column one_byte;
  // A single row of one letter. A symbol of eight letters would bring the ratio to 1/8 = 0.125;
  // the limit of 0.2 leaves room for the shorter pieces at window ends.
  one_byte.add(std::string(FSST_LEAST_INPUT_SIZE + 3, 'a'));
  std::vector<Case> cases = {
      {"french words", text_column(kFrench, FSST_LEAST_INPUT_SIZE + 1000, 1, 8), 0.6},
      {"repository lines", text_column(repository_lines(), FSST_LEAST_INPUT_SIZE, 2, 1), 0.8},
      {"random bytes", std::move(random_bytes), 2.0},
      {"long rows", std::move(long_rows), 0.7},
      {"mostly empty", std::move(mostly_empty), 0.8},
      {"one long run", std::move(one_byte), 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coded out = compress(c.column, 3);
    // Without this check a column kept in stored form would also round-trip, and the coder would
    // go untested.
    ASSERT_EQ(out.table[3], 1);
    EXPECT_LE(double(out.bytes.size()), c.max_ratio * double(c.column.bytes.size()));
    Column back = decompress(out);
    ASSERT_EQ(back.offsets, c.column.offsets);
    ASSERT_TRUE(back.bytes == c.column.bytes);
    // Equal seeds give equal results; the bytes are free to differ otherwise.
    Coded again = compress(c.column, 3);
    EXPECT_EQ(again.table, out.table);
    EXPECT_EQ(again.bytes, out.bytes);
  }
}

TEST(Compress, SystemSeededCallsDecodeAlike) {
  Column c = text_column(kFrench, FSST_LEAST_INPUT_SIZE, 9, 6);
  // The two results are not compared with each other: the seed comes from the system, so tables
  // and codes may differ while both must decode to the same column.
  for (int i = 0; i < 2; ++i) {
    Coded out;
    out.bytes.assign(2 * c.bytes.size(), 0);
    out.offsets.assign(2 * c.offsets.size(), 0);
    ASSERT_TRUE(fsst_compress(out.table, c.bytes, c.offsets, out.bytes, out.offsets).has_value());
    Column back = decompress(out);
    EXPECT_TRUE(back.bytes == c.bytes);
    EXPECT_EQ(back.offsets, c.offsets);
  }
}

// Splits string `i` of a coded column into the lengths of its symbols.
std::vector<size_t> symbol_lengths(const Coded& c, size_t i) {
  // Assumes a coded table and offsets that fit `bytes`. The n lengths start at 8 + 8 * n, right
  // behind the values.
  const uint32_t n = c.table[0];
  std::vector<size_t> lens;
  for (int32_t p = c.offsets[i]; p < c.offsets[i + 1]; ++p) {
    uint8_t code = c.bytes[p];
    if (code == FSST_ESC) {
      // Steps over the literal byte, so an escape and its byte count as one symbol of length 1. A
      // code at or above n would add length 0.
      ++p;
      lens.push_back(1);
    } else {
      lens.push_back(code < n ? c.table[8 + 8 * n + code] : 0);
    }
  }
  return lens;
}

TEST(Compress, LongStringsAreCodedInWindowsOf511Bytes) {
  // The repeated pattern gives symbols that would straddle byte 511.
  std::string pattern;
  while (pattern.size() < 600) pattern += "abcdefg-";
  pattern.resize(600);
  Column c;
  while (c.bytes.size() < FSST_LEAST_INPUT_SIZE) c.add(pattern);
  Coded out = compress(c);
  ASSERT_EQ(out.table[3], 1);
  // Running sums of the symbol lengths are the plain positions at which symbols end. The pattern
  // repeats every 8 bytes and 504 = 63 * 8, so an 8-byte symbol starting at 504 would cover byte
  // 511; the window limit forces a symbol to end exactly at 511 instead.
  std::vector<size_t> lens = symbol_lengths(out, 0);
  std::vector<size_t> ends;
  size_t pos = 0;
  for (size_t l : lens) ends.push_back(pos += l);
  EXPECT_EQ(pos, 600u);
  EXPECT_NE(std::find(ends.begin(), ends.end(), 511u), ends.end());
  Column back = decompress(out);
  EXPECT_EQ(back.row(0), pattern);
}

TEST(Compress, RefusesBadArguments) {
  // A valid column at the threshold; the cases below depart from it in one argument at a time. An
  // offset may equal the buffer size of 4194304, as this one's last does, but not exceed it.
  Column big;
  big.bytes.assign(FSST_LEAST_INPUT_SIZE, 'q');
  big.offsets = {0, int32_t(FSST_LEAST_INPUT_SIZE)};
  struct Case {
    const char* name;
    size_t table;
    size_t out_bytes;
    size_t out_offsets;
    std::vector<int32_t> offsets;
    const char* message;
  };
  const int32_t size = int32_t(FSST_LEAST_INPUT_SIZE);
  std::vector<Case> cases = {
      {"table too short", 2311, 2 * big.bytes.size(), 4, big.offsets,
       "the symbol table buffer for FSST encoder must have size 2312"},
      {"table too long", 2313, 2 * big.bytes.size(), 4, big.offsets,
       "the symbol table buffer for FSST encoder must have size 2312"},
      {"output shorter than input", 2312, big.bytes.size() - 1, 4, big.offsets,
       "output buffer too small for FSST encoder"},
      {"too few output offsets", 2312, 2 * big.bytes.size(), 1, big.offsets,
       "output offsets buffer too small for FSST encoder"},
      {"one offset", 2312, 2 * big.bytes.size(), 4, {0}, "the FSST encoder needs at least two input offsets, got 1"},
      {"offset past the end",
       2312,
       2 * big.bytes.size(),
       4,
       {0, size + 1},
       "input offset 4194305 at index 1 is outside the 4194304 bytes of the buffer"},
      {"negative offset",
       2312,
       2 * big.bytes.size(),
       4,
       {-1, 3},
       "input offset -1 at index 0 is outside the 4194304 bytes of the buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> table(c.table, 0), out(c.out_bytes, 0);
    std::vector<int32_t> out_offsets(c.out_offsets, 0);
    auto r = fsst_compress_with_seed(seed_of(1), table, big.bytes, c.offsets, out, out_offsets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Even small inputs need the right table size.
  std::vector<uint8_t> table(100, 0), out;
  // Both output lists are empty as well, so the expected message also fixes that the table size is
  // what gets reported.
  std::vector<int32_t> out_offsets;
  std::vector<uint8_t> small = {1, 2, 3};
  std::vector<int32_t> small_offsets = {0, 3};
  auto r = fsst_compress(table, small, small_offsets, out, out_offsets);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(),
            "Error { kind: InvalidInput, message: \"the symbol table buffer for FSST encoder must have size 2312\" }");
}

TEST(Compress, OutputAsLongAsTheInput) {
  // Text that shortens fits, down to its last code.
  Column text = text_column(kFrench, FSST_LEAST_INPUT_SIZE, 4, 5);
  Coded fits;
  // The shortest output the coder accepts up front; one byte less is refused in
  // RefusesBadArguments.
  fits.bytes.assign(text.bytes.size(), 0);
  fits.offsets.assign(text.offsets.size(), 0);
  ASSERT_TRUE(
      fsst_compress_with_seed(seed_of(4), fits.table, text.bytes, text.offsets, fits.bytes, fits.offsets).has_value());
  EXPECT_TRUE(decompress(fits).bytes == text.bytes);
  // Escapes need two bytes per input byte: random bytes overflow, and the
  // failure says so.
  std::mt19937 gen(5);
  Column c;
  std::string s(FSST_LEAST_INPUT_SIZE, '\0');
  for (auto& ch : s) ch = char(gen());
  c.add(s);
  std::vector<uint8_t> table(FSST_SYMBOL_TABLE_SIZE, 0), out(c.bytes.size(), 0);
  std::vector<int32_t> out_offsets(2, 0);
  // The stored form would fit in this output, so the error shows that a table was learned here and
  // that room ran out while coding. The 12 MiB row in RowsNoTableCanShortenAreStored ends
  // differently, in stored form.
  auto r = fsst_compress_with_seed(seed_of(2), table, c.bytes, c.offsets, out, out_offsets);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "output buffer too small for FSST encoder");
}

TEST(Compress, ColumnsOfEmptyStringsRoundTrip) {
  // No sample byte can be drawn: sampling still ends, and nothing is coded.
  Column c;
  // The buffer reaches the threshold although no row covers any of it: 1000 zero offsets describe
  // 999 empty strings.
  c.bytes.assign(FSST_LEAST_INPUT_SIZE, 'e');
  c.offsets.assign(1000, 0);
  Coded out = compress(c);
  EXPECT_TRUE(out.bytes.empty());
  EXPECT_EQ(out.offsets, c.offsets);
  Column back = decompress(out);
  EXPECT_EQ(back.offsets, c.offsets);
  // Bytes outside the rows do not survive coding, whereas the stored form keeps them. That is why
  // this test compares offsets and not the original buffer.
  EXPECT_TRUE(back.bytes.empty());
}

TEST(Compress, RowsNoTableCanShortenAreStored) {
  // One long row of random bytes: every learned table saves less than the
  // learning's floor, so no table is chosen. The column is kept as it is.
  std::mt19937_64 gen(11);
  Column c;
  // The length is a multiple of 8, so the 8-byte copies below fill the row without running past
  // its end.
  std::string row(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < row.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(row.data() + i, &v, 8);
  }
  c.add(row);
  Sample s;
  s.bytes = c.bytes;
  // The shape draw_sample() promises: the row itself, then an empty string that closes the sample.
  // The three offsets and 12582912 bytes reappear in the expected message.
  s.offsets = {0, c.bytes.size(), c.bytes.size()};
  auto r = build_symbol_table(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "Fsst failed to build symbol table, input len: 12582912, input_offsets len: 3");

  // Failing to learn a table is an error only to a direct caller of the builder. Compression of
  // the same column still succeeds, and the header is the bare magic with count and coded flag
  // zero.
  Coded out = compress(c);
  EXPECT_EQ(header_of(out.table), FSST_MAGIC);
  EXPECT_TRUE(out.bytes == c.bytes);
  EXPECT_EQ(out.offsets, c.offsets);
}

TEST(Learning, TerminatorIsTheLowestOfTheRarestBytes) {
  std::vector<uint8_t> sample;
  for (int v = 0; v < 256; ++v)
    if (v != 7 && v != 9) sample.push_back(uint8_t(v));
  // Only 7 and 9 have count zero, so the lower one wins. One more 7 leaves 9 as the single rarest
  // value, and in an empty sample the counts tie at zero, which gives 0.
  EXPECT_EQ(choose_terminator(sample), 7);
  sample.push_back(7);
  EXPECT_EQ(choose_terminator(sample), 9);
  EXPECT_EQ(choose_terminator({}), 0);

  // Every value 32768 times or more: no terminator, byte 0 is excluded.
  std::vector<uint8_t> rich;
  std::mt19937 gen(3);
  for (int rep = 0; rep < 32768; ++rep)
    for (int v = 0; v < 256; ++v) rich.push_back(uint8_t(v));
  // The seven characters give a, b and c two chances in seven each and byte 0 one, so 0 often
  // stands next to letters. Symbols of two or more bytes containing it would be attractive if byte
  // 0 were not excluded.
  for (int i = 0; i < 200000; ++i) rich.push_back(uint8_t("abcab\0c"[gen() % 7]));
  EXPECT_EQ(choose_terminator(rich), 256);
  Sample s;
  s.bytes = rich;
  // Rows of 997 bytes. The buffer holds 8588608 bytes, so the offset added after the loop closes a
  // last row of 450.
  for (size_t p = 0; p <= rich.size(); p += 997) s.offsets.push_back(p);
  s.offsets.push_back(rich.size());
  auto t = build_symbol_table(s);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t.value()->terminator, 256);
  for (uint32_t k = 0; k < t.value()->n_symbols; ++k) {
    const Symbol& sym = t.value()->symbols[k];
    for (uint32_t b = 0; sym.length() > 1 && b < sym.length(); ++b) EXPECT_NE(uint8_t(sym.value >> (8 * b)), 0);
  }
}

uint64_t word_of(std::string_view s) {
  // Zero-padded to 8 bytes and read little-endian, so the first character lands in the lowest
  // byte, as in Symbol::value. Characters after the eighth are ignored.
  uint8_t buf[8] = {};
  std::memcpy(buf, s.data(), std::min<size_t>(s.size(), 8));
  return load_le64(buf);
}
// `s` must have 1 to 8 bytes, since make() derives the ignored bits as 8 * (8 - length). The code
// is a placeholder until add() assigns the next one.
Symbol sym(std::string_view s) { return Symbol::make(word_of(s), uint32_t(s.size()), CODE_NONE); }

TEST(Learning, FinalizedCodesFollowLengthRanges) {
  SymbolTable t(0);
  for (std::string_view s : {"ab", "xy", "zz", "abc", "hello", "q", "wxyz"}) ASSERT_TRUE(t.add(sym(s)));
  // A second symbol in the slot of "abc" is refused.
  EXPECT_FALSE(t.add(sym("abcd")));
  finalize(t);
  // Two-byte prefixes of longer symbols first, other two-byte symbols counting
  // down, then ranges by length, one-byte symbols last.
  std::vector<std::string> want = {"ab", "zz", "xy", "abc", "wxyz", "hello", "q"};
  for (uint32_t k = 0; k < want.size(); ++k) {
    // Three two-byte symbols take codes 0 to 2. "ab" begins "abc" and gets 0; of the others "xy"
    // was added first and gets 2, then "zz" gets 1. The suffix limit of 1 is where the prefixes
    // end.
    EXPECT_EQ(t.symbols[k].value, word_of(want[k])) << k;
    EXPECT_EQ(t.symbols[k].length(), want[k].size());
    EXPECT_EQ(t.symbols[k].code(), k);
  }
  EXPECT_EQ(t.suffix_limit, 1);
  // Entries are code | length << 12, so "q" is 6 + 4096. A two-byte index without its own symbol
  // falls back to its first byte: "qa" gives the entry of "q", while "aq" gives the escape because
  // "a" is no symbol.
  EXPECT_EQ(t.one_byte_codes['q'], 6 | 1 << 12);
  EXPECT_EQ(t.one_byte_codes['a'], ESCAPE_ENTRY);
  EXPECT_EQ(t.two_byte_codes['a' | 'b' << 8], 0 | 2 << 12);
  EXPECT_EQ(t.two_byte_codes['x' | 'y' << 8], 2 | 2 << 12);
  EXPECT_EQ(t.two_byte_codes['a' | 'q' << 8], ESCAPE_ENTRY);
  EXPECT_EQ(t.two_byte_codes['q' | 'a' << 8], 6 | 1 << 12);
  EXPECT_EQ(t.hash_slots[hash_slot(word_of("abc"))].entry(), 3 | 3 << 12);

  std::vector<uint8_t> table(FSST_SYMBOL_TABLE_SIZE, 0);
  write_table(t, table);
  // In order: 7 symbols, terminator 0, suffix limit 1, the coded flag, then the magic. The lengths
  // checked next start at 8 + 7 * 8 = 64.
  EXPECT_THAT(std::vector<uint8_t>(table.begin(), table.begin() + 8), ElementsAre(7, 0, 1, 1, 0x54, 0x53, 0x53, 0x46));
  EXPECT_THAT(std::vector<uint8_t>(table.begin() + 8 + 56, table.begin() + 8 + 63), ElementsAre(2, 2, 2, 3, 4, 5, 1));
  EXPECT_EQ(load_le64(table.data() + 8 + 8 * 5), word_of("hello"));

  // Coding with it: the hash slot wins over two-byte symbols; unknown bytes
  // are escaped; the terminator after the window stops every longer match.
  Column c;
  c.add("abcq");
  c.add("xyz");
  c.add("");
  c.add("hellohel");
  std::vector<uint8_t> out(2 * c.bytes.size(), 0);
  std::vector<int32_t> out_offsets(2 * c.offsets.size(), 0);
  ASSERT_TRUE(compress_strings(t, c.bytes, c.offsets, out, out_offsets).has_value());
  // "abcq" becomes 3 6, and "xyz" becomes 2 plus an escaped z. In "hellohel" the final "hel"
  // shares the hash slot of "hello" but is followed by the terminator instead of "lo", so its
  // three letters are escaped.
  EXPECT_THAT(out, ElementsAre(3, 6, 2, 255, 'z', 5, 255, 'h', 255, 'e', 255, 'l'));
  EXPECT_THAT(out_offsets, ElementsAre(0, 2, 5, 5, 12));
  Coded coded{table, out, out_offsets};
  Column back = decompress(coded);
  EXPECT_EQ(back.bytes, c.bytes);

  // Every code is written with the byte after it: the list must hold both,
  // also for the last code of all.
  Column q;
  q.add("q");
  // "q" codes to the single byte 6, yet a list of one byte is refused and one of two is cut to one
  // afterwards. Callers must therefore leave a byte beyond the last code.
  for (size_t room : {1, 2}) {
    std::vector<uint8_t> tight(room, 0);
    std::vector<int32_t> tight_offsets(2, 0);
    auto r = compress_strings(t, q.bytes, q.offsets, tight, tight_offsets);
    if (room == 1) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "output buffer too small for FSST encoder");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_THAT(tight, ElementsAre(6));
      EXPECT_THAT(tight_offsets, ElementsAre(0, 1));
    }
  }
}

TEST(Learning, CountingPassAndRebuild) {
  SymbolTable t(0);
  ASSERT_TRUE(t.add(sym("a")));                                    // code 256
  ASSERT_TRUE(t.add(sym("bc")));                                   // code 257
  ASSERT_TRUE(t.add(Symbol::make(word_of("abc"), 5, CODE_NONE)));  // "abc\0\0", code 258

  // A symbol whose surplus bytes are zero matches past the string's end.
  Sample s;
  // Only three bytes are present, yet the symbol claims length 5 and is credited with 5 - 1 = 4
  // saved bytes. The second offset pair is the closing empty string.
  s.bytes = {'a', 'b', 'c'};
  s.offsets = {0, 3, 3};
  SymbolCounters counters;
  EXPECT_EQ(count_pass(t, s, counters, 8), 4);
  EXPECT_EQ(counters.single[258], 1);

  // Escaped bytes cost two, real symbols one; pairs follow the codes.
  s.bytes = {'x', 'a', 'b', 'c', 'x', 'y', 'z', 'a', 'b', 'c'};
  s.offsets = {0, 10};
  SymbolCounters c2;
  // x(-1) a(0) bc(+1) x(-1) y(-1) z(-1), then "abc" in the last seven
  // bytes matches "abc\0\0" (+4).
  EXPECT_EQ(count_pass(t, s, c2, 8), 1);
  // The escaped x keeps its byte value as code, while "a" and "bc" are real symbols numbered from
  // 256.
  EXPECT_EQ(c2.pair('x', 256), 1);
  EXPECT_EQ(c2.pair(256, 257), 1);
  EXPECT_EQ(c2.pair(257, 'x'), 1);
  EXPECT_EQ(c2.pair('z', 258), 1);
  // Besides the pair of codes, the pair with just the first byte of a longer symbol is counted. It
  // lets learning extend z by one byte as well as by the whole symbol.
  EXPECT_EQ(c2.pair('z', 'a'), 1);
  EXPECT_EQ(c2.single[257], 1);
  EXPECT_EQ(c2.single[258], 1);
  // 'x' once as a code, once after "bc" (the byte after a longer symbol), once more as a code.
  EXPECT_EQ(c2.single['x'], 3);

  // The escaped byte 'a' and the real symbol "a" are different candidates;
  // the later one owns the one-byte entry. Counts below the level's
  // threshold are dropped; the terminator is always kept.
  SymbolCounters c3;
  // At level 128 a count of 5 is kept and one of 4 dropped, so "bc" (257) disappears. The
  // terminator stays although its count is zero, which makes three symbols.
  c3.single['a'] = 10;
  c3.single[256] = 5;
  c3.single[257] = 4;
  rebuild(t, c3, 128);
  ASSERT_EQ(t.n_symbols, 3);
  EXPECT_EQ(t.symbols[256].value, 0u);  // the terminator byte, gain 65535 * 8
  EXPECT_EQ(t.symbols[257].value, uint64_t('a'));
  EXPECT_EQ(t.symbols[258].value, uint64_t('a'));
  EXPECT_EQ(t.one_byte_codes['a'], 258);
  // With "bc" gone, the two-byte entry falls back to the escaped code of its first byte, 98. It is
  // below 256, so it names no real symbol, and while learning it carries no length bits.
  EXPECT_EQ(t.two_byte_codes['b' | 'c' << 8], 'b');
}

// A stored table with the given symbols.
std::vector<uint8_t> make_table(const std::vector<std::string>& symbols, bool coded = true) {
  std::vector<uint8_t> t(FSST_SYMBOL_TABLE_SIZE, 0);
  const size_t n = symbols.size();
  // The count occupies the lowest byte, so at most 255 symbols fit before it would spill into the
  // terminator's byte. Terminator and suffix limit stay 0; the decoding tests get by without them.
  store_le64(t.data(), FSST_MAGIC | uint64_t(coded) << 24 | n);
  for (size_t k = 0; k < n; ++k) {
    store_le64(t.data() + 8 + 8 * k, word_of(symbols[k]));
    t[8 + 8 * n + k] = uint8_t(symbols[k].size());
  }
  return t;
}

// Keeps the status next to the output lists, so one helper serves both the tests that expect
// success and those that expect a refusal.
struct Decoded {
  Result<> status;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

Decoded decode(const std::vector<uint8_t>& table, const std::vector<uint8_t>& in, const std::vector<int32_t>& offsets,
               size_t out_bytes, size_t out_offsets) {
  Decoded d;
  d.bytes.assign(out_bytes, 0);
  d.offsets.assign(out_offsets, 0);
  d.status = fsst_decompress(table, in, offsets, d.bytes, d.offsets);
  return d;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Decompress, ExpandsCodesEscapesAndUnknownCodes) {
  // Four symbols, so codes 0 to 3 are known. The ö takes two bytes in UTF-8, which makes the third
  // symbol exactly 8 bytes long.
  auto table = make_table({"hello", "_", "wörld!!", "ab"});
  struct Case {
    std::vector<uint8_t> codes;
    std::string want;
  };
  // Long and short strings walk the four-at-a-time path and the tail.
  std::vector<Case> cases = {
      {{0, 1, 2}, "hello_wörld!!"},
      {{0, 255, 0xFF, 3, 255, 'x', 3, 3, 3},
       "hello\xFF"
       "abxababab"},
      {{9, 4, 200, 0}, "hello"},  // codes at or above the count stand for nothing
      {{255, 255}, "\xFF"},
      {{}, ""},
      {{3, 3, 3, 3, 3, 3, 3, 3, 255, '.', 1}, "abababababababab._"},
  };
  std::vector<uint8_t> in;
  std::vector<int32_t> offsets{0};
  std::string want;
  for (const Case& c : cases) {
    in.insert(in.end(), c.codes.begin(), c.codes.end());
    offsets.push_back(int32_t(in.size()));
    want += c.want;
  }
  // Three more output offsets than needed, to check that the list is cut back to the input's
  // count.
  Decoded d = decode(table, in, offsets, 8 * in.size(), offsets.size() + 3);
  ASSERT_TRUE(d.status.has_value()) << d.status.error().message();
  EXPECT_EQ(text(d.bytes), want);
  ASSERT_EQ(d.offsets.size(), offsets.size());
  size_t pos = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(d.offsets[i], int32_t(pos));
    pos += cases[i].want.size();
  }
  // A table of 255 symbols: every code below 255 is a symbol, 255 escapes.
  std::vector<std::string> many;
  // Symbol 254 has length 1 + 254 % 8 = 7 and letter 'A' + 254 % 26 = 'U'. The second 254 in the
  // input follows an escape, so it is the literal byte 0xFE and not that symbol.
  for (int k = 0; k < 255; ++k) many.push_back(std::string(1 + k % 8, char('A' + k % 26)));
  Decoded full = decode(make_table(many), {254, 255, 254, 0}, {0, 4}, 12, 2);
  ASSERT_TRUE(full.status.has_value());
  EXPECT_EQ(text(full.bytes), std::string(7, 'U') +
                                  "\xFE"
                                  "A");
}

TEST(Decompress, RefusesDamagedInput) {
  auto good = make_table({"abcdefgh", "x"});
  auto bad_magic = good;
  // Byte 6 lies within the magic, which fills bytes 4 to 7.
  bad_magic[6] = 0;
  auto short_good = good;
  short_good.resize(2311);
  auto short_bad = bad_magic;
  short_bad.resize(2311);
  auto zero_len = make_table({"ab", "c"});
  // Two symbols put the lengths at 8 + 16 = 24, so this clears the length of symbol 1; the next
  // table sets that of symbol 0 to 9, one above the limit.
  zero_len[8 + 16 + 1] = 0;
  auto long_len = make_table({"ab", "c"});
  long_len[8 + 16] = 9;
  auto stored = make_table({}, false);
  const std::string size_msg = "the symbol table buffer for FSST decoder must have size 2312";
  const std::string small_msg = "output buffer too small for FSST decoder";
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    std::vector<uint8_t> in;
    std::vector<int32_t> offsets;
    size_t out_bytes;
    size_t out_offsets;
    ErrorKind kind;
    std::string message;
  };
  // A coded input needs output room of three times its length up front: 5 bytes for two codes are
  // refused even though they expand to "xx". The expansion cases pass that check and fail later,
  // as with eight codes of 8 bytes, 64 in total, against room for 60.
  std::vector<Case> cases = {
      {"table of 7 bytes",
       std::vector<uint8_t>(good.begin(), good.begin() + 7),
       {0},
       {0, 1},
       8,
       2,
       ErrorKind::InvalidInput,
       size_msg},
      {"2311 bytes, valid magic", short_good, {0}, {0, 1}, 8, 2, ErrorKind::InvalidInput, size_msg},
      {"2311 bytes, wrong magic",
       short_bad,
       {0},
       {0, 1},
       8,
       2,
       ErrorKind::InvalidData,
       "the input buffer is not a valid FSST compressed data"},
      {"wrong magic",
       bad_magic,
       {0},
       {0, 1},
       8,
       2,
       ErrorKind::InvalidData,
       "the input buffer is not a valid FSST compressed data"},
      {"output below three times", good, {1, 1}, {0, 2}, 5, 2, ErrorKind::InvalidInput, small_msg},
      {"stored output below the input", stored, {1, 2, 3}, {0, 3}, 2, 2, ErrorKind::InvalidInput, small_msg},
      {"too few output offsets",
       good,
       {1},
       {0, 1},
       8,
       1,
       ErrorKind::InvalidInput,
       "output offsets buffer too small for FSST decoder"},
      {"no output offset",
       good,
       {},
       {},
       8,
       0,
       ErrorKind::InvalidInput,
       "output offsets buffer too small for FSST decoder"},
      {"expansion past the output", good, {0, 0}, {0, 2}, 8, 2, ErrorKind::InvalidInput, small_msg},
      {"expansion past the output, fast path",
       good,
       std::vector<uint8_t>(8, 0),
       {0, 8},
       60,
       2,
       ErrorKind::InvalidInput,
       small_msg},
      {"lone escape",
       good,
       {1, 255},
       {0, 2},
       8,
       2,
       ErrorKind::InvalidData,
       "FSST compressed string 0 ends with an escape"},
      {"escape at the end of a later string",
       good,
       {255, 1, 255},
       {0, 2, 3},
       9,
       3,
       ErrorKind::InvalidData,
       "FSST compressed string 1 ends with an escape"},
      {"offset past the codes",
       good,
       {1, 1},
       {0, 3},
       8,
       2,
       ErrorKind::InvalidData,
       "compressed offset 3 at index 1 is outside the 2 bytes of the buffer"},
      {"negative offset",
       stored,
       {1, 1},
       {-4, 1},
       8,
       2,
       ErrorKind::InvalidData,
       "compressed offset -4 at index 0 is outside the 2 bytes of the buffer"},
      {"symbol of length 0",
       zero_len,
       {0},
       {0, 1},
       8,
       2,
       ErrorKind::InvalidData,
       "FSST symbol 1 has length 0, not 1 to 8"},
      {"symbol of length 9",
       long_len,
       {0},
       {0, 1},
       8,
       2,
       ErrorKind::InvalidData,
       "FSST symbol 0 has length 9, not 1 to 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.table, c.in, c.offsets, c.out_bytes, c.out_offsets);
    ASSERT_FALSE(d.status.has_value());
    // InvalidInput marks lists of the wrong size and InvalidData damaged contents. A table of 2311
    // bytes shows the order: with a wrong magic it is InvalidData, with a valid one it is the size
    // that is reported.
    EXPECT_EQ(d.status.error().kind(), c.kind);
    EXPECT_EQ(d.status.error().message(), c.message);
  }
}

TEST(Decompress, StoredFormCopiesAndDecreasingOffsetsAreEmpty) {
  // Three bytes of room suffice here, since the threefold minimum applies to coded input only. The
  // first offset of 1 is kept and the byte before it is copied too.
  Decoded d = decode(make_table({}, false), {'a', 'b', 'c'}, {1, 3, 3}, 3, 3);
  ASSERT_TRUE(d.status.has_value());
  EXPECT_EQ(text(d.bytes), "abc");
  EXPECT_THAT(d.offsets, ElementsAre(1, 3, 3));
  // A string whose end is not above its start is empty.
  Decoded e = decode(make_table({"xy"}), {0, 0, 0}, {0, 2, 1, 3}, 16, 4);
  // The second string runs from 2 to 1 and adds nothing. The third starts at 1 again, so the
  // middle code is expanded twice: 2 + 0 + 2 codes of two bytes make 8.
  ASSERT_TRUE(e.status.has_value());
  EXPECT_EQ(text(e.bytes), "xyxyxyxy");
  EXPECT_THAT(e.offsets, ElementsAre(0, 4, 4, 8));
}

}  // namespace
}  // namespace fsst
