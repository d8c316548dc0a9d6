/* The ADBC 1.1.0 C interface: status codes, the error record, the object
 * handles, the driver function table, option keys and info/statistic codes,
 * together with the Arrow C data and C stream interfaces it is built on.
 *
 * Usable from C and C++. Layouts follow the published standard for LP64
 * platforms; tests/abi checks every size and offset. */
#ifndef VERODO_ADBC_H
#define VERODO_ADBC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Arrow C data interface ------------------------------------------- */

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

/* These are bits of ArrowSchema::flags and are ORed together, so a nullable field with an ordered
   dictionary has flags 3. */
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

/* Describes one field's type through the format string and, recursively, through its n_children
   child fields. On LP64 this is nine 8-byte members, 72 bytes. */
struct ArrowSchema {
  const char* format;
  const char* name;
  /* Key-value pairs in the binary encoding of the Arrow C data interface, or null when the field
     has none. */
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  /* The producer's cleanup. The consumer calls it once, and the callee sets it to null, which
     marks the struct as released. */
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

/* One column of values. length and offset count elements, not bytes, and buffers holds n_buffers
   pointers whose meaning depends on the type in the matching ArrowSchema. On LP64 it is 80 bytes. */
struct ArrowArray {
  int64_t length;
  /* -1 when the producer has not counted the nulls. */
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

/* ---- Arrow C stream interface ----------------------------------------- */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

/* Yields a schema and then a sequence of batches through callbacks. On LP64 it is five pointers,
   40 bytes. */
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  /* Returns 0 on success and a nonzero errno-style code on failure; at the end of the stream it
     returns 0 with an array whose release is null. */
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  /* Message for the last failing call, or null; it is valid only until the next call on the
     stream. */
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

/* ---- Export macro ------------------------------------------------------ */

#ifndef ADBC_EXPORT
#define ADBC_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Versions ---------------------------------------------------------- */

#define ADBC_VERSION_1_0_0 1000000
/* Encoded as major * 1000000 + minor * 1000 + patch, so 1.1.0 gives 1001000 and 1.0.0 gives
   1000000. */
#define ADBC_VERSION_1_1_0 1001000

/* ---- Status codes ------------------------------------------------------ */

typedef uint8_t AdbcStatusCode;

/* 0 is the only success code; every other code classifies a failure. */
#define ADBC_STATUS_OK 0
#define ADBC_STATUS_UNKNOWN 1
#define ADBC_STATUS_NOT_IMPLEMENTED 2
#define ADBC_STATUS_NOT_FOUND 3
#define ADBC_STATUS_ALREADY_EXISTS 4
#define ADBC_STATUS_INVALID_ARGUMENT 5
#define ADBC_STATUS_INVALID_STATE 6
#define ADBC_STATUS_INVALID_DATA 7
#define ADBC_STATUS_INTEGRITY 8
#define ADBC_STATUS_INTERNAL 9
#define ADBC_STATUS_IO 10
#define ADBC_STATUS_CANCELLED 11
#define ADBC_STATUS_TIMEOUT 12
#define ADBC_STATUS_UNAUTHENTICATED 13
#define ADBC_STATUS_UNAUTHORIZED 14

/* ---- Errors ------------------------------------------------------------ */

/* A host that passes the 1.1.0-sized AdbcError stores this value in
 * vendor_code before the call; only then do private_data and private_driver
 * exist and may be touched. */
#define ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA INT32_MIN

/* Declared early so that AdbcError and the handles can point back at the table of the driver that
   filled them. */
struct AdbcDriver;

/* Zeroed by the caller. The 1.0.0 struct ends after `release` (32 bytes). */
struct AdbcError {
  /* Owned by the error record and freed, together with any private data, by calling release, which
     the driver sets when it fills the record. */
  char* message;
  int32_t vendor_code;
  char sqlstate[5]; /* not NUL-terminated */
  void (*release)(struct AdbcError* error);
  /* ADBC 1.1.0 only, see ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA. */
  void* private_data;
  /* Lets the error-detail entries of the table find the driver that produced this record. */
  struct AdbcDriver* private_driver;
};

/* On LP64 this is 32: message takes 8 bytes, vendor_code 4, sqlstate 5, then 7 bytes of padding
   align release, which takes 8. */
#define ADBC_ERROR_1_0_0_SIZE (offsetof(struct AdbcError, private_data))
/* On LP64 this is 48: the 32-byte 1.0.0 prefix plus two pointers. */
#define ADBC_ERROR_1_1_0_SIZE (sizeof(struct AdbcError))

/* One pair returned by ErrorGetDetail. value holds value_length bytes that need not be text, and
   the error record owns them. */
struct AdbcErrorDetail {
  const char* key;
  const uint8_t* value;
  size_t value_length;
};

/* ---- Object handles ---------------------------------------------------- */

struct AdbcDatabase {
  /* Owned by the driver that created the handle; the host only passes the handle back. */
  void* private_data;
  /* Records which driver owns the handle, so that a manager can route later calls on it to that
     driver. */
  struct AdbcDriver* private_driver;
};

/* Created by ConnectionNew and bound to an initialized database by ConnectionInit, in that order. */
struct AdbcConnection {
  void* private_data;
  struct AdbcDriver* private_driver;
};

/* Created by StatementNew from an initialized connection. */
struct AdbcStatement {
  void* private_data;
  struct AdbcDriver* private_driver;
};

/* Result of StatementExecutePartitions: num_partitions opaque byte strings, each with its length
   in partition_lengths, to be passed back to ConnectionReadPartition. */
struct AdbcPartitions {
  size_t num_partitions;
  const uint8_t** partitions;
  const size_t* partition_lengths;
  void* private_data;
  /* Frees the arrays and private_data together; the partition bytes stay valid only until this
     call. */
  void (*release)(struct AdbcPartitions* partitions);
};

/* ---- The driver function table ----------------------------------------- */

struct AdbcDriver {
  /* Driver-owned state for the table as a whole. private_manager belongs to a driver manager, if
     one loaded the driver. */
  void* private_data;
  void* private_manager;
  AdbcStatusCode (*release)(struct AdbcDriver* driver, struct AdbcError* error);

