// Dictionary pages: the keys of a dictionary column, stored as a plain page
// of the key type. The dictionary values are stored once per file elsewhere
// and joined with the keys on reading.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil_io/encodings/encoding.h"

namespace vexil_io::encodings::dictionary {

// True for the eight integer key types.
bool is_supported_key_type(const col::DataType& t);

class DictionaryEncoder : public Encoder {
 public:
  DictionaryEncoder(ObjectWriter& writer, col::DataType key_type) : writer_(&writer), key_type_(std::move(key_type)) {}
  // Writes the keys of every array (dictionary arrays keyed by the key
  // type) and returns the page's start position.
  Task<Result<uint64_t>> encode(std::vector<col::ArrayRef> arrays) override;

 private:
  ObjectWriter* writer_;
  col::DataType key_type_;
};

class DictionaryDecoder {
 public:
  DictionaryDecoder(ReaderRef reader, uint64_t position, uint64_t length, col::DataType data_type, col::ArrayRef values)
      : reader_(std::move(reader)),
        position_(position),
        length_(length),
        data_type_(std::move(data_type)),
        values_(std::move(values)) {}
  // The selected keys joined with the dictionary values (shared, not copied).
  Task<Result<col::ArrayRef>> get(RowRangeSelection selection) const;

 private:
  ReaderRef reader_;
  uint64_t position_;
  uint64_t length_;
  col::DataType data_type_;
  col::ArrayRef values_;
};

}  // namespace vexil_io::encodings::dictionary
