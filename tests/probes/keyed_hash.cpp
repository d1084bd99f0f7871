// Prints the keyed string hash of its argument, so tests can compare what
// separate processes draw.
#include <stdio.h>

#include "hash.h"

int main(int argc, char **argv) {
  printf("%08x\n", string_hash_keyed(argc > 1 ? argv[1] : ""));
  return 0;
}