  /* Setting up a database runs New first, then SetOption for each option, then Init. */
  AdbcStatusCode (*DatabaseInit)(struct AdbcDatabase*, struct AdbcError*);
  AdbcStatusCode (*DatabaseNew)(struct AdbcDatabase*, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOption)(struct AdbcDatabase*, const char*, const char*,
                                      struct AdbcError*);
  AdbcStatusCode (*DatabaseRelease)(struct AdbcDatabase*, struct AdbcError*);

  AdbcStatusCode (*ConnectionCommit)(struct AdbcConnection*, struct AdbcError*);
  /* Fills the stream with values for the listed info codes, the array having the given length; a
     null array asks for every code. */
  AdbcStatusCode (*ConnectionGetInfo)(struct AdbcConnection*, const uint32_t*, size_t,
                                      struct ArrowArrayStream*, struct AdbcError*);
  /* The int is an ADBC_OBJECT_DEPTH value. The strings filter catalog, schema and table, followed
     by a null-terminated list of table types and then a column filter; a null filter matches
     everything. */
  AdbcStatusCode (*ConnectionGetObjects)(struct AdbcConnection*, int, const char*,
                                         const char*, const char*, const char**,
                                         const char*, struct ArrowArrayStream*,
                                         struct AdbcError*);
  AdbcStatusCode (*ConnectionGetTableSchema)(struct AdbcConnection*, const char*,
                                             const char*, const char*,
                                             struct ArrowSchema*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetTableTypes)(struct AdbcConnection*,
                                            struct ArrowArrayStream*, struct AdbcError*);
  AdbcStatusCode (*ConnectionInit)(struct AdbcConnection*, struct AdbcDatabase*,
                                   struct AdbcError*);
  AdbcStatusCode (*ConnectionNew)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOption)(struct AdbcConnection*, const char*, const char*,
                                        struct AdbcError*);
  /* Accepts one of the byte strings handed out in AdbcPartitions and streams its data. */
  AdbcStatusCode (*ConnectionReadPartition)(struct AdbcConnection*, const uint8_t*,
                                            size_t, struct ArrowArrayStream*,
                                            struct AdbcError*);
  AdbcStatusCode (*ConnectionRelease)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionRollback)(struct AdbcConnection*, struct AdbcError*);

