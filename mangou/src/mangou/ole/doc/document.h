// A Word 97-2003 binary document: FIB, streams, text, fields and runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mangou/error.h"
#include "mangou/ole/cfb.h"
#include "mangou/ole/doc/fib.h"
#include "mangou/ole/doc/fields.h"
#include "mangou/ole/doc/runs.h"

namespace mangou::ole::doc {

struct BinaryDocument {
  Fib fib;
  pv::Bytes word_document;
  pv::Bytes table;
  std::string text;  // built at opening
  std::optional<pv::Bytes> data;
  std::optional<std::vector<CharRun>> char_runs;
  std::optional<std::vector<parts::fields::Field>> fields;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::shared_ptr<const void>> shared;

  // Reads the streams and builds the text, the fields and the runs.
  static pv::Result<BinaryDocument, Error> open(OleFile& file);
};

// A compound file known to hold a WordDocument stream; the Word entry reads its
// streams from `ole`. A container without that stream is dropped.
struct WordFile {
  OleFile ole;
  static pv::Result<WordFile, OleDocumentError> from_ole(OleFile file);
};

// The container itself when it holds a WordDocument stream (the check of
// WordFile::from_ole).
pv::Result<OleFile, DocError> require_word_stream(OleFile file);

}  // namespace mangou::ole::doc
