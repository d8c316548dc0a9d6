// The library's only exported symbols: the ADBC entry point under its standard
// name and under the driver's own name, so that a host can load this driver
// next to others.
#include "adbc.h"
#include "capi/driver_table.h"
#include "src/adbc/driver.h"

extern "C" {

ADBC_EXPORT AdbcStatusCode AdbcDriverInit(int version, void* driver, AdbcError* error) {
  return capi::driver_init<adbc::driver::ZervDriver>(version, driver, error);
}

ADBC_EXPORT AdbcStatusCode AdbcDriverVerodoInit(int version, void* driver,
                                                AdbcError* error) {
  return capi::driver_init<adbc::driver::ZervDriver>(version, driver, error);
}

}  // extern "C"