  AdbcStatusCode (*StatementBind)(struct AdbcStatement*, struct ArrowArray*,
                                  struct ArrowSchema*, struct AdbcError*);
  AdbcStatusCode (*StatementBindStream)(struct AdbcStatement*, struct ArrowArrayStream*,
                                        struct AdbcError*);
  /* The stream receives the result, and the int64_t receives the affected row count, or -1 when it
     is unknown. */
  AdbcStatusCode (*StatementExecuteQuery)(struct AdbcStatement*, struct ArrowArrayStream*,
                                          int64_t*, struct AdbcError*);
  /* Works like ExecuteQuery, but returns the result schema and partitions instead of a stream. */
  AdbcStatusCode (*StatementExecutePartitions)(struct AdbcStatement*, struct ArrowSchema*,
                                               struct AdbcPartitions*, int64_t*,
                                               struct AdbcError*);
  AdbcStatusCode (*StatementGetParameterSchema)(struct AdbcStatement*,
                                                struct ArrowSchema*, struct AdbcError*);
  AdbcStatusCode (*StatementNew)(struct AdbcConnection*, struct AdbcStatement*,
                                 struct AdbcError*);
  AdbcStatusCode (*StatementPrepare)(struct AdbcStatement*, struct AdbcError*);
  AdbcStatusCode (*StatementRelease)(struct AdbcStatement*, struct AdbcError*);
  AdbcStatusCode (*StatementSetOption)(struct AdbcStatement*, const char*, const char*,
                                       struct AdbcError*);
  AdbcStatusCode (*StatementSetSqlQuery)(struct AdbcStatement*, const char*,
                                         struct AdbcError*);
  AdbcStatusCode (*StatementSetSubstraitPlan)(struct AdbcStatement*, const uint8_t*,
                                              size_t, struct AdbcError*);

  /* ADBC 1.1.0 entries. */
  int (*ErrorGetDetailCount)(const struct AdbcError*);
  /* The index runs from 0 to ErrorGetDetailCount minus one. */
  struct AdbcErrorDetail (*ErrorGetDetail)(const struct AdbcError*, int);
  /* Recovers the error behind a failed stream that this driver produced and stores its status
     code; the stream keeps ownership of the returned record. */
  const struct AdbcError* (*ErrorFromArrayStream)(struct ArrowArrayStream*,
                                                  AdbcStatusCode*);

  /* The size_t is in-out: on entry it is the buffer size, and on return it is the value's full
     length including the terminator. When that length exceeds the buffer, call again with a larger
     one. */
  AdbcStatusCode (*DatabaseGetOption)(struct AdbcDatabase*, const char*, char*, size_t*,
                                      struct AdbcError*);
  /* Follows the same length protocol for binary values, without a terminator. */
  AdbcStatusCode (*DatabaseGetOptionBytes)(struct AdbcDatabase*, const char*, uint8_t*,
                                           size_t*, struct AdbcError*);
  AdbcStatusCode (*DatabaseGetOptionDouble)(struct AdbcDatabase*, const char*, double*,
                                            struct AdbcError*);
  AdbcStatusCode (*DatabaseGetOptionInt)(struct AdbcDatabase*, const char*, int64_t*,
                                         struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionBytes)(struct AdbcDatabase*, const char*,
                                           const uint8_t*, size_t, struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionDouble)(struct AdbcDatabase*, const char*, double,
                                            struct AdbcError*);
  AdbcStatusCode (*DatabaseSetOptionInt)(struct AdbcDatabase*, const char*, int64_t,
                                         struct AdbcError*);

  AdbcStatusCode (*ConnectionCancel)(struct AdbcConnection*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOption)(struct AdbcConnection*, const char*, char*,
                                        size_t*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionBytes)(struct AdbcConnection*, const char*,
                                             uint8_t*, size_t*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionDouble)(struct AdbcConnection*, const char*,
                                              double*, struct AdbcError*);
  AdbcStatusCode (*ConnectionGetOptionInt)(struct AdbcConnection*, const char*, int64_t*,
                                           struct AdbcError*);
  /* The three strings filter catalog, schema and table. The char is a flag that allows approximate
     statistics when nonzero. */
  AdbcStatusCode (*ConnectionGetStatistics)(struct AdbcConnection*, const char*,
                                            const char*, const char*, char,
                                            struct ArrowArrayStream*, struct AdbcError*);
  /* Lists the statistic names the driver reports, together with their numeric keys. */
  AdbcStatusCode (*ConnectionGetStatisticNames)(struct AdbcConnection*,
                                                struct ArrowArrayStream*,
                                                struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionBytes)(struct AdbcConnection*, const char*,
                                             const uint8_t*, size_t, struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionDouble)(struct AdbcConnection*, const char*, double,
                                              struct AdbcError*);
  AdbcStatusCode (*ConnectionSetOptionInt)(struct AdbcConnection*, const char*, int64_t,
                                           struct AdbcError*);

