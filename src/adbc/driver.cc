/*
 * Turns the host's database initialisation into a ZervDatabase. It checks that the built-in
 * version text parses as major.minor.patch, runs the process-wide start-up, logs the version, and
 * then builds the database from the staged options. Each step returns its ADBC error at once, so
 * nothing runs after the first failure.
 */
#include "src/adbc/driver.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "logging/log.h"
#include "src/adbc/database.h"
#include "src/adbc/startup.h"

namespace adbc::driver {

namespace {

const std::string kTarget = logging::target("adbc::driver");

// Strict "major.minor.patch" of ASCII digits.
std::optional<DriverVersion> parse_version(std::string_view text) {
  // Parts are read left to right, and the view is cut down after each one. For "0.0.32": "0"
  // becomes major and leaves "0.32", "0" becomes minor and leaves "32", and "32" becomes patch,
  // taking the rest of the text.
  DriverVersion version;
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find('.') : text.size();
    // A missing dot ("1.2") or an empty part ("1..2", "1.2.") rejects the text.
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, *parts[i]);
    // Signs, other characters, trailing text and values too large for uint64_t all leave ec set or
    // ptr short of the part's end.
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    // The first two parts also drop the dot that follows them.
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return version;
}

error::Result<DriverVersion> driver_version() {
  std::optional<DriverVersion> parsed = parse_version(kDriverVersion);
  if (!parsed) {
    // A version text that does not parse is reported as INTERNAL, because it is a property of the
    // build and not of the host's input.
    return util::Err{error::AdbcError::make(
        error::Status::Internal,
        fmt::format("Failed to parse driver version {}\nexpected major.minor.patch",
                    kDriverVersion))};
  }
  return *parsed;
}

capi::Result<std::unique_ptr<capi::Database>> build_database(
    const capi::DatabaseOptions& options, const DriverVersion& version) {
  UTIL_ASSIGN_OR_RETURN(std::unique_ptr<database::ZervDatabase> database,
                        database::ZervDatabase::create(options, version));
  return std::unique_ptr<capi::Database>(std::move(database));
}

}  // namespace

ZervDriver::~ZervDriver() { logging::emit(logging::Level::Info, kTarget, "ZervDriver::drop"); }

capi::Result<std::unique_ptr<capi::Database>> ZervDriver::new_database_with_opts(
    capi::DatabaseOptions options) {
  logging::emit(logging::Level::Info, kTarget, "AdbcDriver::new_database_with_opts");
  UTIL_ASSIGN_OR_RETURN(DriverVersion version, driver_version());
  // The version is checked before start_up, so a bad version fails without the start-up ever
  // running.
  UTIL_TRY(start_up());
  logging::emit(logging::Level::Info, kTarget, "Zerv ADBC driver",
                {{"driver_version", std::string(kDriverVersion)}});
  return build_database(options, version);
}

}  // namespace adbc::driver
