// The canonical JSON text of record batches, identical to what
// tests/fixtures/generator/canonical.mjs produces with JSON.stringify, so that
// data decoded here and data decoded by apache-arrow can be compared as text.
#pragma once

#include <string>
#include <vector>

#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace ipc_test {

std::string type_text(const columnar::DataType& type);
std::string field_text(const columnar::Field& field);
// {"schema":[...],"batches":[{"length":n,"columns":[[...],...]},...]}
std::string stream_document(const columnar::Schema& schema,
                            const std::vector<columnar::RecordBatch>& batches);

}  // namespace ipc_test
