// A small ADBC host: loads the driver library the way a driver manager does
// (dlopen, then its entry point with ADBC 1.1.0), connects with the options
// given on the command line, runs each SQL text and prints its result as a table.
//
//   verodo_query --driver build/libadbc_driver_verodo.so
//       --option zerv.db.endpoint=http://127.0.0.1:9000
//       --option zerv.db.access_key=KEY --option zerv.db.secret_key=SECRET
//       "SELECT 1 AS one"
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/c_data.h"
#include "examples/value_text.h"
#include "include/adbc.h"

namespace {

// Command-line settings. --option pairs go to the database and --connection-option pairs go to the
// connection, each applied in the order given. Every positional argument is one SQL text, and
// these are run in order.
struct Arguments {
  std::string driver_path;
  std::vector<std::pair<std::string, std::string>> database_options;
  std::vector<std::pair<std::string, std::string>> connection_options;
  std::vector<std::string> queries;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: verodo_query --driver LIB [--option KEY=VALUE]... "
               "[--connection-option KEY=VALUE]... SQL...\n");
  std::exit(2);
}

// Splits at the first '=' only, so a=b=c gives key a and value b=c. Text with no '=' ends the
// program through usage.
std::pair<std::string, std::string> split_option(const char* text) {
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) usage();
  return {std::string(text, eq), std::string(eq + 1)};
}

// A flag given as the last argument has no value, so it falls through to the "--" branch and ends
// in usage, as any unknown flag does. A repeated --driver keeps the last path. A driver and at
// least one query are required.
Arguments parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--driver" && has_value) {
      args.driver_path = argv[++i];
    } else if (arg == "--option" && has_value) {
      args.database_options.push_back(split_option(argv[++i]));
    } else if (arg == "--connection-option" && has_value) {
      args.connection_options.push_back(split_option(argv[++i]));
    } else if (arg.starts_with("--")) {
      usage();
    } else {
      args.queries.emplace_back(arg);
    }
  }
  if (args.driver_path.empty() || args.queries.empty()) usage();
  return args;
}

// Reports a failed call with the driver's message and releases the error.
bool check(AdbcStatusCode status, AdbcError& error, const char* what) {
  // On failure the error is printed, released and reset, then marked again with
  // ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA. This lets the same AdbcError be passed to the next driver
  // call, as ADBC 1.1 expects.
  if (status == ADBC_STATUS_OK) return true;
  std::fprintf(stderr, "%s failed (status %d): %s\n", what, status,
               error.message != nullptr ? error.message : "(no message)");
  if (error.release != nullptr) error.release(&error);
  error = AdbcError{};
  error.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  return false;
}

void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its longest cell or header. For example, header one with cell 1
  // prints | one |, then |-----|, then | 1   |, followed by (1 row).
  std::vector<size_t> widths(header.size());
  for (size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  auto print_row = [&](const std::vector<std::string>& cells) {
    for (size_t c = 0; c < cells.size(); ++c) {
      std::printf("%s%-*s", c == 0 ? "| " : " | ", static_cast<int>(widths[c]),
                  cells[c].c_str());
    }
    std::printf(" |\n");
  };
  print_row(header);
  for (size_t c = 0; c < widths.size(); ++c) {
    std::printf("%s%s", c == 0 ? "|-" : "-|-", std::string(widths[c], '-').c_str());
  }
  std::printf("-|\n");
  for (const auto& row : rows) print_row(row);
  std::printf("(%zu row%s)\n\n", rows.size(), rows.size() == 1 ? "" : "s");
}

