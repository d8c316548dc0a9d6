// Set-up of the process's log from the environment:
//
//   ZERV_ADBC_LOG_DIR  directory of the log file (empty: the current directory);
//                      default "$HOME/.local/share/ZervAdbcDriver"
//   ZERV_ADBC_STDOUT   when set (to anything, even empty) lines also go to standard
//                      output, with ANSI colours
//   ZERV_ADBC_LOG      level filter directives, e.g. "debug" or
//                      "info,adbc_driver_verodo::client=trace"; default level INFO
//
// Lines go to "verodo_driver.log" through a queue of 128000 lines served by one
// writer thread, which then runs until the process ends.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace logging {

inline constexpr const char* kLogDirVariable = "ZERV_ADBC_LOG_DIR";
inline constexpr const char* kStdoutVariable = "ZERV_ADBC_STDOUT";
inline constexpr const char* kFilterVariable = "ZERV_ADBC_LOG";
inline constexpr const char* kLogFileName = "verodo_driver.log";

struct InitError {
  enum class Kind {
    NoLogDirectory,    // neither ZERV_ADBC_LOG_DIR nor a home directory
    CreateDirectory,   // the log directory could not be created
    OpenLogFile,       // the log file could not be opened
    AlreadyInstalled,  // the process's log is set up already
  };
  Kind kind;
  std::string context;  // the first line of the message
  std::string cause;    // the operating system's or the facility's text; may be empty

  // The context, then (when there is a cause) a line feed, four spaces and the cause.
  std::string message() const;
};

// Where the set-up reads its inputs; tests replace it.
struct Environment {
  // The raw value of an environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The current user's home directory from the user database, or nullopt.
  std::function<std::optional<std::string>()> user_home;

  static Environment process();
};

// Sets up and installs the process's log. Call it once per process (the driver's
// start-up guards it); a failed call can be repeated.
util::Result<void, InitError> init_from_environment();
util::Result<void, InitError> init(const Environment& env);

// The directory the log file goes in (empty: the current directory).
util::Result<std::string, InitError> log_directory(const Environment& env);

}  // namespace logging
