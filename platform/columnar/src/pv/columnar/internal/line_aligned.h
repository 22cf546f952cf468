// Placement of the kernels whose loops decide a filter's speed (library-internal).
#pragma once

// Starts a function at a 64-byte line. A short loop runs a tenth or more
// slower on some processors when it crosses a line, so the speed of a
// kernel would otherwise change with where the linker happens to put it
// (any change elsewhere in the program moves it). With the function on a
// line, its loops sit where its own code puts them.
#define PV_COLUMNAR_LINE_ALIGNED [[gnu::aligned(64)]]