// Reads the whole stream (consuming it) and prints it.
bool print_stream(ArrowArrayStream* stream) {
  // The reader takes over the stream. All batches are turned into text before printing so that the
  // column widths are known. A next() call that yields an empty value marks the end of the stream.
  auto reader = columnar::import_stream(stream);
  if (!reader.ok()) {
    std::fprintf(stderr, "cannot read the result: %s\n", reader.error().to_string().c_str());
    return false;
  }
  const auto& schema = (*reader)->schema();
  std::vector<std::string> header;
  for (const auto& field : schema->fields()) header.push_back(field->name());
  std::vector<std::vector<std::string>> rows;
  while (true) {
    auto batch = (*reader)->next();
    if (!batch.ok()) {
      std::fprintf(stderr, "reading the result failed: %s\n",
                   batch.error().to_string().c_str());
      return false;
    }
    if (!batch->has_value()) break;
    const auto& b = **batch;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < b.num_columns(); ++c) {
        row.push_back(examples::value_text(*b.column(c), r));
      }
      rows.push_back(std::move(row));
    }
  }
  print_table(header, rows);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse_arguments(argc, argv);

  // RTLD_NOW resolves the driver's symbols at load time and RTLD_LOCAL keeps them out of the
  // global namespace, so an unresolvable library fails here.
  void* library = dlopen(args.driver_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", args.driver_path.c_str(), dlerror());
    return 1;
  }
  auto init = reinterpret_cast<AdbcDriverInitFunc>(dlsym(library, "AdbcDriverVerodoInit"));
  if (init == nullptr) {
    std::fprintf(stderr, "no entry point AdbcDriverVerodoInit: %s\n", dlerror());
    return 1;
  }

  AdbcError error{};
  error.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  AdbcDriver driver{};
  // The driver fills this function table for ADBC 1.1.0, and every later call goes through its
  // pointers.
  if (!check(init(ADBC_VERSION_1_1_0, &driver, &error), error, "AdbcDriverVerodoInit")) {
    return 1;
  }

  AdbcDatabase database{};
  // Chaining with ok && stops at the first failure, so no later setup call runs on a half-built
  // database or connection. The release steps below still run.
  bool ok = check(driver.DatabaseNew(&database, &error), error, "AdbcDatabaseNew");
  for (const auto& [key, value] : args.database_options) {
    ok = ok && check(driver.DatabaseSetOption(&database, key.c_str(), value.c_str(), &error),
                     error, key.c_str());
  }
  ok = ok && check(driver.DatabaseInit(&database, &error), error, "AdbcDatabaseInit");

  AdbcConnection connection{};
  ok = ok && check(driver.ConnectionNew(&connection, &error), error, "AdbcConnectionNew");
  for (const auto& [key, value] : args.connection_options) {
    ok = ok && check(driver.ConnectionSetOption(&connection, key.c_str(), value.c_str(),
                                                &error),
                     error, key.c_str());
  }
  ok = ok && check(driver.ConnectionInit(&connection, &database, &error), error,
                   "AdbcConnectionInit");

  for (const auto& sql : args.queries) {
    // A failed query stops the remaining queries.
    if (!ok) break;
    std::printf("> %s\n", sql.c_str());
    AdbcStatement statement{};
    ok = check(driver.StatementNew(&connection, &statement, &error), error, "AdbcStatementNew");
    ok = ok && check(driver.StatementSetSqlQuery(&statement, sql.c_str(), &error), error,
                     "AdbcStatementSetSqlQuery");
    ArrowArrayStream stream{};
    // -1 is the ADBC value for an unknown row count.
    int64_t rows_affected = -1;
    ok = ok && check(driver.StatementExecuteQuery(&statement, &stream, &rows_affected, &error),
                     error, "AdbcStatementExecuteQuery");
    // Reached only when execution succeeded, so the stream is consumed only after the driver has
    // filled it.
    ok = ok && print_stream(&stream);
    // The statement is released even when preparing or running it failed, as long as the driver
    // created it.
    if (statement.private_data != nullptr) {
      check(driver.StatementRelease(&statement, &error), error, "AdbcStatementRelease");
    }
  }

  // Objects are released in reverse order of creation, and only those whose private_data shows the
  // driver created them.
  if (connection.private_data != nullptr) {
    check(driver.ConnectionRelease(&connection, &error), error, "AdbcConnectionRelease");
  }
  if (database.private_data != nullptr) {
    check(driver.DatabaseRelease(&database, &error), error, "AdbcDatabaseRelease");
  }
  if (driver.release != nullptr) driver.release(&driver, &error);
  // The exit status is 0 only if every step succeeded. Release failures are reported but do not
  // change it.
  return ok ? 0 : 1;
}
