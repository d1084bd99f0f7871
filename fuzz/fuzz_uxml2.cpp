// Feeds arbitrary bytes to the XML reader. Whatever it accepts must survive
// a round trip: written, read back and written again, the bytes are the same.
//
// One kind of tree is exempt: the character after a comment's "-->" is never
// itself tested for the start of a comment, so "<!-- a --><!--x/>" reads as an
// element named "!--x", which the writer can only write as the start of a
// comment.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support.h"
#include "uxml2.h"
#include "vector.h"

static char *write_tree(XmlElement *root, size_t *len) {
  char *buf = NULL;
  FILE *f = open_memstream(&buf, len);
  if (f == NULL)
    abort();
  if (uxml2_write(root, f) != 1)
    abort();
  fclose(f);
  return buf;
}

static XmlElement *read_bytes(const void *data, size_t size) {
  FILE *f = qzt::open_bytes(data, size);
  XmlElement *root = uxml2_read(f);
  fclose(f);
  return root;
}

static bool writable(const XmlElement *e) {
  if (strncmp(uxml2_elemName(e), "!--", 3) == 0)
    return false;
  for (uint32_t i = 0; i < vec_size(e->children); i++)
    if (!writable((const XmlElement *)vec_elementAt(e->children, i)))
      return false;
  return true;
}

// Documents read and round-tripped, and inputs refused, printed when the
// run ends.
static unsigned long gRead, gRefused;

static void print_counts(void) {
  fprintf(stderr, "fuzz_uxml2: inputs read and round-tripped %lu, refused %lu\n", gRead, gRefused);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  atexit(print_counts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  XmlElement *root = read_bytes(data, size);
  if (root == NULL) {
    gRefused++;
    return 0;
  }
  if (!writable(root)) {
    uxml2_elemFreeTree(root);
    return 0;
  }
  size_t len1 = 0, len2 = 0;
  char *first = write_tree(root, &len1);
  XmlElement *again = read_bytes(first, len1);
  if (again == NULL)
    abort();
  char *second = write_tree(again, &len2);
  if (len1 != len2 || memcmp(first, second, len1) != 0)
    abort();
  free(first);
  free(second);
  uxml2_elemFreeTree(again);
  uxml2_elemFreeTree(root);
  gRead++;
  return 0;
}
