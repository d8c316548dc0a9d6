// Options staged before Init, the option-read buffer protocol, and the export
// of errors into both sizes of AdbcError.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "tests/capi/table_fixture.h"

namespace capi::testing {
namespace {

TEST_F(TableTest, DatabaseOptionsStagedBeforeInit) {
  ASSERT_EQ(driver.DatabaseNew(&database, error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOption(&database, "uri", "first", error.get()),
            ADBC_STATUS_OK);
  // Setting the same key again before Init replaces the staged value, so the later read returns
  // "second".
  ASSERT_EQ(driver.DatabaseSetOption(&database, "uri", "second", error.get()),
            ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOptionInt(&database, "n", -3, error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOptionDouble(&database, "d", 0.25, error.get()),
            ADBC_STATUS_OK);
  const uint8_t raw[] = {0, 255};
  ASSERT_EQ(driver.DatabaseSetOptionBytes(&database, "b", raw, 2, error.get()),
            ADBC_STATUS_OK);
  // Before Init, staged options stay at the boundary: neither setting nor reading them reaches any
  // driver object.
  EXPECT_TRUE(call_log().empty());  // nothing reached a driver object yet

  char text[16];
  // On input, length is the buffer's capacity; "second" plus its terminator fits in 16.
  size_t length = sizeof(text);
  ASSERT_EQ(driver.DatabaseGetOption(&database, "uri", text, &length, error.get()),
            ADBC_STATUS_OK);
  EXPECT_STREQ(text, "second");
  int64_t integer = 0;
  ASSERT_EQ(driver.DatabaseGetOptionInt(&database, "n", &integer, error.get()),
            ADBC_STATUS_OK);
  EXPECT_EQ(integer, -3);
  double real = 0;
  ASSERT_EQ(driver.DatabaseGetOptionDouble(&database, "d", &real, error.get()),
            ADBC_STATUS_OK);
  EXPECT_EQ(real, 0.25);
  uint8_t bytes[4];
  length = sizeof(bytes);
  ASSERT_EQ(driver.DatabaseGetOptionBytes(&database, "b", bytes, &length, error.get()),
            ADBC_STATUS_OK);
  // On output, length is the value's size: two raw bytes with no terminator.
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(bytes[1], 255);

  EXPECT_EQ(driver.DatabaseGetOptionInt(&database, "missing", &integer, error.get()),
            ADBC_STATUS_NOT_FOUND);
  // A missing key gives NOT_FOUND and a message that quotes the key.
  EXPECT_EQ(error.message(), "Option key not found: \"missing\"");
  // Reading with the wrong typed getter is a state error, not a conversion: "uri" holds a String,
  // so GetOptionInt fails.
  EXPECT_EQ(driver.DatabaseGetOptionInt(&database, "uri", &integer, error.get()),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(error.message(),
            "Option \"uri\" holds a value of type String, not of the requested type Int");

  // A failed Init keeps every staged option; the host corrects and retries.
  ASSERT_EQ(driver.DatabaseSetOption(&database, "fail", "yes", error.get()),
            ADBC_STATUS_OK);
  EXPECT_EQ(driver.DatabaseInit(&database, error.get()), ADBC_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "database refused");
  // The refused Init reached the driver once, and the log then shows the driver dropped.
  EXPECT_EQ((std::vector<std::string>{"Driver::new_database_with_opts", "Driver::drop"}),
            call_log());
  length = sizeof(text);
  ASSERT_EQ(driver.DatabaseGetOption(&database, "uri", text, &length, error.get()),
            ADBC_STATUS_OK);
  EXPECT_STREQ(text, "second");

  // A second database shows the hand-over: each key once, its last value.
  AdbcDatabase fresh{};
  ASSERT_EQ(driver.DatabaseNew(&fresh, error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOption(&fresh, "uri", "a", error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOption(&fresh, "uri", "b", error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseSetOptionInt(&fresh, "retries", 4, error.get()),
            ADBC_STATUS_OK);
  ASSERT_EQ(driver.DatabaseInit(&fresh, error.get()), ADBC_STATUS_OK);
  // Duplicate keys collapse to their last value and the keys keep the order of first setting.
  // "uri" is recognised as DatabaseKey::Uri, while "retries" keeps its raw text.
  const DatabaseOptions& handed = last_database_options();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed[0].first.is(DatabaseKey::Uri));
  EXPECT_EQ(handed[0].second, OptionValue::string("b"));
  EXPECT_EQ(handed[1].first.text(), "retries");
  EXPECT_EQ(handed[1].second, OptionValue::int64(4));

  // After Init, options go to the object.
  call_log().clear();
  ASSERT_EQ(driver.DatabaseSetOption(&fresh, "uri", "c", error.get()), ADBC_STATUS_OK);
  EXPECT_EQ(call_log(),
            std::vector<std::string>{"Database::set_option:Uri=String(\"c\")"});
  ASSERT_EQ(driver.DatabaseRelease(&fresh, error.get()), ADBC_STATUS_OK);
}

TEST_F(TableTest, ConnectionOptionsStagedAndHandedOver) {
  init_database();
  ASSERT_EQ(driver.ConnectionNew(&connection, error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.ConnectionSetOption(&connection, "adbc.connection.autocommit", "true",
                                       error.get()),
            ADBC_STATUS_OK);
  ASSERT_EQ(driver.ConnectionSetOption(&connection, "fail", "x", error.get()),
            ADBC_STATUS_OK);
  // The "fail" key makes the connection's Init fail, yet the staged autocommit value can still be
  // read afterwards.
  EXPECT_EQ(driver.ConnectionInit(&connection, &database, error.get()),
            ADBC_STATUS_INVALID_ARGUMENT);
  // Eight bytes is enough for "true" and its terminator, which need five.
  char text[8];
  size_t length = sizeof(text);
  ASSERT_EQ(driver.ConnectionGetOption(&connection, "adbc.connection.autocommit", text,
                                       &length, error.get()),
            ADBC_STATUS_OK);
  EXPECT_STREQ(text, "true");

  AdbcConnection second{};
  ASSERT_EQ(driver.ConnectionNew(&second, error.get()), ADBC_STATUS_OK);
  ASSERT_EQ(driver.ConnectionSetOption(&second, "adbc.connection.autocommit", "false",
                                       error.get()),
            ADBC_STATUS_OK);
  ASSERT_EQ(driver.ConnectionInit(&second, &database, error.get()), ADBC_STATUS_OK);
  const ConnectionOptions& handed = last_connection_options();
  // The second connection gets only its own staged option, with nothing carried over from the
  // refused first one.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].first.is(ConnectionKey::AutoCommit));
  EXPECT_EQ(handed[0].second, OptionValue::string("false"));
  ASSERT_EQ(driver.ConnectionRelease(&second, error.get()), ADBC_STATUS_OK);
}

TEST(OptionBuffer, StringProtocol) {
  const std::string value = "hello";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()),
                                       value.size());
  struct Case {
    size_t capacity;
    bool copied;
  };
  // "hello" needs 6 bytes with its terminator. Capacities 0 and 5 are too short and the buffer
  // stays untouched; 6 and 10 receive a copy. In every case length comes back as 6.
  for (const Case c : {Case{0, false}, Case{5, false}, Case{6, true}, Case{10, true}}) {
    char buffer[10];
    std::memset(buffer, 'x', sizeof(buffer));
    size_t length = c.capacity;
    copy_option_out(bytes, true, buffer, &length);
    EXPECT_EQ(length, 6u) << c.capacity;
    if (c.copied) {
      EXPECT_STREQ(buffer, "hello");
    } else {
      EXPECT_EQ(buffer[0], 'x') << "nothing written into a short buffer";
    }
  }
  size_t length = 0;
  // A null buffer asks for the size only: length still reports 6.
  copy_option_out(bytes, true, nullptr, &length);
  EXPECT_EQ(length, 6u);
}

TEST(OptionBuffer, BytesHaveNoTerminator) {
  const uint8_t raw[] = {1, 0, 2};
  uint8_t buffer[4] = {9, 9, 9, 9};
  size_t length = 3;
  // When the terminator flag is false, exactly the value's bytes are copied and reported (3). The
  // byte after them keeps its 9.
  copy_option_out(raw, false, buffer, &length);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer[2], 2);
  EXPECT_EQ(buffer[3], 9);
}

TEST(ErrorExport, LegacySizedErrorKeepsItsTail) {
  // A 1.0.0 error is 32 bytes; what follows belongs to the host.
  alignas(AdbcError) unsigned char memory[sizeof(AdbcError)];
  std::memset(memory, 0, 32);
  // The first 32 bytes are zeroed, so vendor_code is not ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA. The
  // 0xAB tail shows whether export writes past the short layout.
  std::memset(memory + 32, 0xAB, sizeof(memory) - 32);
  auto* error = reinterpret_cast<AdbcError*>(memory);
  EXPECT_EQ(export_error(Error::make(Status::InvalidState, "bad state"), error),
            ADBC_STATUS_INVALID_STATE);
  EXPECT_STREQ(error->message, "bad state");
  EXPECT_EQ(error->vendor_code, 0);
  for (char c : error->sqlstate) EXPECT_EQ(c, 0);
  // With that marker absent, export writes only within the first 32 bytes.
  for (size_t i = 32; i < sizeof(memory); ++i) EXPECT_EQ(memory[i], 0xAB) << i;
  ASSERT_NE(error->release, nullptr);
  // release frees the message and clears both the message and release, so a second release is
  // detectable.
  error->release(error);
  EXPECT_EQ(error->message, nullptr);
  EXPECT_EQ(error->release, nullptr);
}

TEST(ErrorExport, ExtendedErrorKeepsTheHostsDriver) {
  AdbcError error{};
  // Presetting this vendor code is how a host says the struct has the extended layout with
  // private_data and private_driver.
  error.vendor_code = ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA;
  int marker = 0;
  error.private_data = &marker;
  auto* host_driver = reinterpret_cast<AdbcDriver*>(&marker);
  error.private_driver = host_driver;
  EXPECT_EQ(export_error(Error::make(Status::Io, "io"), &error), ADBC_STATUS_IO);
  // After export, vendor_code is reset to 0 and private_data is cleared, but private_driver keeps
  // the pointer the host set.
  EXPECT_EQ(error.vendor_code, 0);
  EXPECT_EQ(error.private_data, nullptr);
  EXPECT_EQ(error.private_driver, host_driver);
  // Exporting again releases the earlier message first (ASan would see a leak).
  EXPECT_EQ(export_error(Error::make(Status::Internal, "second"), &error),
            ADBC_STATUS_INTERNAL);
  EXPECT_STREQ(error.message, "second");
  error.release(&error);
}

TEST(ErrorExport, NulInsideTheMessageIsVisible) {
  AdbcError error{};
  // The embedded NUL is written out as a backslash and '0', so a C-string reader sees "a\0b"
  // instead of stopping at "a".
  export_error(Error::make(Status::Internal, std::string("a\0b", 3)), &error);
  EXPECT_STREQ(error.message, "a\\0b");
  error.release(&error);
}

TEST(OptionTypes, DebugForms) {
  EXPECT_EQ(util::debug_string(OptionValue::string("x")), "String(\"x\")");
  EXPECT_EQ(util::debug_string(OptionValue::int64(-1)), "Int(-1)");
  // A whole-number double still prints with ".0".
  EXPECT_EQ(util::debug_string(OptionValue::float64(2.0)), "Double(2.0)");
  EXPECT_EQ(util::debug_string(OptionValue::bytes({1, 2})), "Bytes([1, 2])");
  // Well-known ADBC keys are classified into named variants.
  EXPECT_EQ(util::debug_string(StatementOptionKey::classify("adbc.ingest.target_table")),
            "TargetTable");
  EXPECT_EQ(
      util::debug_string(ConnectionOptionKey::classify("adbc.connection.db_schema")),
      "CurrentSchema");
  // Matching is case-sensitive: "URI" is not the uri key and stays Other with its text.
  EXPECT_EQ(util::debug_string(DatabaseOptionKey::classify("URI")), "Other(\"URI\")");
  // text() returns the original key string even for an unrecognised key.
  EXPECT_EQ(DatabaseOptionKey::classify("password").text(), "password");
}

}  // namespace
}  // namespace capi::testing
