// Runs the program named by its first argument with an empty argument
// list (no argv[0] at all), in its own environment.
#include <stdio.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: cmddriver_argc0 PROGRAM\n");
    return 2;
  }
  char *none[] = {nullptr};
  execve(argv[1], none, environ);
  perror("execve");
  return 127;
}
