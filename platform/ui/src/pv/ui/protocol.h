// The messages between the native side and the page client.
//
// Native to page: one JSON array of edits per render pass, each edit an array
// whose first element names it (see encode_edits); the first is ["k", ack].
// Page to native: one JSON object per message:
//   {"t":"ev","type":"click","path":[5,3],"key":" ","ctrl":true,...}
//   {"t":"link","href":"https://..."}
#pragma once

#include "pv/base/result.h"
#include "pv/ui/runtime.h"

#include <string>
#include <string_view>
#include <vector>

namespace pv::ui {

// `ack` is the sequence number of the last page event handled before these
// edits were made; the page uses it to keep what was typed since.
std::string encode_edits(const std::vector<Edit>& edits, uint64_t ack = 0);
// A JSON string literal, quotes included.
std::string json_quote(std::string_view s);

struct PageMessage {
  enum class Kind { Event, Link };
  Kind kind = Kind::Event;
  Event event;
  std::vector<uint64_t> path;
  // Dropped files, in drop order: the file's name and the id of its uploaded
  // copy (empty when the upload was refused). The desktop shell's native drop
  // gives the real paths, matched by name; the uploaded copy serves otherwise.
  struct DroppedFile {
    std::string name;
    std::string upload;
  };
  std::vector<DroppedFile> dropped;
  std::string href;
  uint64_t seq = 0;  // numbered by the page, in sending order
};

pv::Result<PageMessage, std::string> decode_message(std::string_view text);

}  // namespace pv::ui
