/*
 * Builds the document's character runs, sorted by character position and without overlaps.
 * read_char_runs locates the piece table and the bin table through the FIB, and build_char_runs
 * reads the pages the bin table names from the WordDocument stream. Page positions are file
 * offsets, so fc_to_cp_all maps them through the pieces before the runs are sorted and trimmed. An
 * unusable piece table yields no list at all, while an unusable page is merely skipped.
 */
#include "mangou/ole/doc/runs.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "mangou/common/binary.h"
#include "mangou/ole/plcf.h"

namespace mangou::ole::doc {

using common::read_u16;
using common::read_u32;

// The page holds crun + 1 four-byte positions, then crun one-byte offsets, with the count in the
// last byte. For two runs the positions sit at 0, 4 and 8 and the offsets at 12 and 13.
std::optional<std::vector<ChpxRun>> parse_chpx_page(std::span<const uint8_t> page) {
  if (page.size() != kFkpPageSize) return std::nullopt;
  const size_t crun = page[511];
  // 101 is the most that fits: with 102 runs the last offset would sit at byte 513, outside the
  // page.
  if (crun < 1 || crun > 101) return std::nullopt;
  std::vector<ChpxRun> runs;
  runs.reserve(crun);
  for (size_t k = 0; k < crun; ++k) {
    const size_t rgb_off = 4 * (crun + 1) + k;
    if (rgb_off > 511) return std::nullopt;
    const size_t b = page[rgb_off];
    ChpxRun run;
    run.fc = read_u32(page, 4 * k);
    // The offset counts two-byte words, and 0 means no modifiers. An offset of 250 puts the length
    // byte at 500, which leaves room for at most 11 bytes after it.
    if (b != 0) {
      const size_t cb = page[2 * b];
      if (2 * b + cb > 511) return std::nullopt;
      run.grpprl.assign(page.begin() + 2 * b + 1, page.begin() + 2 * b + 1 + cb);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Skips blocks of type 1 until the first block of type 2, whose piece table is the result. Another
// type byte, or the end of the data before a piece table, gives nothing.
std::optional<std::vector<PieceSpan>> parse_clx_pieces(std::span<const uint8_t> clx) {
  if (clx.empty()) return std::nullopt;
  size_t pos = 0;
  const size_t n = clx.size();
  while (pos < n) {
    const uint8_t type = clx[pos];
    if (type == 1) {
      if (n - pos < 3) return std::nullopt;
      // Three bytes are the type and the length field. A length beyond the data just ends the
      // loop.
      pos += 3 + size_t{read_u16(clx, pos + 1)};
    } else if (type == 2) {
      if (n - pos < 5) return std::nullopt;
      const size_t s = read_u32(clx, pos + 1);
      // Compared by subtraction, which cannot wrap because at least five bytes remain here.
      if (s > n - pos - 5) return std::nullopt;
      auto table = plcf::Plcf::parse(clx.subspan(pos + 5, s), 8);
      if (!table) return std::nullopt;
      std::vector<PieceSpan> pieces;
      pieces.reserve(table->size());
      for (size_t k = 0; k < table->size(); ++k) {
        const uint32_t raw = read_u32(table->element(k), 2);
        PieceSpan p;
        // Bit 30 set means one byte per character, and the stored offset is then twice the real
        // one: 0x40000800 gives file position 0x400.
        p.unicode = !((raw >> 30) & 1);
        p.fc = p.unicode ? (raw & 0x3FFFFFFF) : ((raw & 0x3FFFFFFF) >> 1);
        p.cp_start = table->positions()[k];
        p.cp_end = table->positions()[k + 1];
        pieces.push_back(p);
      }
      // Stable, so pieces with equal starts keep their file order; fc_to_cp_all prefers the
      // earlier piece when several hold a position.
      std::stable_sort(pieces.begin(), pieces.end(),
                       [](const PieceSpan& a, const PieceSpan& b) { return a.cp_start < b.cp_start; });
      return pieces;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// The file positions a piece maps, [fc, last], and the character position of one of them.
struct PieceReach {
  uint64_t last = 0;
  bool empty = true;
};

PieceReach reach_of(const PieceSpan& p) {
  if (p.cp_end < p.cp_start) return {};  // no position maps below its own start
  const uint64_t chars = uint64_t{p.cp_end} - p.cp_start;
  // The reach includes the position just past the text so that a run's end still maps. A two-byte
  // piece at 1000 with 10 characters reaches 1021, and both 1020 and 1021 map to its cp_end.
  return {uint64_t{p.fc} + (p.unicode ? 2 * chars + 1 : chars), false};
}

// Needs v at or after p.fc, or the subtraction wraps. In a two-byte piece an odd position rounds
// down: 1005 in a piece at 1000 is character 2 of it.
uint32_t cp_in(const PieceSpan& p, uint32_t v) {
  const uint64_t delta = p.unicode ? (uint64_t{v} - p.fc) >> 1 : uint64_t{v} - p.fc;
  return static_cast<uint32_t>(uint64_t{p.cp_start} + delta);
}

}  // namespace

std::vector<uint32_t> fc_to_cp_all(std::span<const uint32_t> fcs, std::span<const PieceSpan> pieces) {
  // Starting from a copy makes a position that no piece holds map to itself.
  std::vector<uint32_t> out(fcs.begin(), fcs.end());
  // Positions in ascending order; pieces enter a heap keyed by their place in
  // the list once a position reaches their first byte, and leave it once the
  // positions have passed their last one: the heap's top is then the first
  // piece holding the position.
  std::vector<size_t> queries(fcs.size());
  // Indexes are sorted instead of the positions, so that each result lands in the caller's order.
  for (size_t i = 0; i < queries.size(); ++i) queries[i] = i;
  std::sort(queries.begin(), queries.end(), [&](size_t a, size_t b) { return fcs[a] < fcs[b]; });
  std::vector<size_t> by_start;
  std::vector<PieceReach> reach(pieces.size());
  for (size_t k = 0; k < pieces.size(); ++k) {
    reach[k] = reach_of(pieces[k]);
    if (!reach[k].empty) by_start.push_back(k);
  }
  std::sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) { return pieces[a].fc < pieces[b].fc; });
  // The smallest index is on top. A passed piece may stay buried under it and is dropped when it
  // surfaces; positions only grow, so it can never be needed again.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> open;
  size_t next = 0;
  for (size_t q : queries) {
    const uint32_t v = fcs[q];
    while (next < by_start.size() && pieces[by_start[next]].fc <= v) open.push(by_start[next++]);
    while (!open.empty() && reach[open.top()].last < v) open.pop();
    if (!open.empty()) out[q] = cp_in(pieces[open.top()], v);
  }
  return out;
}

uint32_t fc_to_cp(uint32_t v, std::span<const PieceSpan> pieces) { return fc_to_cp_all({&v, 1}, pieces)[0]; }

std::optional<std::vector<CharRun>> build_char_runs(std::span<const uint8_t> bin, std::span<const uint8_t> wd,
                                                    std::span<const PieceSpan> pieces) {
  if (bin.size() < 4) return std::nullopt;
  // The table is n + 1 positions followed by n page numbers, four bytes each, or 8n + 4 bytes.
  // With 20 bytes there are two pages, numbered at offsets 12 and 16.
  const size_t n = (bin.size() - 4) / 8;
  // The runs of every page first, with their start and end file positions;
  // all positions are then mapped at once.
  std::vector<ChpxRun> page_runs;
  std::vector<uint32_t> positions;  // start, end of each run
  // A page named twice gives the same runs twice, which the overlap pass below
  // removes anyway; reading it once keeps a crafted table from multiplying them.
  std::vector<bool> seen_page;
  for (size_t i = 0; i < n; ++i) {
    // Only the low 22 bits are the page number, which also bounds the size of seen_page.
    const uint32_t page_no = read_u32(bin, 4 * (n + 1) + 4 * i) & 0x3FFFFF;
    if (page_no == 0 || page_no == 0x3FFFFF) continue;
    if (seen_page.size() <= page_no) seen_page.resize(size_t{page_no} + 1, false);
    if (seen_page[page_no]) continue;
    seen_page[page_no] = true;
    // Computed in 64 bits; page 5 needs a stream of at least 3072 bytes.
    if ((uint64_t{page_no} + 1) * kFkpPageSize > wd.size()) continue;
    auto page = parse_chpx_fkp(wd.subspan(uint64_t{page_no} * kFkpPageSize, kFkpPageSize));
    if (!page) continue;
    for (size_t k = 0; k < page->size(); ++k) {
      const uint32_t start_fc = (*page)[k].fc;
      // A run ends where the next begins. For the last one the sum is made in 64 bits and capped,
      // so the end cannot wrap below the start.
      const uint32_t end_fc =
          k + 1 < page->size()
              ? (*page)[k + 1].fc
              : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start_fc} + kLastRunSpan, 0xFFFFFFFFULL));
      // Two entries per run, in the order of page_runs: the loop below relies on run k having its
      // ends at 2k and 2k + 1.
      positions.push_back(start_fc);
      positions.push_back(end_fc);
    }
    for (auto& r : *page) page_runs.push_back(std::move(r));
  }
  const std::vector<uint32_t> cps = fc_to_cp_all(positions, pieces);
  std::vector<CharRun> runs;
  for (size_t k = 0; k < page_runs.size(); ++k) {
    const uint32_t cs = cps[2 * k];
    const uint32_t ce = cps[2 * k + 1];
    // The ends are mapped separately, perhaps through different pieces, so they can meet or swap;
    // such a run is dropped.
    if (cs >= ce) continue;
    CharRun run;
    run.cp_start = cs;
    run.cp_end = ce;
    // Without modifiers the run keeps default properties but still covers its range.
    if (!page_runs[k].grpprl.empty()) {
      auto props = CharProperties::from_grpprl(page_runs[k].grpprl);
      if (props) run.properties = std::move(props).value();
    }
    runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(), [](const CharRun& a, const CharRun& b) {
    return a.cp_start != b.cp_start ? a.cp_start < b.cp_start : a.cp_end < b.cp_end;
  });
  std::vector<CharRun> out;
  out.reserve(runs.size());
  uint32_t last_end = 0;
  // Earlier runs win an overlap. After 10-20, a run 10-30 is cut to 20-30, while 12-18 is dropped
  // because nothing of it remains.
  for (auto& r : runs) {
    if (r.cp_start < last_end) {
      if (last_end < r.cp_end)
        r.cp_start = last_end;
      else
        continue;
    }
    last_end = r.cp_end;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<CharRun>> read_char_runs(const Fib& fib, std::span<const uint8_t> table,
                                                   std::span<const uint8_t> wd) {
  // The last value read from the FIB is the four bytes at 422, so 426 bytes are needed.
  if (fib.size() <= 425) return std::nullopt;
  const uint64_t fc_clx = fib.u32_at(kFcClx);
  const uint64_t lcb_clx = fib.u32_at(kLcbClx);
  if (lcb_clx == 0 || fc_clx >= table.size()) return std::nullopt;
  // A length past the end of the table is clipped rather than refused; the check above keeps the
  // subtraction from wrapping.
  auto clx = table.subspan(fc_clx, std::min<uint64_t>(lcb_clx, table.size() - fc_clx));
  auto pieces = parse_clx_pieces(clx);
  if (!pieces) return std::nullopt;
  const uint64_t fc_bte = fib.u32_at(kFcPlcfBteChpx);
  const uint64_t lcb_bte = fib.u32_at(kLcbPlcfBteChpx);
  if (lcb_bte == 0 || fc_bte >= table.size()) return std::nullopt;
  auto bin = table.subspan(fc_bte, std::min<uint64_t>(lcb_bte, table.size() - fc_bte));
  // From 8 to 11 bytes the table names no page, and the result is an empty list instead of none.
  if (bin.size() < 8) return std::nullopt;
  return build_char_runs(bin, wd, *pieces);
}

}  // namespace mangou::ole::doc
