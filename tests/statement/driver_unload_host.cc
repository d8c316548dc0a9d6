// A host that loads the driver library itself and unloads it once it has
// released everything, as a host without a driver manager may. Driven by the
// test through its standard streams:
//   driver_unload_host LIBRARY ENDPOINT SURVIVAL_MS
// It runs an auto-commit insert whose commit the server refuses (the test makes
// it so, and holds the rollback that follows, which keeps a driver thread
// busy), prints "busy", waits for a line on its input, releases the statement,
// connection, database and driver, unloads the library, prints "unloaded", and
// stays SURVIVAL_MS alive before it exits 0. Any other outcome is a failure
// the test sees: a crash in driver code that runs on once the library is gone.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "adbc.h"

namespace {

constexpr const char* kInsert = "INSERT INTO \"bucket/s\".t VALUES (1)";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "driver_unload_host: %s\n", what.c_str());
  std::exit(2);
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Runs an ADBC call; on failure the error's text, with `expected` the status
// the call may end with.
template <class F, class... Args>
void call(const char* name, AdbcStatusCode expected, F f, Args... args) {
  AdbcError error{};
  const AdbcStatusCode status = f(args..., &error);
  const std::string message = error.message ? error.message : "";
  if (error.release) error.release(&error);
  if (status != expected) {
    fail(std::string(name) + " returned " + std::to_string(status) + ": " + message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: driver_unload_host LIBRARY ENDPOINT SURVIVAL_MS");
  const std::chrono::milliseconds survival(std::atoll(argv[3]));

  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail(::dlerror());
  auto init = reinterpret_cast<AdbcDriverInitFunc>(::dlsym(library, "AdbcDriverInit"));
  if (init == nullptr) fail("no AdbcDriverInit");
  AdbcDriver driver{};
  call("AdbcDriverInit", ADBC_STATUS_OK, init, ADBC_VERSION_1_1_0, &driver);

  AdbcDatabase database{};
  call("DatabaseNew", ADBC_STATUS_OK, driver.DatabaseNew, &database);
  for (const auto& [key, value] :
       {std::pair<const char*, const char*>{"zerv.db.endpoint", argv[2]},
        {"zerv.db.access_key", "test-access-key"},
        {"zerv.db.secret_key", "test-secret-key"},
        {"zerv.db.retry.max_attempts", "0"}}) {
    call("DatabaseSetOption", ADBC_STATUS_OK, driver.DatabaseSetOption, &database, key,
         value);
  }
  call("DatabaseInit", ADBC_STATUS_OK, driver.DatabaseInit, &database);
  AdbcConnection connection{};
  call("ConnectionNew", ADBC_STATUS_OK, driver.ConnectionNew, &connection);
  call("ConnectionInit", ADBC_STATUS_OK, driver.ConnectionInit, &connection, &database);
  AdbcStatement statement{};
  call("StatementNew", ADBC_STATUS_OK, driver.StatementNew, &connection, &statement);
  call("StatementSetSqlQuery", ADBC_STATUS_OK, driver.StatementSetSqlQuery, &statement,
       kInsert);
  int64_t rows = 0;
  call("StatementExecuteQuery", ADBC_STATUS_INTERNAL, driver.StatementExecuteQuery,
       &statement, static_cast<ArrowArrayStream*>(nullptr), &rows);
  say("busy");

  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) fail("no go-ahead");
  call("StatementRelease", ADBC_STATUS_OK, driver.StatementRelease, &statement);
  call("ConnectionRelease", ADBC_STATUS_OK, driver.ConnectionRelease, &connection);
  call("DatabaseRelease", ADBC_STATUS_OK, driver.DatabaseRelease, &database);
  if (driver.release != nullptr) call("release", ADBC_STATUS_OK, driver.release, &driver);
  if (::dlclose(library) != 0) fail(::dlerror());
  say("unloaded");

  // Whatever the driver left running meets its end in this time, while the
  // server answers again.
  std::this_thread::sleep_for(survival);
  return 0;
}
