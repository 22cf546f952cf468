// The IVF model inside index data files, under the schema metadata key
// "vexil:ivf": in first-format files the key holds {"pb_position":N}, the
// position of a length-prefixed Ivf message; in second-format files it holds
// the decimal number of the global buffer holding the message.
#pragma once

#include <memory>
#include <string_view>

#include "pv/runtime/runtime.h"
#include "vexil_file/reader.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/writer.h"
#include "vexil_index/vector/ivf_model.h"

namespace vexil_index::vector::ivf::storage {

inline constexpr std::string_view kIvfMetadataKey = "vexil:ivf";

// The model of a first-format index file.
pv::runtime::Task<Result<IvfModel>> load_ivf_model(std::shared_ptr<const vexil_file::reader::FileReader> reader);
// Appends the message to an open first-format file and enters the key; the
// key reaches the file when the caller finishes it.
pv::runtime::Task<vexil_core::Status> write_ivf_model(std::shared_ptr<const IvfModel> model,
                                                      vexil_file::writer::FileWriter& writer);

// The global-buffer number of a second-format value: an optional '+', then
// decimal digits, at most 4294967295.
Result<uint32_t> parse_ivf_buffer_index(std::string_view value);
// The same, refused as "Failed to decode IVF <what>: <reason>".
Result<uint32_t> parse_ivf_buffer_index(std::string_view value, std::string_view what);
// The model of a second-format index file (its metadata holding the key).
pv::runtime::Task<Result<IvfModel>> load_ivf_model_from_global_buffer(
    std::shared_ptr<const vexil_file::v2::reader::FileReader> reader);
// The model stored in the bytes of a global buffer.
Result<IvfModel> ivf_model_from_buffer(const pv::Bytes& bytes);

}  // namespace vexil_index::vector::ivf::storage
