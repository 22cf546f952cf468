/*
 * Opens a Word document held in a compound file. The FIB from the WordDocument stream names the
 * table stream, and text, fields and runs are then built from those pieces. WordFile::from_ole and
 * require_word_stream only test that the main stream is present and hand the container on.
 */
#include "mangou/ole/doc/document.h"

#include "mangou/ole/doc/text.h"

namespace mangou::ole::doc {

pv::Result<WordFile, OleDocumentError> WordFile::from_ole(OleFile file) {
  if (!file.find_entry({"WordDocument"}))
    return pv::Err(DocError::invalid_format("Not a valid Word document: WordDocument stream not found"));
  return WordFile{std::move(file)};
}

pv::Result<OleFile, DocError> require_word_stream(OleFile file) {
  auto word = PV_TRY(WordFile::from_ole(std::move(file)));
  return std::move(word.ole);
}

// The main stream, FIB, table stream and text are required and fail the call. Data, fields and
// runs are optional, and their members stay empty when they cannot be had.
pv::Result<BinaryDocument, Error> BinaryDocument::open(OleFile& file) {
  auto wd = file.open_stream({"WordDocument"});
  if (!wd) return pv::Err(Error::ComponentNotFound{"WordDocument"});
  auto fib = Fib::parse(*wd);
  if (!fib) return pv::Err(fib.error().to_error());
  const std::string table_name = fib->table_stream_name();
  auto table = file.open_stream({table_name});
  if (!table) return pv::Err(DocError::not_found(table_name).to_error());
  std::optional<pv::Bytes> data;
  if (auto d = file.open_stream({"Data"})) data = std::move(d).value();
  auto text = read_document_text(*fib, wd->span(), table->span());
  if (!text) return pv::Err(text.error().to_error());

  BinaryDocument doc;
  if (auto f = parts::fields::parse_fields(*fib, table->span())) doc.fields = std::move(f).value();
  doc.char_runs = read_char_runs(*fib, table->span(), wd->span());
  // The moves start only here because the fields and runs above still read the FIB and both
  // streams.
  doc.fib = std::move(fib).value();
  doc.word_document = std::move(wd).value();
  doc.table = std::move(table).value();
  doc.text = std::move(text).value();
  doc.data = std::move(data);
  return doc;
}

}  // namespace mangou::ole::doc
