// The ADBC 1.1.0 function table: every entry is a thin trampoline from the C
// calling convention to the driver's objects (capi/objects.h).
//
// A driver exports its entry point as
//
//   extern "C" AdbcStatusCode AdbcDriverInit(int v, void* d, AdbcError* e) {
//     return capi::driver_init<MyDriver>(v, d, e);
//   }
//
// where MyDriver derives from capi::Driver and is default-constructible; one is
// made for each AdbcDatabaseInit call.
#pragma once

#include <memory>

#include "adbc.h"
#include "capi/objects.h"

namespace capi {

using DatabaseInitEntry = AdbcStatusCode (*)(AdbcDatabase*, AdbcError*);
using DriverFactory = std::unique_ptr<Driver> (*)();

// The entry point's work: accepts only ADBC 1.1.0 and fills `driver` (an
// AdbcDriver) with the table, `database_init` as its DatabaseInit entry.
AdbcStatusCode init_driver_table(int version, void* driver, AdbcError* error,
                                 DatabaseInitEntry database_init);

// AdbcDatabaseInit with a driver object made by `make_driver`.
AdbcStatusCode init_database(AdbcDatabase* database, AdbcError* error,
                             DriverFactory make_driver);

template <class DriverT>
AdbcStatusCode database_init_entry(AdbcDatabase* database, AdbcError* error) {
  return init_database(database, error, []() -> std::unique_ptr<Driver> {
    return std::make_unique<DriverT>();
  });
}

template <class DriverT>
AdbcStatusCode driver_init(int version, void* driver, AdbcError* error) {
  return init_driver_table(version, driver, error, &database_init_entry<DriverT>);
}

}  // namespace capi
