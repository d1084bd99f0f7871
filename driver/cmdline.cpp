#include "cmdline.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "alert.h"
#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* ---- Module state ----------------------------------------------------- */

char **token_array = NULL;
int32_t token_count = 0;
int32_t token_capacity = 1024;

enum { TOKEN_GROWTH = 1024 };

static char *program_base_name = NULL;
static int saw_debug = 0;
static uint32_t error_count = 0;

/* Scratch line of read_line_copy, kept for the run. */
static char *line_scratch = NULL;
static size_t line_scratch_size = 0;

/* The response files being read, innermost first: a file that is already
 * on this chain would be expanded without end. The frames live on the
 * stack of the nested expansions. */
typedef struct ResponseFrame {
  dev_t dev;
  ino_t ino;
  struct ResponseFrame *outer;
} ResponseFrame;
static ResponseFrame *response_chain = NULL;

/* Message numbers raised here. */
enum { MSG_ARG_TOO_LONG = 917, MSG_TEXT_ERROR = 2067 };

/* ---- Tokens ----------------------------------------------------------- */

extern "C" void add_token(const char *text) {
  if (token_array == NULL) {
    if (token_capacity < 2)
      token_capacity = TOKEN_GROWTH;
    token_array = (char **)zero_alloc((size_t)token_capacity * sizeof(char *));
  }
  if (token_capacity == token_count + 1) {
    /* Doubling (in whole steps of 1024 slots) keeps a file of a million
     * arguments linear; a fixed step would copy the array a thousand
     * times. The last slot is always left for the terminating NULL. */
    int32_t step = token_capacity < TOKEN_GROWTH ? TOKEN_GROWTH : token_capacity;
    QZ_ASSERT(token_capacity <= INT32_MAX - step);
    char **grown = (char **)zero_alloc(((size_t)token_capacity + (size_t)step) * sizeof(char *));
    memcpy(grown, token_array, (size_t)token_count * sizeof(char *));
    free(token_array);
    token_array = grown;
    token_capacity += step;
  }
  char *copy = strdup(text);
  QZ_ASSERT(copy != NULL);
  token_array[token_count++] = copy;
}

static void add_token_n(char *buf, int len) {
  buf[len] = '\0';
  add_token(buf);
}

extern "C" char *read_line_copy(char **out, FILE *stream) {
  ssize_t n = getline(&line_scratch, &line_scratch_size, stream);
  if (n < 0)
    return NULL;
  char *copy = (char *)malloc((size_t)n + 1);
  if (copy == NULL)
    copy = (char *)zero_alloc((size_t)n + 1); /* reports the exhaustion */
  memcpy(copy, line_scratch, (size_t)n + 1);
  if (out != NULL)
    *out = copy;
  return copy;
}

/* Splits one line into tokens. Quotes and a pending escape never carry
 * over to the next line. */
static void split_line(const char *line) {
  char buf[CMDLINE_MAX_TOKEN + 1];
  int pos = 0;
  char quote = 0;
  int esc = 0;
  /* Stores one character; a full token is cut, reported and added, and
   * the rest of the line is dropped. */
#define STORE(ch)                   \
  do {                              \
    if (pos == CMDLINE_MAX_TOKEN) { \
      error_count++;                \
      alert_msg(MSG_ARG_TOO_LONG);  \
      add_token_n(buf, pos);        \
      return;                       \
    }                               \
    buf[pos++] = (ch);              \
  } while (0)

  for (const char *p = line;; p++) {
    char c = *p;
    switch (c) {
      case '\0':
        if (pos > 0)
          add_token_n(buf, pos);
        return;
      case ' ':
        if (esc || quote != 0) {
          STORE(' ');
          esc = 0;
        } else {
          add_token_n(buf, pos);
          pos = 0;
        }
        break;
      case '\t':
      case '\n':
        /* Ends the token even inside quotes; the quote and a pending
         * escape stay for the next character. */
        add_token_n(buf, pos);
        pos = 0;
        break;
      case '"':
      case '\'':
        if (esc) {
          STORE(c);
          esc = 0;
        } else if (c == quote) {
          quote = 0;
        } else if (quote != 0) {
          STORE(c);
        } else {
          quote = c;
        }
        break;
      case '\\':
        if (esc) {
          STORE('\\');
          esc = 0;
        } else {
          esc = 1;
        }
        break;
      default:
        if (esc) {
          STORE('\\');
          esc = 0;
        }
        STORE(c);
        break;
    }
  }
#undef STORE
}

