// The JSON library: values, the reader, the writers and typed records.
#pragma once

#include "pv/json/codec.h"
#include "pv/json/error.h"
#include "pv/json/number.h"
#include "pv/json/reader.h"
#include "pv/json/value.h"
#include "pv/json/writer.h"
