#include "stringcache.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "alert.h"
#include "hash.h"
#include "osdep.h"
#include "vector.h"

HashTable *cache_table = NULL;
uint32_t cache_size = 5077;
uint32_t cache_limit = 0;
uint32_t cache_count = 0;
char *cache_buffer = NULL;
// Changes together with cache_buffer: 0 means there is no buffer, so the first builder that needs
// room allocates one.
uint32_t cache_buffer_size = 0;

/* ---- Zeroing allocator ------------------------------------------------ */

/* Message 296 is fatal: it ends the run through the program's cleanup. */
static void zero_alloc_report(void) {
  alert_msg(296);
}

void (*zero_alloc_fail_hook)(void) = zero_alloc_report;

/* Set while the hook runs: reporting may itself run out of memory. */
static volatile int zero_alloc_reporting = 0;

QZ_NORETURN static void zero_alloc_exhausted(void) {
  // A second entry means the hook, or an exit handler run by exit below, ran out of memory again.
  // _exit skips the handlers, so the failure cannot recurse. The flag is never cleared.
  if (zero_alloc_reporting) {
    fputs("out of memory\n", stderr);
    _exit(1);
  }
  zero_alloc_reporting = 1;
  if (zero_alloc_fail_hook != NULL)
    zero_alloc_fail_hook();
  // Reached when the hook is NULL or returns; zero_alloc relies on this function not coming back.
  exit(1);
}

extern "C" void *zero_alloc(size_t size) {
  /* calloc(0) may give NULL; callers are promised a block. */
  void *p = calloc(1, size != 0 ? size : 1);
  if (p == NULL)
    zero_alloc_exhausted();
  return p;
}

// Needs only n readable bytes at s, not a terminator: the block has n + 1 zeroed bytes, so the
// last one already ends the string.
static char *heap_copy(const char *s, size_t n) {
  char *p = (char *)zero_alloc(n + 1);
  memcpy(p, s, n);
  return p;
}

extern "C" char *heap_concat(const char *s, const char *t) {
  size_t ls = strlen(s), lt = strlen(t);
  char *p = (char *)zero_alloc(ls + lt + 1);
  memcpy(p, s, ls);
  memcpy(p + ls, t, lt);
  return p;
}

extern "C" char *heap_append(char *s, const char *t) {
  // The new string is complete before s is freed, so t may point into s or be s itself.
  char *p = heap_concat(s, t);
  free(s);
  return p;
}

extern "C" char *heap_read_line(FILE *stream, size_t first, size_t *length, size_t *capacity) {
  size_t cap = first > 1 ? first : 2;
  char *buf = (char *)zero_alloc(cap);
  size_t len = 0;
  /* Byte by byte rather than with fgets: fgets cannot say how much it read
   * when the line holds a NUL. A failed read ends the line like the end of
   * the file, so a stream in error cannot make the block grow without end. */
  flockfile(stream);
  for (int c; (c = getc_unlocked(stream)) != EOF;) {
    if (len + 1 == cap) {
      QZ_ASSERT(cap <= SIZE_MAX / 2);
      char *bigger = (char *)zero_alloc(2 * cap);
      memcpy(bigger, buf, len);
      free(buf);
      buf = bigger;
      cap *= 2;
    }
    buf[len++] = (char)c;
    if (c == '\n')
      break;
  }
  funlockfile(stream);
  if (len == 0) {
    free(buf);
    return NULL;
  }
  if (length != NULL)
    *length = len;
  if (capacity != NULL)
    *capacity = cap;
  return buf;
}

QZ_NORETURN static void vsnprintf_failed(void) {
  fputs("vsnprintf failed in a mysterious way\n", stderr);
  abort();
}

extern "C" char *heap_vprintf(const char *fmt, va_list ap) {
  va_list again;
  // The measuring call uses up ap, so the writing call needs its own copy, taken before the first
  // is read.
  va_copy(again, ap);
  int n = vsnprintf(NULL, 0, fmt, ap);
  if (n < 0)
    vsnprintf_failed();
  char *p = (char *)zero_alloc((size_t)n + 1);
  int m = vsnprintf(p, (size_t)n + 1, fmt, again);
  va_end(again);
  // Both passes must agree on the length. A difference means the arguments changed in between, and
  // the text may be cut short.
  if (m != n)
    vsnprintf_failed();
  return p;
}

