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
  // Browser-mode drops: upload ids issued by the server, in drop order.
  std::vector<std::string> uploads;
  // Desktop-shell drops: the names of the dropped files, matched against the
  // paths the native drop delivered.
  std::vector<std::string> native_names;
  std::string href;
  uint64_t seq = 0;  // numbered by the page, in sending order
};

pv::Result<PageMessage, std::string> decode_message(std::string_view text);

}  // namespace pv::ui
