/*
 * Ends the process by abort after reporting a failed assertion.
 */
#include "qzassert.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" void qz_assert_fail(const char *expr, const char *func, const char *file, int line) {
  // Buffered output could be lost, since abort need not flush it.
  fflush(stdout);
  fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expr, func, file, line);
  fflush(stderr);
  abort();
}
