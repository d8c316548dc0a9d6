// The driver object: turns one AdbcDatabaseInit into a database, after the
// process-wide start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "capi/objects.h"

namespace adbc::driver {

// The driver's own version; it ends the client-name header of every request.
inline constexpr std::string_view kDriverVersion = "0.0.32";

struct DriverVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

class ZervDriver final : public capi::Driver {
 public:
  ZervDriver() = default;
  ~ZervDriver() override;

  capi::Result<std::unique_ptr<capi::Database>> new_database_with_opts(
      capi::DatabaseOptions options) override;
};

}  // namespace adbc::driver
