/* The floor under the front end's own cost: the same system work that
 * "qz5 a.c" does for one driver run, and nothing else. It creates the
 * command file, writes one line per argument, prints the echo line, forks,
 * execs the driver with "@" and the file's name, waits, and removes the
 * file.
 *
 *   frontend_floor DRIVER [ARG...]
 *
 * Exit status: 0 when the driver returned 0, else 1. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DRIVER [ARG...]\n", argv[0]);
    return 2;
  }
  char name[] = "/tmp/qzXXXXXXX.cmd";
  int fd = mkstemps(name, 4);
  if (fd < 0)
    return 1;
  FILE *f = fdopen(fd, "w");
  if (f == NULL)
    return 1;
  for (int i = 2; i < argc; i++)
    fprintf(f, "%s\n", argv[i]);
  if (fclose(f) != 0)
    return 1;

  char at[sizeof name + 1];
  snprintf(at, sizeof at, "@%s", name);
  printf("%s %s [", argv[1], at);
  for (int i = 2; i < argc; i++)
    printf(" %s", argv[i]);
  printf(" ]\n");
  fflush(stdout);

  int status = -1;
  pid_t pid = fork();
  if (pid == 0) {
    char *child[] = {argv[1], at, NULL};
    execv(argv[1], child);
    _exit(1);
  }
  if (pid > 0)
    waitpid(pid, &status, 0);
  unlink(name);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
