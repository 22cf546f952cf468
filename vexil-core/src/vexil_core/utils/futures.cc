#include "vexil_core/utils/futures.h"
