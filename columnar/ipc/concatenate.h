// Appending one array to another, for dictionaries that grow by delta batches.
#pragma once

#include "columnar/array_data.h"
#include "columnar/status.h"

namespace columnar::ipc {

// A new array holding the rows of `a` followed by those of `b` (same type).
// Handles the layouts dictionaries use: fixed-width values, booleans and the
// (large) binary and utf8 types; others give NotImplemented.
Result<ArrayDataPtr> concatenate(const ArrayData& a, const ArrayData& b);

}  // namespace columnar::ipc
