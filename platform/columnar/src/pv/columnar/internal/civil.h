// Days since 1970-01-01 and the proleptic Gregorian dates they stand for
// (library-internal: for the casts and the date functions of the query
// engine).
#pragma once

#include <cstdint>

namespace pv::columnar {

// The day number of year `y`, month `m` (1-12), day `d` (1-31).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
// The date of day number `z`.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace pv::columnar
