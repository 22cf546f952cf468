// FSST on columns of short strings next to zstd (level 3) on the same bytes.
// Every benchmark reports the plain bytes per second and the ratio of coded
// to plain bytes (lower is better). FSST codes each string on its own, so
// any string decodes alone; zstd compresses the whole column as one frame.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fsst/fsst.h"

namespace {

// Times FSST and zstd on two generated columns, French text chunks and file paths, with a plain
// memcpy as the yardstick. make_column fills a Column, whose strings lie end to end in one buffer,
// and column() keeps both columns for the whole run, so the benchmarks read the same bytes. The
// FSST pair goes through fsst_compress into a Coded; the zstd pair sees just the byte buffer,
// without string bounds. The decompress benchmarks code the column once before the clock starts
// and compare the last output with the input after it stops.
struct Column {
  std::vector<uint8_t> bytes;
  // Starts with 0, so n strings give n + 1 offsets and string i spans offsets[i] to offsets[i +
  // 1]. After adding "le" and "des" it holds 0, 2, 5.
  std::vector<int32_t> offsets{0};
  void add(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    offsets.push_back(int32_t(bytes.size()));
  }
};

// 16 MiB. Generation stops at the first string that reaches this size, so a column ends slightly
// above it, far below what the int32 offsets can hold.
constexpr size_t kColumnBytes = 16 << 20;

// The order matters: a word's place in the list sets its weight in make_column, so the short
// function words at the front come up most often. Moving or adding words changes the generated
// bytes and with them the measured ratios.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {"le",
                                                 "la",
                                                 "les",
                                                 "de",
                                                 "des",
                                                 "du",
                                                 "et",
                                                 "à",
                                                 "un",
                                                 "une",
                                                 "est",
                                                 "que",
                                                 "qui",
                                                 "dans",
                                                 "pour",
                                                 "pas",
                                                 "sur",
                                                 "au",
                                                 "avec",
                                                 "il",
                                                 "elle",
                                                 "nous",
                                                 "vous",
                                                 "ils",
                                                 "ce",
                                                 "cette",
                                                 "son",
                                                 "sa",
                                                 "ses",
                                                 "leur",
                                                 "plus",
                                                 "par",
                                                 "mais",
                                                 "comme",
                                                 "été",
                                                 "être",
                                                 "avoir",
                                                 "fait",
                                                 "très",
                                                 "aussi",
                                                 "bien",
                                                 "où",
                                                 "déjà",
                                                 "document",
                                                 "rapport",
                                                 "annuel",
                                                 "chapitre",
                                                 "résultat",
                                                 "économie",
                                                 "marché",
                                                 "entreprise",
                                                 "société",
                                                 "développement",
                                                 "gouvernement",
                                                 "département",
                                                 "région",
                                                 "année",
                                                 "numéro",
                                                 "système",
                                                 "données",
                                                 "réponse",
                                                 "question",
                                                 "modèle",
                                                 "conversation",
                                                 "recherche",
                                                 "fichier",
                                                 "dossier",
                                                 "téléchargement",
                                                 "bibliothèque",
                                                 "président",
                                                 "ministère",
                                                 "collectivité",
                                                 "établissement",
                                                 "règlement",
                                                 "conformément",
                                                 "l'article",
                                                 "d'une",
                                                 "qu'il",
                                                 "n'est",
                                                 "l'ensemble",
                                                 "aujourd'hui",
                                                 "premier",
                                                 "dernier",
                                                 "général"};
  return words;
}

// Paragraph-like chunks (a Zipf-like choice of words with punctuation) or
// file paths, until the column holds kColumnBytes.
Column make_column(bool paths) {
  // Fixed seeds, a different one per kind of column, so repeated runs of the same build measure
  // the same bytes.
  std::mt19937 gen(paths ? 2 : 1);
  const auto& words = vocabulary();
  // Weight 1/(rank+1) over the vocabulary.
  std::vector<double> w(words.size());
  // "le" weighs 1, "la" 1/2 and "les" 1/3, so "le" is drawn twice as often as "la". The
  // distribution normalises the weights itself, so they need not add up to 1.
  for (size_t i = 0; i < w.size(); ++i) w[i] = 1.0 / double(i + 1);
  std::discrete_distribution<size_t> pick(w.begin(), w.end());
  Column c;
  while (c.bytes.size() < kColumnBytes) {
    std::string s;
    if (paths) {
      s = "/home/utilisateur/Documents/";
      // n is drawn once, in the loop's initialiser, giving one to three directories below the
      // fixed prefix. The long prefix shared by the paths is the kind of repetition both coders
      // can exploit.
      for (int d = 0, n = 1 + int(gen() % 3); d < n; ++d) {
        s += words[pick(gen)];
        s += '/';
      }
      s += words[pick(gen)];
      s += '_';
      // A year from 2000 to 2029, then one of two extensions with even odds, as in
      // "rapport_2014.pdf".
      s += std::to_string(2000 + gen() % 30);
      s += gen() % 2 ? ".pdf" : ".docx";
    } else {
      // 200 to 999, counted in bytes rather than characters, so an accented letter in UTF-8 counts
      // twice. The chunk ends with the first word that reaches the target, so it may run over by
      // part of a word and its separator.
      size_t target = 200 + gen() % 800;
      bool start = true;
      while (s.size() < target) {
        std::string word = words[pick(gen)];
        // Works on a single byte: the cast keeps bytes above 127 from reaching toupper as negative
        // values, which would be undefined. In the default "C" locale the lead byte of a word such
        // as "été" stays as it is, so the UTF-8 remains valid.
        if (start) word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
        s += word;
        // One word in twelve on average ends a sentence, and the flag also capitalises the next
        // word. Of the remaining words, one in nine is followed by a comma.
        start = gen() % 12 == 0;
        s += start ? ". " : (gen() % 9 == 0 ? ", " : " ");
      }
    }
    c.add(s);
  }
  return c;
}

