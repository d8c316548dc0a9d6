/* The same ABI facts checked by a C compiler, so that the header stays usable
 * from C and lays out identically there. */
#include <stddef.h>
#include <stdint.h>

#include "adbc.h"

#define ABI_SIZE(type, bytes) _Static_assert(sizeof(struct type) == (bytes), #type);
#define ABI_OFFSET(type, field, bytes) \
  _Static_assert(offsetof(struct type, field) == (bytes), #type "." #field);
#include "abi_layout.inc"

#define ADBC_SLOT(index, field) \
  _Static_assert(offsetof(struct AdbcDriver, field) == 8 * (index), #field);
#include "driver_slots.inc"

_Static_assert(sizeof(AdbcStatusCode) == 1, "AdbcStatusCode");
_Static_assert(ADBC_ERROR_1_0_0_SIZE == 32, "1.0.0 AdbcError");
_Static_assert(ADBC_DRIVER_1_0_0_SIZE == 232, "1.0.0 AdbcDriver");
_Static_assert(ADBC_ERROR_VENDOR_CODE_PRIVATE_DATA == INT32_MIN, "sentinel");

/* Reports the table size as C sees it, for the C++ test to compare. */
size_t adbc_driver_size_in_c(void) { return sizeof(struct AdbcDriver); }
size_t adbc_error_size_in_c(void) { return sizeof(struct AdbcError); }
