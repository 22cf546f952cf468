// The page table of a first-format data file: where the page of every
// field and batch lies, and its number of rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vexil_io/encodings/encoding.h"

namespace vexil_file::page_table {

template <class T = void>
using Task = pv::runtime::Task<T>;
using vexil_core::Result;

struct PageEntry {
  uint64_t position = 0;  // file offset of the page
  uint64_t length = 0;    // rows in the page
  friend bool operator==(const PageEntry&, const PageEntry&) = default;
};

// field id -> batch id -> entry, both ordered as signed integers.
using PageTable = std::map<int32_t, std::map<int32_t, PageEntry>>;

// The entry of (field, batch), or null; valid while the table is unchanged.
const PageEntry* page_table_get(const PageTable& table, int32_t field_id, int32_t batch_id);
// Stores the entry, replacing one already stored for the pair.
void page_table_set(PageTable& table, int32_t field_id, int32_t batch_id, uint64_t position, uint64_t length);

// The entry of a field's page in a batch, for a reader about to decode it;
// a missing page is an IO error naming the field.
Result<PageEntry> page_for_field(const PageTable& table, const std::string& field_name, int32_t field_id,
                                 int32_t batch_id);

// Writes the table as one block of F x B cells (position, length; signed
// 64-bit little-endian), fields from `field_id_offset` to the largest field
// id, batches from 0 to the largest batch id; missing cells are zero.
// Returns the block's position.
Task<Result<uint64_t>> page_table_write(const PageTable& table, vexil_io::ObjectWriter& writer,
                                        int32_t field_id_offset);

// Reads a block written by page_table_write, given its geometry; every
// cell becomes an entry.
Task<Result<PageTable>> page_table_load(vexil_io::encodings::ReaderRef reader, uint64_t position, int32_t min_field_id,
                                        int32_t max_field_id, int32_t num_batches);

}  // namespace vexil_file::page_table
