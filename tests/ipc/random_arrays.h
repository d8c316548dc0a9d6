// Deterministic pseudo-random arrays of any type the IPC layer writes, for
// round-trip tests and the apache-arrow read-back check.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace ipc_test {

// An array of `length` rows; about a quarter of the rows of nullable types are null.
columnar::ArrayDataPtr random_array(const columnar::TypePtr& type, int64_t length,
                                    std::mt19937_64& rng, bool nullable = true);

columnar::RecordBatch random_batch(const columnar::SchemaPtr& schema, int64_t length,
                                   uint64_t seed);

// One field of every type the IPC writer supports, nested ones included.
columnar::SchemaPtr every_type_schema();

}  // namespace ipc_test
