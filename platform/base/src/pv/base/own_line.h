#pragma once

namespace pv {

// A value that many threads write, alone on its lines of memory: a variable
// of the program placed beside it (a flag read on every shared handle copy,
// a level read on every log check) would otherwise be thrown out of every
// other core's cache at each write. 128 bytes: the pair of lines a core's
// prefetcher fetches together.
template <class T>
struct alignas(128) OwnLine {
  T value;
};

}  // namespace pv