// Both columns are built on the first call, whichever one is asked for. The benchmarks call this
// before their timing loop, so generation is not part of the measured time.
const Column& column(int64_t which) {
  static const Column chunks = make_column(false);
  static const Column paths = make_column(true);
  return which == 0 ? chunks : paths;
}

// Output buffers of one FSST run. The table has the fixed size the library asks for, while bytes
// and offsets are sized by fsst_compress below.
struct Coded {
  std::vector<uint8_t> table = std::vector<uint8_t>(fsst::FSST_SYMBOL_TABLE_SIZE, 0);
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

// Prepares the buffers anew on each call, because the codec changes their contents and sizes; the
// callers read bytes.size() afterwards as the coded length. These fills happen inside the timed
// loop of BM_FsstCompress.
bool fsst_compress(const Column& c, Coded& out) {
  std::fill(out.table.begin(), out.table.end(), 0);
  // FSST writes a byte that no symbol covers as an escape code followed by the byte itself, so the
  // worst case doubles the input: 100 bytes can become 200.
  out.bytes.assign(2 * c.bytes.size(), 0);
  out.offsets.assign(2 * c.offsets.size(), 0);
  return fsst::fsst_compress(out.table, c.bytes, c.offsets, out.bytes, out.offsets).has_value();
}

void set_label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "text chunks" : "file paths"); }

void BM_FsstCompress(benchmark::State& state) {
  const Column& c = column(state.range(0));
  Coded out;
  for (auto _ : state) {
    if (!fsst_compress(c, out)) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
  // The symbol table counts as coded output, since nothing can be decoded without it. String
  // offsets are left out here and in the zstd ratio alike.
  state.counters["ratio"] = double(out.bytes.size() + out.table.size()) / double(c.bytes.size());
  set_label(state);
}

void BM_FsstDecompress(benchmark::State& state) {
  const Column& c = column(state.range(0));
  Coded in;
  // Coding happens once, outside the timed loop, so the time below is that of decoding alone.
  if (!fsst_compress(c, in)) state.SkipWithError("compression failed");
  std::vector<uint8_t> out;
  std::vector<int32_t> out_offsets;
  for (auto _ : state) {
    // One code byte stands for a symbol of at most 8 bytes, so 8 times the coded size is enough:
    // 1,000 coded bytes yield at most 8,000. The resize is repeated in the loop because the
    // decoder leaves the vector at the decoded length, which the comparison below relies on.
    out.resize(8 * in.bytes.size());
    out_offsets.resize(in.offsets.size());
    if (!fsst::fsst_decompress(in.table, in.bytes, in.offsets, out, out_offsets).has_value())
      state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Checks the output of the last iteration, after the clock has stopped, so the comparison costs
  // no measured time.
  if (out != c.bytes) state.SkipWithError("round trip differs");
  // Counts plain bytes and not coded ones, so that compression, decompression and memcpy rates can
  // be compared directly.
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
  state.counters["ratio"] = double(in.bytes.size() + in.table.size()) / double(c.bytes.size());
  set_label(state);
}

void BM_ZstdCompress(benchmark::State& state) {
  const Column& c = column(state.range(0));
  // ZSTD_compressBound gives the largest size a single-pass compression can need, so a full output
  // buffer cannot be the cause of a failure.
  std::vector<uint8_t> out(ZSTD_compressBound(c.bytes.size()));
  size_t n = 0;
  for (auto _ : state) {
    // Keeps the frame length of the latest iteration; the ratio after the loop is computed from
    // it.
    n = ZSTD_compress(out.data(), out.size(), c.bytes.data(), c.bytes.size(), 3);
    if (ZSTD_isError(n)) state.SkipWithError("zstd failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
  state.counters["ratio"] = double(n) / double(c.bytes.size());
  set_label(state);
}

void BM_ZstdDecompress(benchmark::State& state) {
  const Column& c = column(state.range(0));
  std::vector<uint8_t> frame(ZSTD_compressBound(c.bytes.size()));
  size_t n = ZSTD_compress(frame.data(), frame.size(), c.bytes.data(), c.bytes.size(), 3);
  frame.resize(n);
  std::vector<uint8_t> out(c.bytes.size());
  for (auto _ : state) {
    // The return value is the decoded length or an error code. Error codes are huge size_t values,
    // so the one comparison with the expected length catches both an error and a short result.
    size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (got != c.bytes.size()) state.SkipWithError("zstd failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != c.bytes) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
  state.counters["ratio"] = double(n) / double(c.bytes.size());
  set_label(state);
}

// Copies the plain column into a buffer allocated before the loop. It gives a rate to hold the
// decoders against, and reports no ratio as nothing is coded.
void BM_Memcpy(benchmark::State& state) {
  const Column& c = column(state.range(0));
  std::vector<uint8_t> out(c.bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), c.bytes.data(), c.bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
  set_label(state);
}

}  // namespace

// Arg(0) selects the text chunks and Arg(1) the file paths, matching column() and set_label().
BENCHMARK(BM_FsstCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsstDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