  /* The one call meant to be made while another thread is inside a call on the same statement. */
  AdbcStatusCode (*StatementCancel)(struct AdbcStatement*, struct AdbcError*);
  /* Produces the result schema without executing the query. */
  AdbcStatusCode (*StatementExecuteSchema)(struct AdbcStatement*, struct ArrowSchema*,
                                           struct AdbcError*);
  AdbcStatusCode (*StatementGetOption)(struct AdbcStatement*, const char*, char*, size_t*,
                                       struct AdbcError*);
  AdbcStatusCode (*StatementGetOptionBytes)(struct AdbcStatement*, const char*, uint8_t*,
                                            size_t*, struct AdbcError*);
  AdbcStatusCode (*StatementGetOptionDouble)(struct AdbcStatement*, const char*, double*,
                                             struct AdbcError*);
  AdbcStatusCode (*StatementGetOptionInt)(struct AdbcStatement*, const char*, int64_t*,
                                          struct AdbcError*);
  AdbcStatusCode (*StatementSetOptionBytes)(struct AdbcStatement*, const char*,
                                            const uint8_t*, size_t, struct AdbcError*);
  AdbcStatusCode (*StatementSetOptionDouble)(struct AdbcStatement*, const char*, double,
                                             struct AdbcError*);
  AdbcStatusCode (*StatementSetOptionInt)(struct AdbcStatement*, const char*, int64_t,
                                          struct AdbcError*);
};

/* Marks the first 1.1.0 entry. On LP64 that is 29 pointers, 232 bytes, and a 1.0.0 host owns only
   this much of the table. */
#define ADBC_DRIVER_1_0_0_SIZE (offsetof(struct AdbcDriver, ErrorGetDetailCount))
/* On LP64 this is 58 pointers, 464 bytes. */
#define ADBC_DRIVER_1_1_0_SIZE (sizeof(struct AdbcDriver))

/* The entry point's type: fills the table for the requested version. */
typedef AdbcStatusCode (*AdbcDriverInitFunc)(int version, void* driver,
                                             struct AdbcError* error);

/* Takes void* because the size of the table it fills depends on version. A driver asked for 1.0.0
   must write only the first ADBC_DRIVER_1_0_0_SIZE bytes. */
ADBC_EXPORT AdbcStatusCode AdbcDriverInit(int version, void* driver,
                                          struct AdbcError* error);

/* ---- Option keys and values -------------------------------------------- */

#define ADBC_OPTION_VALUE_ENABLED "true"
/* Option values are strings, so booleans are passed as these two words. */
#define ADBC_OPTION_VALUE_DISABLED "false"

/* Database options, set between DatabaseNew and DatabaseInit. */
#define ADBC_OPTION_URI "uri"
#define ADBC_OPTION_USERNAME "username"
#define ADBC_OPTION_PASSWORD "password"

/* Setting this to ADBC_OPTION_VALUE_DISABLED switches to explicit transactions ended by
   ConnectionCommit or ConnectionRollback. */
#define ADBC_CONNECTION_OPTION_AUTOCOMMIT "adbc.connection.autocommit"
#define ADBC_CONNECTION_OPTION_READ_ONLY "adbc.connection.readonly"
#define ADBC_CONNECTION_OPTION_CURRENT_CATALOG "adbc.connection.catalog"
#define ADBC_CONNECTION_OPTION_CURRENT_DB_SCHEMA "adbc.connection.db_schema"
#define ADBC_CONNECTION_OPTION_ISOLATION_LEVEL \
  "adbc.connection.transaction.isolation_level"

#define ADBC_INGEST_OPTION_TARGET_TABLE "adbc.ingest.target_table"
/* Takes one of the four MODE values below. Once TARGET_TABLE is set, executing the statement
   ingests the bound data instead of running a query. */
