#pragma once

#include <string>
#include <string_view>

namespace vexil::dataset {

// The one path segment under a directory that names a file a manifest
// records (a data file, an external row-id file): "/", "%" and NUL are
// written as "%" and two hexadecimal digits ("%2F", "%25", "%00"), and the
// names "." and ".." as escaped dots ("%2E", "%2E%2E"). A recorded name can
// so never reach a file outside its directory, whatever the manifest says.
std::string path_segment(std::string_view name);

}  // namespace vexil::dataset
