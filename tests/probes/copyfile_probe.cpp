// Copies a file in a program that installed the signal handlers, so tests
// can end it while the copy is under way and look at what is left.
//
//   copyfile_probe SRC DST
//
// Exit status 0 when the copy succeeded, 1 when it failed; a caught signal
// ends it with the signal's number.
#include "fileutils.h"
#include "osdep.h"

int main(int argc, char **argv) {
  if (argc != 3)
    return 98;
  osdep_installSignalHandlers();
  return copyfile(argv[1], argv[2]) ? 0 : 1;
}