extern "C" char *heap_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = heap_vprintf(fmt, ap);
  va_end(ap);
  return p;
}

/* ---- Interning -------------------------------------------------------- */

extern "C" void cache_set_size(uint32_t n) {
  // The bucket count is read only when intern creates the table, so a later non-zero value does
  // not resize an existing one. Zero takes effect at once: cache_string and cache_string_nodup
  // then bypass the table, even if it already holds strings.
  cache_size = n;
}

extern "C" void cache_set_limit(uint32_t n) {
  cache_limit = n;
}

/* Looks s up and adds owned (a heap string equal to s, or NULL to have one
 * made) when the text is new. s is not read once the insert has begun: the
 * insert of a tracked cache may trace a clash, and tracing builds strings in
 * the scratch buffer that s may live in. */
static const char *intern(const char *s, char *owned) {
  if (cache_table == NULL)
    /* Keyed, not djb2: nobody sees the cache's order, and crafted texts must
     * not be able to pile into one chain. */
    cache_table = hash_new_func(cache_size, string_hash_keyed, string_cmp, __FILE__, __LINE__);
  const char *found = (const char *)hash_lookup(cache_table, s);
  if (found != NULL)
    return found;
  char *copy = owned != NULL ? owned : heap_copy(s, strlen(s));
  if (cache_limit != 0) {
    if (cache_count > cache_limit)
      return copy;
    cache_count++;
  }
  hash_insert_func(cache_table, copy, copy, __FILE__, __LINE__);
  /* The cache starts at cache_size buckets but grows with what it holds, so
   * interning stays fast for a million response-file arguments or function
   * names. */
  if (cache_table->count / 2 > cache_table->size && cache_table->size < UINT32_MAX / 4)
    hash_rehash(cache_table, 4 * cache_table->size + 1);
  return copy;
}

extern "C" const char *cache_string(const char *s) {
  if (s == NULL)
    return NULL;
  // Even with caching off a copy is needed: s is often the scratch buffer, which the next builder
  // overwrites.
  if (cache_size == 0)
    return heap_copy(s, strlen(s));
  return intern(s, NULL);
}

extern "C" const char *cache_string_nodup(char *s) {
  if (s == NULL)
    return NULL;
  if (cache_size == 0)
    return s;
  // s serves both as the text to look up and as the block to store, so a new text enters the table
  // without being copied.
  return intern(s, s);
}

/* ---- Scratch buffer --------------------------------------------------- */

/* Every builder measures its result first, then takes the buffer with
 * room for n characters and a NUL, writes from its start, and hands the
 * buffer to cache_string as its very last step. The old contents do not
 * survive a growth. */
static void buffer_replace(size_t bytes) {
  // The size is stored in 32 bits below, so a larger request must not get past this point.
  QZ_ASSERT(bytes <= UINT32_MAX);
  free(cache_buffer);
  /* Reporting a refusal below builds its message with these functions:
   * they must see no buffer, not the size of the one just freed. */
  cache_buffer = NULL;
  cache_buffer_size = 0;
  cache_buffer = (char *)zero_alloc(bytes);
  cache_buffer_size = (uint32_t)bytes;
}

static char *scratch(size_t n) {
  if (cache_buffer_size < n + 1) {
    // This bound lets the doubled size fit the 32-bit check in buffer_replace. Doubling keeps
    // growth rare: n = 5000 needs 5001 bytes and takes 10002, while n = 100 takes the minimum of
    // 4096.
    QZ_ASSERT(n < UINT32_MAX / 2);
    size_t want = 2 * (n + 1);
    buffer_replace(want > 4096 ? want : 4096);
  }
  return cache_buffer;
}

