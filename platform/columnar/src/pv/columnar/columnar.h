// Everything of the columnar library in one include.
#pragma once

#include "pv/columnar/array.h"
#include "pv/columnar/array_data.h"
#include "pv/columnar/buffer.h"
#include "pv/columnar/builder.h"
#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/error.h"
#include "pv/columnar/ipc.h"
#include "pv/columnar/native.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/scalar.h"
#include "pv/columnar/types.h"
