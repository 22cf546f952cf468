// Where the vector database lives: the rules on the location text that the
// connection applies before the table layer sees it.
#pragma once

#include <string>
#include <string_view>

namespace parlevox::rag::database {

// True for a location of the remote database service: a URL of scheme "db"
// (in any case), such as "db://team/base". Local paths that merely begin
// with the letters "db" ("dbfiles/base.vexil") are not remote.
bool is_remote_location(std::string_view location);

}  // namespace parlevox::rag::database
