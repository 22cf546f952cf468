// The program's record of one document collection of the service.
#pragma once

#include <cstdint>
#include <string>

namespace parlevox::rag::etalab_collections {

struct EtalabCollection {
  uint32_t id = 0;
  std::string name;
  std::string description;
  std::string visibility;
  uint32_t documents = 0;

  friend bool operator==(const EtalabCollection&, const EtalabCollection&) = default;
};

}  // namespace parlevox::rag::etalab_collections
