#include "qzdebug.h"

#include <stdlib.h>
#include <string.h>

uint32_t gDebugFlags = 0;
FILE *gFile = NULL;
unsigned char gInDebugger = 0;
uint32_t gAssertMode = 0;
const char *gAppName = "qz5";

static unsigned gTraceWidth = 20;
static unsigned gIndentWidth = 0;

static void db_flush(void) {
  if (gFile != NULL)
    fflush(gFile);
}

extern "C" void db_vfprintf(FILE *stream, const char *fmt, va_list ap) {
  vfprintf(stream, fmt, ap);
}

extern "C" void db_fprintf(FILE *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  db_vfprintf(stream, fmt, ap);
  va_end(ap);
}

extern "C" void db_vprintf(const char *fmt, va_list ap) {
  if (gFile == NULL)
    return;
  db_vfprintf(gFile, fmt, ap);
  db_fprintf(gFile, "\n");
  db_flush();
}

extern "C" void db_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  db_vprintf(fmt, ap);
  va_end(ap);
}

extern "C" void db_puts(const char *str) {
  if (gFile == NULL)
    return;
  db_fprintf(gFile, "%s\n", str);
  db_flush();
}

static void location_prefix(const char *src, unsigned line) {
  const char *base = strrchr(src, '/');
  base = base ? base + 1 : src;
  char loc[512];
  snprintf(loc, sizeof loc, "%s:%u", base, line);
  db_fprintf(gFile, "%-*s> %*s", (int)gTraceWidth, loc, (int)gIndentWidth, "");
}

static void write_pieces(const char *src, unsigned line, const char *text, const char *fmt, va_list ap) {
  /* Each non-empty line of the text is written with its own prefix; only
   * the first one is a format. */
  int first = 1;
  const char *p = fmt != NULL ? fmt : text;
  while (*p != '\0') {
    const char *nl = strchr(p, '\n');
    size_t n = nl ? (size_t)(nl - p) : strlen(p);
    if (n > 0) {
      char *piece = strndup(p, n);
      location_prefix(src, line);
      if (first && fmt != NULL)
        db_vfprintf(gFile, piece, ap);
      else
        db_fprintf(gFile, "%s", piece);
      db_fprintf(gFile, "\n");
      free(piece);
      first = 0;
    }
    p += n;
    if (*p == '\n')
      p++;
  }
  db_flush();
}

extern "C" void tracef(const char *src, unsigned line, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  va_list ap;
  va_start(ap, fmt);
  write_pieces(src, line, NULL, fmt, ap);
  va_end(ap);
}

extern "C" void trace(const char *src, unsigned line, const char *txt) {
  if (gFile == NULL)
    return;
  va_list ap{};
  write_pieces(src, line, txt, NULL, ap);
}

extern "C" void trace_enter(const char *src, unsigned line, const char *func, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  location_prefix(src, line);
  db_fprintf(gFile, "ENTER %s(", func);
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    db_vfprintf(gFile, fmt, ap);
    va_end(ap);
  }
  db_fprintf(gFile, ")\n");
  gIndentWidth += 4;
  db_flush();
}

extern "C" void trace_exit(const char *src, unsigned line, const char *func, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  gIndentWidth = gIndentWidth >= 4 ? gIndentWidth - 4 : 0;
  location_prefix(src, line);
  db_fprintf(gFile, "EXIT %s()", func);
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    db_fprintf(gFile, " -> ");
    db_vfprintf(gFile, fmt, ap);
    va_end(ap);
  }
  db_fprintf(gFile, "\n");
  db_flush();
}

extern "C" void db_assert(const char *msg, const char *file, int line) {
  if (gAssertMode >= 1 && gAssertMode <= 3)
    fprintf(stderr, "assertion failure: %s (%s:%d) \n", msg, file, line);
}
