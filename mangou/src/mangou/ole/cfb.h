// Compound files (OLE2): a small file system of storages and streams inside
// one file, read from memory. The container is indexed once at opening;
// streams are copied out on request.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mangou/ole/error.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace mangou::ole {

inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr uint8_t kStreamObject = 2;

struct DirEntry {
  std::string name;
  std::string clsid;  // GUID text, empty when all bytes are zero
  uint64_t size = 0;
  uint32_t index = 0;
  uint32_t left_sibling = kNoStream;
  uint32_t right_sibling = kNoStream;
  uint32_t child = kNoStream;
  uint32_t start_sector = kEndOfChain;
  bool in_mini_stream = false;
  uint8_t object_type = 0;
};

class OleFile {
 public:
  // Takes the whole file; fails unless header, FAT, directory and MiniFAT load.
  static pv::Result<OleFile, OleError> open(pv::Bytes data);

  // The entry under a path of names from the root (the empty path is the
  // root). Names match without regard to ASCII letter case.
  pv::Result<const DirEntry*, OleError> find_entry(std::span<const std::string_view> path) const;
  pv::Result<const DirEntry*, OleError> find_entry(std::initializer_list<std::string_view> path) const {
    return find_entry(std::span<const std::string_view>(path.begin(), path.size()));
  }
  bool has_stream(std::initializer_list<std::string_view> path) const;

  // The complete content of the stream under a path. May load and keep the mini stream.
  pv::Result<pv::Bytes, OleError> open_stream(std::span<const std::string_view> path);
  pv::Result<pv::Bytes, OleError> open_stream(std::initializer_list<std::string_view> path) {
    return open_stream(std::span<const std::string_view>(path.begin(), path.size()));
  }

  // The bytes of a whole FAT chain.
  pv::Result<std::vector<uint8_t>, OleError> read_chain(uint32_t start) const;

  const std::optional<DirEntry>& root() const { return root_; }
  const std::vector<std::optional<DirEntry>>& entries() const { return entries_; }
  const std::vector<uint32_t>& fat() const { return fat_; }
  const std::vector<uint32_t>& mini_fat() const { return mini_fat_; }
  uint64_t data_len() const { return data_.size(); }
  uint64_t sector_size() const { return sector_size_; }
  uint64_t mini_sector_size() const { return mini_sector_size_; }
  uint32_t mini_stream_cutoff() const { return mini_stream_cutoff_; }
  uint32_t first_dir_sector() const { return first_dir_sector_; }

 private:
  bool siblings_loop(uint32_t top) const;
  OleFile() = default;
  pv::Result<void, OleError> load_fat(std::span<const uint8_t> header);
  pv::Result<void, OleError> load_directory();
  pv::Result<void, OleError> load_mini_fat(uint32_t first, uint32_t count);
  // The bytes of one sector, or Io when it does not lie wholly inside the file.
  pv::Result<std::span<const uint8_t>, OleError> sector(uint32_t n) const;
  DirEntry parse_entry(std::span<const uint8_t> raw, uint32_t index) const;

  pv::Bytes data_;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  std::vector<std::optional<DirEntry>> entries_;
  std::optional<DirEntry> root_;
  std::optional<std::vector<uint8_t>> mini_stream_;
  uint64_t sector_size_ = 512;
  uint64_t mini_sector_size_ = 64;
  uint32_t mini_stream_cutoff_ = 4096;
  uint32_t first_dir_sector_ = kEndOfChain;
};

// Compares two entry names: equal byte length, ASCII letters folded.
bool entry_name_equals(std::string_view a, std::string_view b);

}  // namespace mangou::ole
