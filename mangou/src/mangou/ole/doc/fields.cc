#include "mangou/ole/doc/fields.h"

#include <algorithm>

#include "mangou/ole/plcf.h"

namespace mangou::ole::doc::parts::fields {

namespace {
constexpr uint8_t kBegin = 0x13;
constexpr uint8_t kSeparator = 0x14;
constexpr uint8_t kEnd = 0x15;
}  // namespace

pv::Result<std::vector<Field>, DocError> parse_fields(const Fib& fib, std::span<const uint8_t> table) {
  std::vector<Field> out;
  if (fib.size() < 290) return out;
  const uint64_t fc = fib.u32_at(kFcPlcfFldMom);
  const uint64_t lcb = fib.u32_at(kLcbPlcfFldMom);
  if (lcb == 0 || fc >= table.size()) return out;
  const uint64_t n = std::min<uint64_t>(lcb, table.size() - fc);
  if (n < 6) return out;
  auto plcf = plcf::Plcf::parse(table.subspan(fc, n), 2);
  if (!plcf) return out;
  const auto& cps = plcf->positions();
  const size_t count = plcf->size();
  auto mark = [&](size_t k) { return static_cast<uint8_t>(plcf->element(k)[0] & 0x1F); };
  // next_end[k]: the first end mark at or after k (count when none);
  // last_sep[k]: the last separator mark before k (count when none). They keep
  // the walk linear even when a table holds begin marks and no end mark.
  std::vector<size_t> next_end(count + 1, count), last_sep(count + 1, count);
  for (size_t k = count; k-- > 0;) next_end[k] = mark(k) == kEnd ? k : next_end[k + 1];
  for (size_t k = 0; k < count; ++k) last_sep[k + 1] = mark(k) == kSeparator ? k : last_sep[k];
  size_t i = 0;
  while (i < count) {
    if (mark(i) != kBegin) {
      ++i;
      continue;
    }
    Field f;
    f.begin = cps[i];
    f.raw_kind = plcf->element(i)[1];
    f.kind = (f.raw_kind == 37 || f.raw_kind == 58 || f.raw_kind == 88) ? f.raw_kind : 38;
    const size_t e = next_end[i + 1];
    const size_t sep = last_sep[e];
    if (sep != count && sep > i) {
      f.separator = cps[sep];
      f.has_separator = true;
    }
    size_t next = i + 1;
    if (e < count) {
      f.end = cps[e];
      next = e + 1;
    } else {
      f.end = cps[i + 1];
    }
    out.push_back(f);
    i = next;
  }
  return out;
}

}  // namespace mangou::ole::doc::parts::fields