/* The cached first n characters of s (s holds at least n). */
static const char *cache_bytes(const char *s, size_t n) {
  char *buf = scratch(n);
  memcpy(buf, s, n);
  buf[n] = '\0';
  return cache_string(buf);
}

/* ---- Formatting ------------------------------------------------------- */

extern "C" const char *cache_vprintf(const char *fmt, va_list ap) {
  size_t len = strlen(fmt);
  // A guess at the result's size from the format alone, so that most calls format once. It need
  // not be right, since the return value of vsnprintf is checked below.
  if (cache_buffer_size < 10 * len) {
    size_t want = 20 * len;
    buffer_replace(want > 4096 ? want : 4096);
  }
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(cache_buffer, cache_buffer_size, fmt, ap);
  // The cast turns a negative result into a huge number, so errors come this way too. They skip
  // the growth, are tried once more and end in vsnprintf_failed. A result of exactly
  // cache_buffer_size characters also counts as too long, because the NUL needs a byte.
  if ((unsigned)n >= cache_buffer_size) {
    if (n >= 0 && cache_buffer_size < (size_t)n + 1) {
      QZ_ASSERT((size_t)n < UINT32_MAX / 2);
      size_t want = 2 * ((size_t)n + 1);
      // The truncated text is lost with the old buffer, which is why the whole format is run
      // again, from the copied argument list.
      buffer_replace(want > 4096 ? want : 4096);
    }
    n = vsnprintf(cache_buffer, cache_buffer_size, fmt, again);
  }
  va_end(again);
  if (n < 0 || (unsigned)n >= cache_buffer_size)
    vsnprintf_failed();
  return cache_string(cache_buffer);
}

extern "C" const char *cache_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *s = cache_vprintf(fmt, ap);
  va_end(ap);
  return s;
}

extern "C" const char *cache_vprintf_tabs(const char *fmt, va_list ap) {
  return cache_expand_tabs(cache_vprintf(fmt, ap));
}

extern "C" const char *cache_printf_tabs(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *s = cache_vprintf_tabs(fmt, ap);
  va_end(ap);
  return s;
}