#define ADBC_INGEST_OPTION_MODE "adbc.ingest.mode"
/* create fails if the table exists, append requires that it exists, replace drops and recreates
   it, and create_append creates it only when it is missing. */
#define ADBC_INGEST_OPTION_MODE_CREATE "adbc.ingest.mode.create"
#define ADBC_INGEST_OPTION_MODE_APPEND "adbc.ingest.mode.append"
#define ADBC_INGEST_OPTION_MODE_REPLACE "adbc.ingest.mode.replace"
#define ADBC_INGEST_OPTION_MODE_CREATE_APPEND "adbc.ingest.mode.create_append"
#define ADBC_INGEST_OPTION_TARGET_CATALOG "adbc.ingest.target_catalog"
#define ADBC_INGEST_OPTION_TARGET_DB_SCHEMA "adbc.ingest.target_db_schema"
#define ADBC_INGEST_OPTION_TEMPORARY "adbc.ingest.temporary"

#define ADBC_STATEMENT_OPTION_INCREMENTAL "adbc.statement.exec.incremental"
/* Read back as a double through the statement's GetOptionDouble and compared against MAX_PROGRESS. */
#define ADBC_STATEMENT_OPTION_PROGRESS "adbc.statement.exec.progress"
#define ADBC_STATEMENT_OPTION_MAX_PROGRESS "adbc.statement.exec.max_progress"

/* ---- GetObjects depth -------------------------------------------------- */

#define ADBC_OBJECT_DEPTH_ALL 0
#define ADBC_OBJECT_DEPTH_CATALOGS 1
#define ADBC_OBJECT_DEPTH_DB_SCHEMAS 2
#define ADBC_OBJECT_DEPTH_TABLES 3
/* Equal to ALL, so asking for columns returns every level. */
#define ADBC_OBJECT_DEPTH_COLUMNS ADBC_OBJECT_DEPTH_ALL

/* ---- GetInfo codes ----------------------------------------------------- */

#define ADBC_INFO_VENDOR_NAME 0
/* Codes below 100 describe the database server; codes from 100 up describe the driver itself. */
#define ADBC_INFO_VENDOR_VERSION 1
#define ADBC_INFO_VENDOR_ARROW_VERSION 2
#define ADBC_INFO_VENDOR_SQL 3
#define ADBC_INFO_VENDOR_SUBSTRAIT 4
#define ADBC_INFO_DRIVER_NAME 100
#define ADBC_INFO_DRIVER_VERSION 101
#define ADBC_INFO_DRIVER_ARROW_VERSION 102
/* Given in the ADBC_VERSION_ encoding, for example 1001000. */
#define ADBC_INFO_DRIVER_ADBC_VERSION 103

/* ---- Statistics -------------------------------------------------------- */

#define ADBC_STATISTIC_AVERAGE_BYTE_WIDTH_KEY 0
/* Each statistic has a numeric key, used in the GetStatistics result, and a string name. The pairs
   below match by number, from 0 through 6. */
#define ADBC_STATISTIC_AVERAGE_BYTE_WIDTH_NAME "adbc.statistic.byte_width"
#define ADBC_STATISTIC_DISTINCT_COUNT_KEY 1
#define ADBC_STATISTIC_DISTINCT_COUNT_NAME "adbc.statistic.distinct_count"
#define ADBC_STATISTIC_MAX_BYTE_WIDTH_KEY 2
#define ADBC_STATISTIC_MAX_BYTE_WIDTH_NAME "adbc.statistic.max_byte_width"
#define ADBC_STATISTIC_MAX_VALUE_KEY 3
#define ADBC_STATISTIC_MAX_VALUE_NAME "adbc.statistic.max_value"
#define ADBC_STATISTIC_MIN_VALUE_KEY 4
#define ADBC_STATISTIC_MIN_VALUE_NAME "adbc.statistic.min_value"
#define ADBC_STATISTIC_NULL_COUNT_KEY 5
#define ADBC_STATISTIC_NULL_COUNT_NAME "adbc.statistic.null_count"
#define ADBC_STATISTIC_ROW_COUNT_KEY 6
#define ADBC_STATISTIC_ROW_COUNT_NAME "adbc.statistic.row_count"

#ifdef __cplusplus
}
#endif

#endif /* VERODO_ADBC_H */
