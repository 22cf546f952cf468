#include "rag/location.h"

#include "vexil_io/url.h"

namespace parlevox::rag::database {

bool is_remote_location(std::string_view location) {
  auto url = vexil_io::Url::parse(location);
  return url && url->scheme == "db";
}

}  // namespace parlevox::rag::database
