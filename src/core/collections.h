#pragma once

#include "rag/etalab_collection.h"

namespace parlevox::core {
using EtalabCollection = rag::etalab_collections::EtalabCollection;
}