extern "C" char **cmdline_read_tokens_from(FILE *stream, const char *prompt, int prompt_each_line) {
  if (prompt == NULL)
    prompt = "";
  token_count = 0;
  add_token(prompt);
  for (;;) {
    if (prompt_each_line) {
      printf("%s> ", prompt);
      fflush(stdout);
    }
    char *line = NULL;
    if (read_line_copy(&line, stream) == NULL)
      break;
    split_line(line);
    free(line);
  }
  token_array[token_count] = NULL;
  return token_array;
}

extern "C" char **read_tokens(const char *prompt) {
  return cmdline_read_tokens_from(stdin, prompt, isatty(fileno(stdin)));
}

/* ---- Expansion -------------------------------------------------------- */

/* A backslash before a blank, a quote, an apostrophe or a backslash is
 * dropped; every other character stays. Arguments with a backslash come
 * back cached, the others as they are. */
static const char *unescape(const char *arg) {
  if (strchr(arg, '\\') == NULL)
    return arg;
  size_t n = strlen(arg);
  char *buf = (char *)zero_alloc(n + 1);
  char *out = buf;
  for (const char *p = arg; *p != '\0'; p++) {
    if (p[0] == '\\' && p[1] != '\0' && strchr(" \"'\\", p[1]) != NULL)
      p++;
    *out++ = *p;
  }
  *out = '\0';
  const char *r = cache_string(buf);
  free(buf);
  return r;
}

/* Expands "@name" into result. Returns 0 when the argument is no readable
 * response file and passes on unchanged. The file is opened before it
 * replaces standard input, so a failed open leaves standard input alone. */
static int expand_response(const char *arg, CmdlineArgFunc callback, Vector *result) {
  const char *name = arg + 1;
  if (*name == '\0' || !osdep_exists(name))
    return 0;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return 0;
  }
  for (ResponseFrame *f = response_chain; f != NULL; f = f->outer) {
    if (f->dev == st.st_dev && f->ino == st.st_ino) {
      close(fd);
      error_count++;
      alert_msg(MSG_TEXT_ERROR, cache_printf("response file \"%s\" includes itself", name));
      return 1;
    }
  }
  if (fd != STDIN_FILENO) {
    if (dup2(fd, STDIN_FILENO) < 0) {
      close(fd);
      return 0;
    }
    close(fd);
  } else {
    fcntl(fd, F_SETFD, 0); /* children inherit standard input */
  }
  clearerr(stdin);

  char **tokens = read_tokens(program_base_name);
  ResponseFrame frame = {st.st_dev, st.st_ino, response_chain};
  response_chain = &frame;
  /* The nested expansion copies the tokens before it walks them, so a
   * response file inside this one may reuse token_array. */
  Vector *inner = cmdline_expand(token_count, tokens, callback);
  response_chain = frame.outer;
  vec_addAll(result, inner);
  vec_destroy(inner);
  return 1;
}

extern "C" Vector *cmdline_expand(int count, char **argv, CmdlineArgFunc callback) {
  DB_ASSERT(argv != NULL);
  Vector *result = vec_new();
  if (argv == NULL)
    return result;
  if (count > 0 && program_base_name == NULL && argv[0] != NULL)
    program_base_name = osdep_baseName(argv[0]);

  Vector *work = vec_newSized(count > 1 ? (uint32_t)count - 1 : 10);
  for (int i = 1; i < count && argv[i] != NULL; i++)
    vec_add(work, argv[i]);

  uint32_t n = vec_size(work);
  for (uint32_t i = 0; i < n; i++) {
    const char *arg = (const char *)vec_elementAt(work, i);
    if (callback != NULL)
      callback(arg);
    if (arg[0] == '\0')
      continue;
    if (arg[0] == '@') {
      if (!expand_response(arg, callback, result))
        vec_add(result, arg);
      continue;
    }
    if (strncmp(arg, "--qzdebug", 9) == 0) {
      db_handleOptions(arg);
      saw_debug = 1;
    }
    vec_add(result, unescape(arg));
  }
  vec_destroy(work);
  return result;
}

extern "C" Vector *cmdline_args_cb(int argc, char **argv, CmdlineArgFunc callback) {
  return cmdline_expand(argc, argv, callback);
}

extern "C" Vector *cmdline_args(int argc, char **argv) {
  DB_ASSERT(argv != NULL);
  Vector *args = cmdline_expand(argc, argv, NULL);
  if (gDebugFlags != 0 && argv != NULL)
    db_logArgv(argc, (const char *const *)argv);
  return args;
}

extern "C" const char *cmdline_progname(void) {
  return program_base_name;
}

extern "C" int cmdline_saw_debug(void) {
  return saw_debug;
}

extern "C" uint32_t cmdline_errors(void) {
  return error_count;
}