extern "C" const char *cache_expand_tabs(const char *s) {
  size_t n = 0;
  for (const char *p = s; *p != '\0'; p++)
    n += *p == '\t' ? 4 : 1;
  char *buf = scratch(n);
  char *out = buf;
  for (const char *p = s; *p != '\0'; p++) {
    if (*p == '\t') {
      memcpy(out, "    ", 4);
      out += 4;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  return cache_string(buf);
}

/* ---- Joining and pieces ----------------------------------------------- */

extern "C" const char *cache_concat(const char *s, const char *t) {
  // A NULL side yields the other argument itself, not interned. cache_read_line uses this to start
  // from a NULL line.
  if (s == NULL)
    return t;
  if (t == NULL)
    return s;
  size_t ls = strlen(s), lt = strlen(t);
  char *buf = scratch(ls + lt);
  memcpy(buf, s, ls);
  memcpy(buf + ls, t, lt + 1);
  return cache_string(buf);
}

extern "C" const char *cache_from_chars(Vector *chars) {
  if (chars == NULL)
    return NULL;
  uint32_t n = vec_size(chars);
  char *buf = scratch(n);
  // Each element holds a character in the pointer value itself, of which only the low byte is
  // used. A zero byte ends the resulting text early, as cache_string reads up to the first NUL.
  for (uint32_t i = 0; i < n; i++)
    buf[i] = (char)(unsigned char)((uintptr_t)vec_elementAt(chars, i) & 0xff);
  buf[n] = '\0';
  return cache_string(buf);
}

extern "C" const char *cache_path_join(const char *dir, const char *name) {
  // With one side empty the other is returned as it was passed, without going through the cache.
  if (dir == NULL || *dir == '\0')
    return name;
  if (name == NULL || *name == '\0')
    return dir;
  size_t ld = strlen(dir);
  // One slash separates the parts: "a" with "b", "a/" with "b" and "a/" with "/b" all give "a/b".
  // Only one leading slash of name is dropped, so "a" with "//b" gives "a//b".
  int slash = dir[ld - 1] != '/';
  if (*name == '/')
    name++;
  size_t ln = strlen(name);
  char *buf = scratch(ld + (size_t)slash + ln);
  memcpy(buf, dir, ld);
  if (slash)
    buf[ld] = '/';
  memcpy(buf + ld + slash, name, ln + 1);
  return cache_string(buf);
}

/* Builds s with every character looked up in table (0: unchanged). */
static const char *translate_with(const char *s, const unsigned char table[256]) {
  size_t n = strlen(s);
  char *buf = scratch(n);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    buf[i] = table[c] != 0 ? (char)table[c] : (char)c;
  }
  buf[n] = '\0';
  return cache_string(buf);
}

extern "C" const char *cache_to_slashes(const char *s) {
  if (s == NULL)
    return NULL;
  if (*s == '\0')
    return s;
  if ((osdep_platformFlags() & OSDEP_PLATFORM_BACKSLASH) != 0)
    return cache_string(s);
  /* A drive prefix marks a path of a backslash host: kept as it is. */
  if (isalpha((unsigned char)s[0]) && s[1] == ':')
    return cache_string(s);
  unsigned char table[256] = {0};
  table[(unsigned char)'\\'] = '/';
  return translate_with(s, table);
}

extern "C" const char *cache_translate(const char *s, const char *from, const char *to) {
  unsigned char table[256] = {0};
  // Pairs characters by position and stops at the end of the shorter string. If a character occurs
  // twice in from, its last pairing wins: "aa" to "xy" maps a to y.
  for (size_t i = 0; from[i] != '\0' && to[i] != '\0'; i++)
    table[(unsigned char)from[i]] = (unsigned char)to[i];
  return translate_with(s, table);
}

extern "C" const char *cache_join_paths(const char *a, const char *b) {
  const char *ca = cache_to_slashes(a);
  const char *cb = cache_to_slashes(b);
  return cache_path_join(ca, cb);
}

extern "C" const char *cache_string_n(const char *s, uint32_t n) {
  if (s == NULL)
    return NULL;
  // strnlen looks at no more than n bytes, so s may be an unterminated field of n bytes.
  return cache_bytes(s, strnlen(s, n));
}

extern "C" const char *cache_lower(const char *s) {
  size_t n = strlen(s);
  char *buf = scratch(n);
  // Running to i == n copies the terminator along with the text.
  for (size_t i = 0; i <= n; i++) {
    unsigned char c = (unsigned char)s[i];
    buf[i] = isupper(c) ? (char)tolower(c) : (char)c;
  }
  return cache_string(buf);
}

extern "C" const char *cache_upper(const char *s) {
  size_t n = strlen(s);
  char *buf = scratch(n);
  for (size_t i = 0; i <= n; i++) {
    unsigned char c = (unsigned char)s[i];
    buf[i] = islower(c) ? (char)toupper(c) : (char)c;
  }
  return cache_string(buf);
}

static const char *skip_dot(const char *ext) {
  return *ext == '.' ? ext + 1 : ext;
}

extern "C" const char *cache_replace_ext(const char *s, const char *ext) {
  const char *dot = strrchr(s, '.');
  int len = (int)(dot != NULL ? (size_t)(dot - s) : strlen(s));
  // Width and precision are both len, which prints exactly the first len characters of s. For
  // "x.c" and ".o", len is 1 and the dot of ext is skipped, giving "x.o".
  return cache_printf("%*.*s.%s", len, len, s, skip_dot(ext));
}

extern "C" const char *cache_strip_ext(const char *s) {
  const char *dot = strrchr(s, '.');
  // A slash after the last dot means the dot belongs to a directory: "a.b/c" has no extension and
  // is kept whole.
  if (dot == NULL || strchr(dot, '/') != NULL)
    return cache_string(s);
  return cache_bytes(s, (size_t)(dot - s));
}

extern "C" const char *cache_add_ext(const char *s, const char *ext) {
  return cache_printf("%s.%s", s, skip_dot(ext));
}

extern "C" const char *cache_trim_chars(const char *s, const char *set) {
  const char *start = s + strspn(s, set);
  const char *end = start + strlen(start);
  // end > start keeps the scan inside the text when every character is in set; the result is then
  // the empty string.
  while (end > start && strchr(set, end[-1]) != NULL)
    end--;
  return cache_bytes(start, (size_t)(end - start));
}

extern "C" const char *cache_trim(const char *s) {
  // The cast matters: isspace is undefined for negative values, which bytes above 127 have where
  // char is signed.
  while (isspace((unsigned char)*s))
    s++;
  const char *end = s + strlen(s);
  while (end > s && isspace((unsigned char)end[-1]))
    end--;
  return cache_bytes(s, (size_t)(end - s));
}

extern "C" const char *cache_chomp(const char *s) {
  const char *end = s + strlen(s);
  // Removes the whole run of line ends, not just one: "a\r\n\n" becomes "a".
  while (end > s && (end[-1] == '\r' || end[-1] == '\n'))
    end--;
  return cache_bytes(s, (size_t)(end - s));
}

extern "C" const char *cache_first_line(const char *s) {
  if (s == NULL)
    return NULL;
  return cache_bytes(s, strcspn(s, "\n\r"));
}

extern "C" const char *cache_basename(const char *path) {
  if (path == NULL)
    return NULL;
  const char *slash = strrchr(path, '/');
  return cache_string(slash != NULL ? slash + 1 : path);
}

extern "C" const char *cache_dirname(const char *path) {
  if (path == NULL)
    return NULL;
  const char *slash = strrchr(path, '/');
  // No slash gives NULL rather than an empty string, so callers can tell "x" from "/x", whose
  // result is "".
  if (slash == NULL)
    return NULL;
  int len = (int)(slash - path);
  return cache_printf("%*.*s", len, len, path);
}

extern "C" const char *cache_absolute_path(const char *path) {
  char *abs = osdep_absolutePath(path);
  if (abs == NULL)
    return NULL;
  // abs is a heap block owned here; the cached string is separate, so the block can be freed.
  const char *s = cache_string(abs);
  free(abs);
  return s;
}

extern "C" const char *cache_between(const char *s, char open, char close, const char **openAt,
                                     const char **closeAt) {
  if (openAt != NULL)
    *openAt = NULL;
  if (closeAt != NULL)
    *closeAt = NULL;
  if (s == NULL || open == '\0')
    return NULL;
  const char *o = strchr(s, open);
  if (o == NULL)
    return NULL;
  if (openAt != NULL)
    *openAt = o;
  // The search starts after the opening character, so open and close may be the same. When no
  // close is found, openAt stays set although the result is NULL, which tells this case from a
  // missing open. In "f(x)" the two stand at 1 and 3, leaving 3 - 1 - 1 = 1 character.
  const char *c = close != '\0' ? strchr(o + 1, close) : NULL;
  if (c == NULL)
    return NULL;
  if (closeAt != NULL)
    *closeAt = c;
  return cache_bytes(o + 1, (size_t)(c - o - 1));
}

static inline int escapes(const char *chars, char c) {
  // strchr also finds the terminator of chars, so a NUL has to be ruled out first.
  return c != '\0' && strchr(chars, c) != NULL;
}

/* An escape character that already stands before a quote is left alone. */
static inline int already_escaping(char c, char next, char esc) {
  return c == esc && (next == '"' || next == '\'');
}

extern "C" const char *cache_escape(const char *s, const char *chars, char esc) {
  if (s[strcspn(s, chars)] == '\0')
    return cache_string(s);
  if (esc == '\0')
    esc = '\\';
  size_t cnt = 0;
  // This must apply the same test as the writing loop below, or the text would overrun the
  // measured room. For a"b with the quote in chars the count is 1 + 2 + 1 = 4.
  for (const char *p = s; *p != '\0'; p++)
    cnt += escapes(chars, *p) && !already_escaping(*p, p[1], esc) ? 2 : 1;
  char *buf = scratch(cnt);
  char *xp = buf;
  for (const char *p = s; *p != '\0'; p++) {
    if (escapes(chars, *p) && !already_escaping(*p, p[1], esc))
      *xp++ = esc;
    *xp++ = *p;
  }
  QZ_ASSERT_TEXT(xp == buf + cnt, "xp == buf+cnt");
  *xp = '\0';
  return cache_string(buf);
}

extern "C" const char *cache_quote(const char *s, char c) {
  size_t ls = strlen(s);
  char *buf = scratch(ls + 2);
  buf[0] = c;
  memcpy(buf + 1, s, ls);
  buf[ls + 1] = c;
  buf[ls + 2] = '\0';
  return cache_string(buf);
}

/* ---- Tests ------------------------------------------------------------ */

/* The tail of s that equals t, or NULL. */
static const char *tail_match(const char *s, const char *t, int nocase) {
  if (s == NULL || t == NULL)
    return NULL;
  size_t ls = strlen(s), lt = strlen(t);
  // Without this check the tail pointer would lie before s. An empty t matches any s and gives its
  // empty tail, which is not NULL.
  if (lt > ls)
    return NULL;
  const char *tail = s + ls - lt;
  return (nocase ? strcasecmp(tail, t) : strcmp(tail, t)) == 0 ? tail : NULL;
}

/* The rest of s after a head that equals t, or NULL. */
static const char *head_match(const char *s, const char *t, int nocase) {
  if (s == NULL || t == NULL)
    return NULL;
  size_t lt = strlen(t);
  // No length check is needed: the comparison stops at the end of a shorter s and reports a
  // difference. "foobar" with "foo" gives s + 3.
  return (nocase ? strncasecmp(s, t, lt) : strncmp(s, t, lt)) == 0 ? s + lt : NULL;
}

extern "C" const char *cache_suffix(const char *s, const char *t) {
  // A failed match passes NULL on, which cache_string returns unchanged.
  return cache_string(tail_match(s, t, 0));
}

extern "C" const char *cache_suffix_nocase(const char *s, const char *t) {
  return cache_string(tail_match(s, t, 1));
}

extern "C" int ends_with(const char *s, const char *t) {
  return tail_match(s, t, 0) != NULL;
}

extern "C" int ends_with_nocase(const char *s, const char *t) {
  return tail_match(s, t, 1) != NULL;
}

extern "C" const char *cache_after_prefix(const char *s, const char *t) {
  return cache_string(head_match(s, t, 0));
}

extern "C" const char *cache_after_prefix_nocase(const char *s, const char *t) {
  return cache_string(head_match(s, t, 1));
}

extern "C" int starts_with(const char *s, const char *t) {
  return head_match(s, t, 0) != NULL;
}

extern "C" int starts_with_nocase(const char *s, const char *t) {
  return head_match(s, t, 1) != NULL;
}

/* ---- Lists and lines -------------------------------------------------- */

extern "C" Vector *cache_split(const char *s, const char *delimiters) {
  Vector *v = vec_new_func(__FILE__, __LINE__);
  for (;;) {
    // Skipping the whole run of delimiters first means no empty piece is added; n is then 0 only
    // at the end of s. An empty or all-delimiter s gives an empty vector.
    s += strspn(s, delimiters);
    size_t n = strcspn(s, delimiters);
    if (n == 0)
      break;
    vec_add(v, cache_bytes(s, n));
    s += n;
  }
  return v;
}

enum { LINE_FIRST = 1024 };

extern "C" const char *cache_read_line(FILE *stream) {
  /* The line is gathered whole and interned once: interning every piece of
   * a long line kept the square of its length. A line ends only at its line
   * feed (or the end of the file), so a NUL byte cannot run two lines
   * together; the cached text is what precedes the first NUL. */
  char *line = heap_read_line(stream, LINE_FIRST, NULL, NULL);
  if (line == NULL)
    return NULL;
  const char *s = cache_string(line);
  free(line);
  return s;
}
