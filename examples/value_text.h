// Text of one value of an Arrow array, for printing results as a table.
#pragma once

#include <cstdint>
#include <string>

#include "columnar/array_data.h"

namespace examples {

// The value in slot `i` of `array` as display text; "NULL" for a null.
std::string value_text(const columnar::ArrayData& array, int64_t i);

}  // namespace examples
