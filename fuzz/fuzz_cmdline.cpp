// Feeds arbitrary bytes to the response-file tokenizer as the text of one
// response file and checks the tokens against a plain restatement of the
// splitting rules: same tokens, in order, none longer than the limit, the
// array NULL-terminated, and one "argument too long" error per cut line.
// The tokens then go through the expansion's unescaping (with "@" and
// "--qzdebug" defused, so no file is opened and no setting changes).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alert.h"
#include "cmdline.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

namespace {

int silent(const char *) {
  return 0;
}

// The splitting rules, written out once more. Returns the cut lines.
int reference(const uint8_t *data, size_t size, std::vector<std::string> *out) {
  int cuts = 0;
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && data[end] != '\n')
      end++;
    if (end < size)
      end++;  // the line feed belongs to the line
    // The line's text stops at a NUL byte.
    std::string line;
    for (size_t k = at; k < end && data[k] != 0; k++)
      line += (char)data[k];
    at = end;

    std::string tok;
    char quote = 0;
    bool esc = false, cut = false;
    auto store = [&](char c) {
      if (tok.size() == CMDLINE_MAX_TOKEN) {
        cut = true;
        return false;
      }
      tok += c;
      return true;
    };
    for (size_t k = 0; k < line.size() && !cut; k++) {
      char c = line[k];
      if (c == ' ') {
        if (esc || quote) {
          store(' ');
          esc = false;
        } else {
          out->push_back(tok);
          tok.clear();
        }
      } else if (c == '\t' || c == '\n') {
        out->push_back(tok);
        tok.clear();
      } else if (c == '"' || c == '\'') {
        if (esc) {
          store(c);
          esc = false;
        } else if (c == quote) {
          quote = 0;
        } else if (quote) {
          store(c);
        } else {
          quote = c;
        }
      } else if (c == '\\') {
        if (esc) {
          store('\\');
          esc = false;
        } else {
          esc = true;
        }
      } else {
        if (esc) {
          esc = false;
          if (!store('\\'))
            break;
        }
        store(c);
      }
    }
    if (cut) {
      cuts++;
      out->push_back(tok);
    } else if (!tok.empty()) {
      out->push_back(tok);
    }
  }
  return cuts;
}

}  // namespace

// The temporary-file registry drops its names at exit without freeing
// them (they live for the whole run by design); that is no leak of the
// code under test.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:osdep_makeTemp\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  alert_set_output(silent);
  set_maxerrors(UINT32_MAX);
  // Unescaped arguments then come back as plain heap copies this test can
  // free, instead of piling up in the string cache.
  cache_set_size(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = qzt::open_bytes(data, size);
  uint32_t errors_before = cmdline_errors();
  char **tokens = cmdline_read_tokens_from(f, "fuzz", 0);
  fclose(f);

  std::vector<std::string> want;
  int cuts = reference(data, size, &want);
  if (tokens != token_array || strcmp(tokens[0], "fuzz") != 0 || tokens[token_count] != NULL)
    abort();
  if ((size_t)token_count != want.size() + 1 || cmdline_errors() - errors_before != (uint32_t)cuts)
    abort();
  for (int32_t i = 1; i < token_count; i++) {
    if (strlen(tokens[i]) > CMDLINE_MAX_TOKEN || want[i - 1] != tokens[i])
      abort();
  }

  // Through the expansion, defused: it must keep every non-empty token and
  // never lengthen one.
  std::vector<char *> argv(tokens, tokens + token_count);
  for (int32_t i = 1; i < token_count; i++) {
    if (argv[i][0] == '@')
      argv[i][0] = '_';
    if (strncmp(argv[i], "--qzdebug", 9) == 0)
      argv[i][2] = '_';
  }
  argv.push_back(NULL);
  Vector *v = cmdline_expand(token_count, argv.data(), NULL);
  size_t nonempty = 0;
  for (int32_t i = 1; i < token_count; i++)
    nonempty += argv[i][0] != '\0';
  if (vec_size(v) != nonempty)
    abort();
  for (uint32_t i = 0, j = 1; i < vec_size(v); i++, j++) {
    while (argv[j][0] == '\0')
      j++;
    char *a = (char *)vec_elementAt(v, i);
    if (a[0] == '\0' || strlen(a) > strlen(argv[j]))
      abort();
    if (a != argv[j])
      free(a);
  }
  vec_destroy(v);
  for (int32_t i = 0; i < token_count; i++)
    free(token_array[i]);
  return 0;
}
