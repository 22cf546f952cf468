/*
 * Stores dictionary arrays as a page of their keys alone, and rebuilds them by pairing the keys
 * read back with a values array the decoder was given. Both directions lean on the plain encoding:
 * the encoder strips each array to its keys and hands them to a plain encoder, and the decoder
 * runs a plain decoder of the key type. The values never pass through the page, so the caller must
 * supply the matching ones when reading.
 */
#include "vexil_io/encodings/dictionary.h"

#include "vexil_io/encodings/plain.h"

namespace vexil_io::encodings::dictionary {

using col::TypeId;

namespace {

// Takes its arguments by value, so the coroutine owns all it needs while it waits on the read.
Task<Result<col::ArrayRef>> get_task(ReaderRef reader, uint64_t position, uint64_t length, col::DataType type,
                                     col::ArrayRef values, RowRangeSelection selection) {
  if (type.id() != TypeId::Dictionary) co_return pv::Err(Error::arrow("Not a dictionary type: " + type.to_string()));
  const col::DataType key = type.dictionary_key();
  if (!is_supported_key_type(key))
    co_return pv::Err(Error::arrow("Dictionary encoding does not support index type: " + key.to_string()));
  // `length` counts rows; with one key per row it is also the number of keys in the page.
  plain::PlainDecoder keys_decoder(std::move(reader), key, position, length);
  auto keys = co_await keys_decoder.get(std::move(selection));
  if (!keys) co_return keys;
  auto dict = col::DictionaryArray::try_new(*keys.value(), std::move(values));
  if (!dict) co_return pv::Err(vexil_core::error_from_arrow_error(dict.error()));
  co_return col::ArrayRef(std::move(dict).value());
}

}  // namespace

bool is_supported_key_type(const col::DataType& t) { return t.is_integer(); }

Task<Result<uint64_t>> DictionaryEncoder::encode(std::vector<col::ArrayRef> arrays) {
  struct Run {
    static Task<Result<uint64_t>> go(ObjectWriter& writer, col::DataType key_type, std::vector<col::ArrayRef> arrays) {
      if (!is_supported_key_type(key_type))
        co_return pv::Err(Error::schema("DictionaryEncoder: unsupported key type: " + key_type.to_string()));
      if (arrays.empty()) co_return pv::Err(Error::internal("a dictionary page needs at least one array"));
      auto told = co_await object_writer::object_writer_tell(writer);
      if (!told) co_return pv::Err(std::move(told).error());
      const uint64_t position = told.value();
      std::vector<col::ArrayRef> keys;
      keys.reserve(arrays.size());
      // All arrays are checked before the first write, so a wrong key type fails the call with
      // nothing of the page written.
      for (const auto& a : arrays) {
        const auto* dict = col::as_dictionary(*a);
        if (!dict || dict->key_type() != key_type)
          co_return pv::Err(Error::schema("DictionaryEncoder: expected a dictionary array keyed by " +
                                          key_type.to_string() + ", got " + a->type().to_string()));
        keys.push_back(dict->keys());
      }
      plain::PlainEncoder encoder(writer, key_type);
      auto written = co_await encoder.encode(std::move(keys));
      if (!written) co_return written;
      co_return position;
    }
  };
  return Run::go(*writer_, key_type_, std::move(arrays));
}

Task<Result<col::ArrayRef>> DictionaryDecoder::get(RowRangeSelection selection) const {
  return get_task(reader_, position_, length_, data_type_, values_, std::move(selection));
}

}  // namespace vexil_io::encodings::dictionary
