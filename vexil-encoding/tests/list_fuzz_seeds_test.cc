// The page-decoder fuzz seeds of list, lists-of-bytes, blob and packed
// columns are pages the encoder writes, in the harness's input form. This
// test rebuilds them and checks the committed files; with
// PV_WRITE_FUZZ_SEEDS set it writes them instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "test_util.h"

namespace vexil_encoding::testing {
namespace {

// Low byte first, and bits above 16 are dropped, so a size over 65535 would not survive; the
// columns in these tests are a few rows long.
void put16(std::vector<uint8_t>& out, uint64_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// The harness input of the first page of each column of `e`, plus the
// bytes `tail` after the page buffers.
std::vector<uint8_t> seed_of(const encoder::EncodedBatch& e, uint8_t type_sel, std::vector<uint8_t> tail = {},
                             bool shift_blob_positions = false) {
  std::vector<uint8_t> out{type_sel, uint8_t(e.page_table.size())};
  // Buffers gather here apart from the headers, since the input lists the headers of all columns
  // before the first buffer byte.
  std::vector<uint8_t> image;
  for (const auto& column : e.page_table) {
    const auto& page = column->page_infos.at(0);
    put16(out, page.num_rows);
    out.push_back(uint8_t(page.buffer_offsets_and_sizes.size()));
    // A header holds sizes but no positions. The buffers go into the image back to back in the
    // same order, so a running sum of the sizes finds them again.
    for (const auto& [pos, size] : page.buffer_offsets_and_sizes) {
      put16(out, size);
      image.insert(image.end(), e.data.data() + pos, e.data.data() + pos + size);
    }
    auto desc = page.encoding.as_legacy()->encode();
    put16(out, desc.size());
    out.insert(out.end(), desc.begin(), desc.end());
  }
  if (shift_blob_positions) {
    // The blob bytes follow the page buffers: each description moves by them.
    const uint64_t shift = image.size();
    // Reads the image as pairs of 8-byte words, position then size, so it suits a column whose
    // buffers hold nothing but blob descriptions. In an image of 64 bytes the pair (0, 8) becomes
    // (64, 8).
    for (size_t row = 0; row + 16 <= image.size() && row < shift; row += 16) {
      uint64_t p, z;
      std::memcpy(&p, image.data() + row, 8);
      std::memcpy(&z, image.data() + row + 8, 8);
      // A pair of size 0 points at no bytes, so its first word stays as the encoder wrote it.
      if (z > 0) p += shift;
      std::memcpy(image.data() + row, &p, 8);
    }
  }
  out.insert(out.end(), image.begin(), image.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(FuzzSeeds, CommittedSeedsAreTheEncodersPages) {
  std::map<std::string, std::vector<uint8_t>> seeds;
  {
    auto item = col::Field::make("item", col::DataType::int32(), true);
    bool valid[] = {true, true, false, true, true};
    // Five lists of 2, 0, 3, 0 and 1 items. The third is null yet covers three items, and the
    // second item is null too.
    auto lists = col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 5, 5, 6}),
                                         col::Int32Array::from({1, std::nullopt, 3, 4, 5, 6}),
                                         col::NullBuffer(col::BooleanBuffer::from_bools(valid)))
                     .value();
    seeds["list_int32"] = seed_of(encode(make_batch({{"l", lists}})), 200);
  }
  {
    auto item = col::Field::make("item", col::DataType::uint8(), false);
    // The lists are "ab", "", the two bytes of one UTF-8 character, and "c"; no list boundary cuts
    // the character, so each list is valid text.
    auto bytes = col::UInt8Array::from_values({'a', 'b', 0xC3, 0xA9, 'c'});
    auto lists = col::ListArray::try_new(item, col::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 4, 5}), bytes,
                                         std::nullopt)
                     .value();
    seeds["utf8_as_list_of_bytes"] = seed_of(encode(make_batch({{"s", lists}})), 201);
  }
  {
    auto field = col::Field::make("b", col::DataType::large_binary(), true, {{"vexil-encoding:blob", "true"}});
    auto values = col::LargeBinaryArray::from({"blob one", std::nullopt, "", "deux"});
    auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {values}).value();
    auto e = encode(batch);
    // The blob bytes lie at the front of the image: the tail carries them.
    std::vector<uint8_t> blobs(e.data.data(),
                               e.data.data() + e.page_table[0]->page_infos[0].buffer_offsets_and_sizes[0].first);
    // The tail and the shift belong together: with the blobs behind the buffers, unshifted
    // positions would point into the descriptions.
    seeds["blob"] = seed_of(e, 202, blobs, true);
  }
  {
    // Three widths without nulls, so the fields of one row take 1 + 4 + 8 bytes.
    col::Fields f{col::Field::make("x", col::DataType::uint8(), false),
                  col::Field::make("y", col::DataType::int32(), false),
                  col::Field::make("z", col::DataType::int64(), false)};
    auto s =
        col::StructArray::try_new(f,
                                  {col::UInt8Array::from_values({1, 2, 3}), col::Int32Array::from_values({4, 5, 6}),
                                   col::Int64Array::from_values({7, 8, 9})},
                                  std::nullopt)
            .value();
    auto field = col::Field::make("p", s->type(), false, {{"packed", "true"}});
    auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {s}).value();
    seeds["packed_struct"] = seed_of(encode(batch), 203);
  }
  const auto dir = std::filesystem::path(PV_SOURCE_ROOT) / "vexil-encoding/fuzz/corpus/page_decoders";
  // Presence alone counts: the variable switches to writing even when set to an empty value, and
  // then nothing is compared.
  const bool write = std::getenv("PV_WRITE_FUZZ_SEEDS") != nullptr;
  for (const auto& [name, bytes] : seeds) {
    if (write) {
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      continue;
    }
    std::ifstream in(dir / name, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that is
    // absent reads as no bytes, which differs from any seed, as a seed has at least its two
    // leading bytes.
    std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(committed, bytes) << name << ": rebuild the seeds with PV_WRITE_FUZZ_SEEDS=1";
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
