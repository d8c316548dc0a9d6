// The ADBC form of a server-client error: the status of its kind and its text,
// every line after the first indented.
#pragma once

#include "src/adbc/error.h"
#include "src/client/error.h"

namespace client::error {

// Lives next to the client error so that adbc::error::combine finds it by
// argument-dependent lookup.
inline adbc::error::AdbcError to_adbc_error(const Error& e) {
  auto error =
      adbc::error::from_source(static_cast<adbc::error::Status>(e.adbc_status()), e);
  error.transaction_gone = e.names_missing_transaction();
  return error;
}

}  // namespace client::error
