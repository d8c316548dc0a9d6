// The header against the ABI facts of ADBC 1.1.0: sizes, offsets, slot order,
// version numbers, status codes and the standard option texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "adbc.h"

// Each entry of abi_layout.inc expands to a compile-time check. C++ names the types directly,
// while abi_check.c uses struct tags over the same table, so both languages are held to identical
// sizes and offsets.
#define ABI_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type);
#define ABI_OFFSET(type, field, bytes) \
  static_assert(offsetof(type, field) == (bytes), #type "." #field);
#include "abi_layout.inc"
#undef ABI_SIZE
#undef ABI_OFFSET

// The expected byte offset is the slot index times 8. Any reordered, inserted or removed member
// stops the build here, naming the field.
#define ADBC_SLOT(index, field) \
  static_assert(offsetof(AdbcDriver, field) == 8 * (index), #field);
#include "driver_slots.inc"
#undef ADBC_SLOT

// These are compiled as C in abi_check.c, so they report the sizes the C compiler chose, which the
// test below compares with what C++ sees.
extern "C" size_t adbc_driver_size_in_c(void);
extern "C" size_t adbc_error_size_in_c(void);

namespace {

TEST(AdbcAbi, CAndCxxAgreeOnSizes) {
  EXPECT_EQ(adbc_driver_size_in_c(), sizeof(AdbcDriver));
  EXPECT_EQ(adbc_error_size_in_c(), sizeof(AdbcError));
  // The 1.0.0 size is a prefix of the 1.1.0 table: 232 bytes is 29 eight-byte slots, exactly half
  // of the 464 bytes (58 slots).
  EXPECT_EQ(ADBC_DRIVER_1_0_0_SIZE, 232u);
  EXPECT_EQ(ADBC_DRIVER_1_1_0_SIZE, 464u);
  EXPECT_EQ(ADBC_ERROR_1_0_0_SIZE, 32u);
  EXPECT_EQ(ADBC_ERROR_1_1_0_SIZE, 48u);
}

TEST(AdbcAbi, EverySlotIsPointerSized) {
  constexpr size_t kSlots = 58;
  size_t count = 0;
// Each expansion checks two things: the member is pointer-wide, and its listed index equals its
// position in the include, because count advances by one per entry. A gap or duplicate index in
// the table fails here.
#define ADBC_SLOT(index, field)                                  \
  EXPECT_EQ(sizeof(AdbcDriver::field), sizeof(void*)) << #field; \
  EXPECT_EQ(static_cast<size_t>(index), count++) << #field;
#include "driver_slots.inc"
#undef ADBC_SLOT
  EXPECT_EQ(count, kSlots);
  // Together with the count, this rules out padding or any member outside the slot table: 58 slots
  // × 8 bytes = 464.
  EXPECT_EQ(sizeof(AdbcDriver), kSlots * sizeof(void*));
}

TEST(AdbcAbi, VersionsAndStatusCodes) {
  EXPECT_EQ(ADBC_VERSION_1_0_0, 1000000);
  EXPECT_EQ(ADBC_VERSION_1_1_0, 1001000);
  EXPECT_EQ(ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA, INT32_MIN);
  // The array follows enum order, and the loop expects each code to equal its position: OK is 0
  // and UNAUTHORIZED is 14.
  const int codes[] = {
      ADBC_STATUS_OK,
      ADBC_STATUS_UNKNOWN,
      ADBC_STATUS_NOT_IMPLEMENTED,
      ADBC_STATUS_NOT_FOUND,
      ADBC_STATUS_ALREADY_EXISTS,
      ADBC_STATUS_INVALID_ARGUMENT,
      ADBC_STATUS_INVALID_STATE,
      ADBC_STATUS_INVALID_DATA,
      ADBC_STATUS_INTEGRITY,
      ADBC_STATUS_INTERNAL,
      ADBC_STATUS_IO,
      ADBC_STATUS_CANCELLED,
      ADBC_STATUS_TIMEOUT,
      ADBC_STATUS_UNAUTHENTICATED,
      ADBC_STATUS_UNAUTHORIZED,
  };
  for (int i = 0; i < 15; ++i) EXPECT_EQ(codes[i], i);
  // The flags are distinct single bits (1, 2, 4), so they can be combined with OR.
  EXPECT_EQ(ARROW_FLAG_DICTIONARY_ORDERED, 1);
  EXPECT_EQ(ARROW_FLAG_NULLABLE, 2);
  EXPECT_EQ(ARROW_FLAG_MAP_KEYS_SORTED, 4);
}

TEST(AdbcAbi, CodesAndKeys) {
  // ALL and COLUMNS are both expected to be 0.
  EXPECT_EQ(ADBC_OBJECT_DEPTH_ALL, 0);
  EXPECT_EQ(ADBC_OBJECT_DEPTH_COLUMNS, 0);
  EXPECT_EQ(ADBC_OBJECT_DEPTH_CATALOGS, 1);
  EXPECT_EQ(ADBC_OBJECT_DEPTH_DB_SCHEMAS, 2);
  EXPECT_EQ(ADBC_OBJECT_DEPTH_TABLES, 3);
  const int info[] = {ADBC_INFO_VENDOR_NAME,          ADBC_INFO_VENDOR_VERSION,
                      ADBC_INFO_VENDOR_ARROW_VERSION, ADBC_INFO_VENDOR_SQL,
                      ADBC_INFO_VENDOR_SUBSTRAIT,     ADBC_INFO_DRIVER_NAME,
                      ADBC_INFO_DRIVER_VERSION,       ADBC_INFO_DRIVER_ARROW_VERSION,
                      ADBC_INFO_DRIVER_ADBC_VERSION};
  // The vendor codes run 0–4, and the driver codes restart at 100.
  const int expected_info[] = {0, 1, 2, 3, 4, 100, 101, 102, 103};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(info[i], expected_info[i]);
  const int statistics[] = {
      ADBC_STATISTIC_AVERAGE_BYTE_WIDTH_KEY, ADBC_STATISTIC_DISTINCT_COUNT_KEY,
      ADBC_STATISTIC_MAX_BYTE_WIDTH_KEY,     ADBC_STATISTIC_MAX_VALUE_KEY,
      ADBC_STATISTIC_MIN_VALUE_KEY,          ADBC_STATISTIC_NULL_COUNT_KEY,
      ADBC_STATISTIC_ROW_COUNT_KEY};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(statistics[i], i);

  // Comparing string_views compares contents, not pointers, so each macro must expand to exactly
  // this text.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {ADBC_OPTION_VALUE_ENABLED, "true"},
      {ADBC_OPTION_VALUE_DISABLED, "false"},
      {ADBC_OPTION_URI, "uri"},
      {ADBC_OPTION_USERNAME, "username"},
      {ADBC_OPTION_PASSWORD, "password"},
      {ADBC_CONNECTION_OPTION_AUTOCOMMIT, "adbc.connection.autocommit"},
      {ADBC_CONNECTION_OPTION_READ_ONLY, "adbc.connection.readonly"},
      {ADBC_CONNECTION_OPTION_CURRENT_CATALOG, "adbc.connection.catalog"},
      {ADBC_CONNECTION_OPTION_CURRENT_DB_SCHEMA, "adbc.connection.db_schema"},
      {ADBC_CONNECTION_OPTION_ISOLATION_LEVEL,
       "adbc.connection.transaction.isolation_level"},
      {ADBC_INGEST_OPTION_TARGET_TABLE, "adbc.ingest.target_table"},
      {ADBC_INGEST_OPTION_MODE, "adbc.ingest.mode"},
      {ADBC_INGEST_OPTION_MODE_CREATE, "adbc.ingest.mode.create"},
      {ADBC_INGEST_OPTION_MODE_APPEND, "adbc.ingest.mode.append"},
      {ADBC_INGEST_OPTION_MODE_REPLACE, "adbc.ingest.mode.replace"},
      {ADBC_INGEST_OPTION_MODE_CREATE_APPEND, "adbc.ingest.mode.create_append"},
      {ADBC_INGEST_OPTION_TARGET_CATALOG, "adbc.ingest.target_catalog"},
      {ADBC_INGEST_OPTION_TARGET_DB_SCHEMA, "adbc.ingest.target_db_schema"},
      {ADBC_INGEST_OPTION_TEMPORARY, "adbc.ingest.temporary"},
      {ADBC_STATEMENT_OPTION_INCREMENTAL, "adbc.statement.exec.incremental"},
      {ADBC_STATEMENT_OPTION_PROGRESS, "adbc.statement.exec.progress"},
      {ADBC_STATEMENT_OPTION_MAX_PROGRESS, "adbc.statement.exec.max_progress"},
  };
  for (const auto& [macro, text] : keys) EXPECT_EQ(macro, text);
}

}  // namespace
