// The flatbuffer tables of the IPC format (generated from columnar/format/*.fbs).
#pragma once

#include "Message_generated.h"  // IWYU pragma: export
#include "Schema_generated.h"   // IWYU pragma: export
