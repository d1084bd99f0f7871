/* String cache, string helpers and the zeroing allocator.
 *
 * Every cache_ function returns a cached string: owned by the cache, alive
 * until the process ends, never freed by anyone, and (while caching is on)
 * the same pointer as every other cached string of the same text.
 *
 * Not reentrant: every cache_ function builds its result in one shared
 * scratch buffer. No argument may point into that buffer, and no callback,
 * hook or comparator may call a cache_ function while another is building.
 * Results live outside the buffer, so one function's result can be fed to
 * another.
 *
 * zero_alloc and the heap_ functions never return NULL: exhaustion is
 * reported through zero_alloc_fail_hook and the process ends. */
#ifndef QZ_STRINGCACHE_H
#define QZ_STRINGCACHE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "hash.h"
#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* Module state. */
extern HashTable *cache_table;     /* created on first use; key and value are the string */
extern uint32_t cache_size;        /* bucket count at creation (5077); 0 switches caching off */
extern uint32_t cache_limit;       /* 0: no limit on new strings */
extern uint32_t cache_count;       /* strings added while a limit was set */
extern char *cache_buffer;         /* the shared scratch buffer */
extern uint32_t cache_buffer_size; /* its size in bytes */

/* Reports exhaustion of the system allocator. Called once; when it returns
 * the process ends with status 1. The initial hook writes "out of memory". */
extern void (*zero_alloc_fail_hook)(void);

/* Setup and interning. */
void cache_set_size(uint32_t n);
void cache_set_limit(uint32_t n);
const char *cache_string(const char *s);
/* s is a heap string handed over: it becomes the cached string when the
 * text is new, and is returned itself when caching is off or refused. */
const char *cache_string_nodup(char *s);

/* Formatting. */
const char *cache_printf(const char *fmt, ...) QZ_PRINTF(1, 2);
const char *cache_vprintf(const char *fmt, va_list ap) QZ_PRINTF(1, 0);
const char *cache_printf_tabs(const char *fmt, ...) QZ_PRINTF(1, 2);
const char *cache_vprintf_tabs(const char *fmt, va_list ap) QZ_PRINTF(1, 0);
/* Every TAB becomes exactly four spaces. */
const char *cache_expand_tabs(const char *s);

/* Joining and pieces. */
const char *cache_concat(const char *s, const char *t);
const char *cache_from_chars(Vector *chars);
const char *cache_path_join(const char *dir, const char *name);
const char *cache_to_slashes(const char *s);
const char *cache_translate(const char *s, const char *from, const char *to);
const char *cache_join_paths(const char *a, const char *b);
const char *cache_string_n(const char *s, uint32_t n);
const char *cache_lower(const char *s);
const char *cache_upper(const char *s);
const char *cache_replace_ext(const char *s, const char *ext);
const char *cache_strip_ext(const char *s);
const char *cache_add_ext(const char *s, const char *ext);
const char *cache_trim_chars(const char *s, const char *set);
const char *cache_trim(const char *s);
const char *cache_chomp(const char *s);
const char *cache_first_line(const char *s);
const char *cache_basename(const char *path);
const char *cache_dirname(const char *path);
/* NULL when the current directory cannot be read. */
const char *cache_absolute_path(const char *path);
/* The text strictly between the first open character and the first close
 * character after it; the outs (either may be NULL) point at the two. */
const char *cache_between(const char *s, char open, char close, const char **openAt, const char **closeAt);
/* Every character of s found in chars gets esc (0: '\') in front of it. */
const char *cache_escape(const char *s, const char *chars, char esc);
const char *cache_quote(const char *s, char c);

/* Tests. */
const char *cache_suffix(const char *s, const char *t);
const char *cache_suffix_nocase(const char *s, const char *t);
int ends_with(const char *s, const char *t);
int ends_with_nocase(const char *s, const char *t);
const char *cache_after_prefix(const char *s, const char *t);
const char *cache_after_prefix_nocase(const char *s, const char *t);
int starts_with(const char *s, const char *t);
int starts_with_nocase(const char *s, const char *t);

/* Lists and lines. */
/* New vector of the cached non-empty pieces between runs of delimiters. */
Vector *cache_split(const char *s, const char *delimiters);
/* The next line with its line feed; NULL at end of file. A line ends only
 * at a line feed or the end of the file; its text stops at a NUL byte. */
const char *cache_read_line(FILE *stream);

/* Allocation and heap strings (owned by the caller, released with free). */
void *zero_alloc(size_t size);
char *heap_concat(const char *s, const char *t);
/* heap_concat, then frees s. */
char *heap_append(char *s, const char *t);
char *heap_printf(const char *fmt, ...) QZ_PRINTF(1, 2);
char *heap_vprintf(const char *fmt, va_list ap) QZ_PRINTF(1, 0);
/* The next line with its line feed, in a zero-filled block of at least first
 * bytes that doubles whenever it fills. Every byte is kept, NUL bytes too:
 * *length (when not NULL) counts them all, and *capacity gets the block's
 * size. NULL at the end of the file, or a failed read, before any byte. */
char *heap_read_line(FILE *stream, size_t first, size_t *length, size_t *capacity);

QZ_END_DECLS

#endif
