#include "uxml2.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stringcache.h"
#include "vector.h"

/* ---------------------------------------------------------------- strings */

/* Every string of the tree is a private heap copy. The copies go through
 * zero_alloc like every other record, so running out of memory ends the run
 * with the usual message instead of leaving a NULL in the tree. */
static char *uxml2_strdup(const char *s) {
  size_t n = strlen(s);
  char *p = (char *)zero_alloc(n + 1);
  memcpy(p, s, n);
  return p;
}

static void uxml2_replace(char **slot, const char *s) {
  char *copy = uxml2_strdup(s); /* s may be the old string itself */
  free(*slot);
  *slot = copy;
}

/* ------------------------------------------------------------------ tree */

/* A new element that takes over its heap strings. */
static XmlElement *uxml2_elemAdopt(char *name, char *text) {
  XmlElement *elem = (XmlElement *)zero_alloc(sizeof(XmlElement));
  elem->name = name;
  elem->text = text;
  elem->children = vec_new();
  elem->attributes = vec_new();
  return elem;
}

static XmlAttribute *uxml2_attrAdopt(char *name, char *value) {
  XmlAttribute *attr = (XmlAttribute *)zero_alloc(sizeof(XmlAttribute));
  attr->name = name;
  attr->value = value;
  return attr;
}

extern "C" XmlElement *uxml2_elemNew(const char *name) {
  return uxml2_elemAdopt(uxml2_strdup(name), uxml2_strdup(""));
}

extern "C" void uxml2_elemFree(XmlElement *elem) {
  free(elem->name);
  free(elem->text);
  vec_destroy(elem->children);
  vec_destroy(elem->attributes);
  free(elem);
}

extern "C" void uxml2_elemFreeTree(XmlElement *elem) {
  Vector *attrs = elem->attributes;
  for (uint32_t i = 0; i < attrs->count; i++)
    uxml2_attrFree((XmlAttribute *)attrs->data[i]);
  Vector *children = elem->children;
  for (uint32_t i = 0; i < children->count; i++)
    uxml2_elemFreeTree((XmlElement *)children->data[i]);
  uxml2_elemFree(elem);
}

extern "C" const char *uxml2_elemName(const XmlElement *elem) {
  return elem->name;
}

extern "C" const char *uxml2_elemText(const XmlElement *elem) {
  return elem->text;
}

extern "C" void uxml2_elemSetName(XmlElement *elem, const char *s) {
  uxml2_replace(&elem->name, s);
}

extern "C" void uxml2_elemSetText(XmlElement *elem, const char *s) {
  uxml2_replace(&elem->text, s);
}

extern "C" Vector *uxml2_elemChildren(const XmlElement *elem) {
  return vec_copy(elem->children);
}

extern "C" Vector *uxml2_elemAttrs(const XmlElement *elem) {
  return vec_copy(elem->attributes);
}

static uint32_t uxml2_setList(Vector *list, Vector *v) {
  /* Handing an element its own list back leaves it as it is; emptying it
   * first would lose every entry. */
  if (v == list)
    return vec_size(v);
  vec_removeAll(list);
  return vec_addAll(list, v);
}

extern "C" uint32_t uxml2_elemSetChildren(XmlElement *elem, Vector *v) {
  return uxml2_setList(elem->children, v);
}

extern "C" uint32_t uxml2_elemSetAttrs(XmlElement *elem, Vector *v) {
  return uxml2_setList(elem->attributes, v);
}

extern "C" uint32_t uxml2_elemAddChild(XmlElement *elem, XmlElement *child) {
  return vec_add(elem->children, child);
}

extern "C" uint32_t uxml2_elemAddAttr(XmlElement *elem, XmlAttribute *attr) {
  return vec_add(elem->attributes, attr);
}

extern "C" int uxml2_elemRemoveChild(XmlElement *elem, XmlElement *child) {
  return vec_remove(elem->children, child);
}

extern "C" int uxml2_elemRemoveAttr(XmlElement *elem, XmlAttribute *attr) {
  return vec_remove(elem->attributes, attr);
}

extern "C" XmlAttribute *uxml2_elemFindAttr(XmlElement *elem, const char *name) {
  Vector *attrs = elem->attributes;
  vec_iterReset(attrs);
  while (vec_iterDone(attrs, vec_iterHasNext(attrs))) {
    XmlAttribute *attr = (XmlAttribute *)vec_iterNext(attrs);
    if (strcmp(attr->name, name) == 0) {
      vec_iterDone(attrs, 0);
      return attr;
    }
  }
  return NULL;
}

extern "C" XmlAttribute *uxml2_attrNew(const char *name) {
  return uxml2_attrAdopt(uxml2_strdup(name), uxml2_strdup(""));
}

extern "C" void uxml2_attrFree(XmlAttribute *attr) {
  free(attr->name);
  free(attr->value);
  free(attr);
}

extern "C" const char *uxml2_attrName(const XmlAttribute *attr) {
  return attr->name;
}

extern "C" const char *uxml2_attrValue(const XmlAttribute *attr) {
  return attr->value;
}

extern "C" void uxml2_attrSetName(XmlAttribute *attr, const char *s) {
  uxml2_replace(&attr->name, s);
}

extern "C" void uxml2_attrSetValue(XmlAttribute *attr, const char *s) {
  uxml2_replace(&attr->value, s);
}

/* ---------------------------------------------------------------- reader */

/* White space as isspace() has it in the C locale, independent of whatever
 * locale the program may have set. */
static inline int uxml2_isWhite(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/* The next byte of the input: from the look-ahead first, then the stream.
 * A NUL byte makes the document malformed; from then on, and after the end
 * of the stream, the reader sees only EOF, and every path that meets EOF
 * before the root is closed fails. */
static inline int uxml2_raw(XmlReader *r) {
  if (r->nahead != 0)
    return r->ahead[--r->nahead];
  if (r->malformed)
    return EOF;
  int c = getc_unlocked(r->stream);
  if (c == 0) {
    r->malformed = 1;
    return EOF;
  }
  return c;
}

/* Gives a byte back; the last one given back is read first. */
static void uxml2_unread(XmlReader *r, int c) {
  if (c == EOF)
    return;
  QZ_ASSERT(r->nahead < sizeof r->ahead / sizeof r->ahead[0]);
  r->ahead[r->nahead++] = c;
}

/* Looks at the next character without taking it. A "<!--" starts a comment,
 * which is skipped; the character after its "-->" is the one looked at. */
static int uxml2_peek(XmlReader *r) {
  if (r->peeked != 0)
    return r->peeked;
  int c = uxml2_raw(r);
  if (c != '<') {
    r->peeked = c;
    return c;
  }
  int c1 = uxml2_raw(r);
  if (c1 != '!') {
    uxml2_unread(r, c1);
  } else {
    int c2 = uxml2_raw(r);
    if (c2 != '-') {
      uxml2_unread(r, c2);
      uxml2_unread(r, c1);
    } else {
      int c3 = uxml2_raw(r);
      if (c3 != '-') {
        uxml2_unread(r, c3);
        uxml2_unread(r, c2);
        uxml2_unread(r, c1);
      } else {
        /* Inside the comment: dashes seen in a row (0, 1 or 2). A byte that
         * breaks "-->" is dropped and the search starts again after it, so
         * "--->" does not close the comment. */
        int dashes = 0;
        for (;;) {
          int d = uxml2_raw(r);
          if (d == EOF) {
            r->peeked = EOF;
            return EOF;
          }
          if (dashes == 2) {
            if (d == '>')
              break;
            dashes = 0;
          } else if (d == '-') {
            dashes++;
          } else {
            dashes = 0;
          }
        }
        c = uxml2_raw(r);
        r->peeked = c;
        return c;
      }
    }
  }
  r->peeked = '<';
  return '<';
}

/* Takes the next character, decoding an entity reference: one of the five
 * predefined names gives its character, anything else '~'. */
static int uxml2_next(XmlReader *r) {
  int c = uxml2_peek(r);
  r->peeked = 0;
  if (c != '&')
    return c;
  char name[10];
  int n = 0;
  for (; n < 10; n++) {
    int e = uxml2_raw(r);
    if (e == EOF)
      return EOF;
    if (e == ';')
      break;
    name[n] = (char)e;
  }
  if (n == 10)
    n = 9; /* the tenth byte is dropped */
  name[n] = '\0';
  if (strcmp(name, "gt") == 0)
    return '>';
  if (strcmp(name, "lt") == 0)
    return '<';
  if (strcmp(name, "quot") == 0)
    return '"';
  if (strcmp(name, "apos") == 0)
    return '\'';
  if (strcmp(name, "amp") == 0)
    return '&';
  return '~';
}

/* Appends one character to a name, value or text; 0 (and the document
 * refused) when that would make it longer than the reader accepts. */
static int uxml2_append(XmlReader *r, Vector *buf, int c) {
  if (buf->count >= UXML2_MAX_TOKEN) {
    r->malformed = 1;
    return 0;
  }
  vec_add(buf, (void *)(uintptr_t)(unsigned char)c);
  return 1;
}

/* Reads a name into the buffer; it ends before '=', '>', '/' or the end of
 * the input, or after a character that white space follows. It may be empty.
 * 0 when the name was too long. */
static int uxml2_readName(XmlReader *r) {
  vec_removeAll(r->buffer);
  while (uxml2_isWhite(uxml2_peek(r)))
    uxml2_next(r);
  for (;;) {
    int c = uxml2_peek(r);
    if (c == '=' || c == '>' || c == '/' || c == EOF)
      break;
    c = uxml2_next(r);
    if (c == EOF)
      break;
    if (!uxml2_append(r, r->buffer, c))
      return 0;
    if (uxml2_isWhite(uxml2_peek(r)))
      break;
  }
  return 1;
}

/* Slots from..to-1 of a character buffer as a new heap string. */
static char *uxml2_chars(const Vector *buf, uint32_t from, uint32_t to) {
  char *s = (char *)zero_alloc((size_t)(to - from) + 1);
  for (uint32_t i = from; i < to; i++)
    s[i - from] = (char)(uintptr_t)buf->data[i];
  return s;
}

/* The buffer as a heap string; the buffer is emptied. */
static char *uxml2_takeBuffer(XmlReader *r) {
  char *s = uxml2_chars(r->buffer, 0, r->buffer->count);
  vec_removeAll(r->buffer);
  return s;
}

/* Whether the buffer holds exactly the text of s. */
static int uxml2_bufferIs(const XmlReader *r, const char *s) {
  const Vector *buf = r->buffer;
  uint32_t i = 0;
  for (; i < buf->count; i++) {
    if (s[i] == '\0' || (unsigned char)s[i] != (uintptr_t)buf->data[i])
      return 0;
  }
  return s[i] == '\0';
}

/* Reads an attribute's value after its '=' into the buffer; 0 when no quote
 * follows or the value is too long. */
static int uxml2_readValue(XmlReader *r) {
  int quote = uxml2_next(r);
  if (quote != '"' && quote != '\'')
    return 0;
  vec_removeAll(r->buffer);
  for (;;) {
    int raw = uxml2_peek(r);
    if (raw == quote) {
      uxml2_next(r);
      return 1;
    }
    if (raw == EOF)
      return 1; /* ends the value; the tag then fails */
    int c = uxml2_next(r);
    if (c == EOF)
      return 1;
    if (!uxml2_append(r, r->buffer, c))
      return 0;
  }
}

/* Reads the content of elem after its start tag, through its end tag. */
static int uxml2_readContent(XmlReader *r, XmlElement *elem);

/* Reads one element after its "<"; NULL when it is not one this reader
 * accepts. */
static XmlElement *uxml2_readElement(XmlReader *r) {
  if (r->depth >= UXML2_MAX_DEPTH) {
    r->malformed = 1;
    return NULL;
  }
  if (!uxml2_readName(r) || r->buffer->count == 0)
    return NULL;
  r->depth++;
  /* The text is set when the content has been read. */
  XmlElement *elem = uxml2_elemAdopt(uxml2_takeBuffer(r), NULL);
  int ok = 0;
  for (;;) {
    while (uxml2_isWhite(uxml2_peek(r)))
      uxml2_next(r);
    int c = uxml2_peek(r);
    if (c == '/') {
      uxml2_next(r);
      ok = uxml2_next(r) == '>';
      break;
    }
    if (c == '>') {
      uxml2_next(r);
      ok = uxml2_readContent(r, elem);
      break;
    }
    if (c == EOF)
      break;
    if (!uxml2_readName(r) || r->buffer->count == 0)
      break;
    char *name = uxml2_takeBuffer(r);
    int valued = uxml2_peek(r) == '=';
    if (valued) {
      uxml2_next(r);
      if (!uxml2_readValue(r)) {
        free(name);
        break;
      }
    }
    vec_add(elem->attributes, uxml2_attrAdopt(name, valued ? uxml2_takeBuffer(r) : uxml2_strdup("")));
  }
  r->depth--;
  if (!ok) {
    uxml2_elemFreeTree(elem);
    return NULL;
  }
  if (elem->text == NULL)
    elem->text = uxml2_strdup("");
  return elem;
}

static int uxml2_readContent(XmlReader *r, XmlElement *elem) {
  /* All character data of the element, children's aside, in order. It sits
   * on the reader's text stack above the texts of the enclosing elements;
   * a child's text goes above it and is gone again when the child ends.
   *
   * The element keeps its text trimmed at both ends, and only what it keeps
   * counts against the token limit: the layout between children must not
   * make a document unreadable. White space before the first other
   * character is dropped at once. Later white space is held in the buffer
   * until another character shows it to be inside the text; once the
   * buffer would pass the limit, what is held can no longer be kept, so it
   * is dropped, and any further character refuses the document. Either way
   * the buffer never holds more than the limit. */
  Vector *text = r->text;
  const uint32_t start = text->count;
  uint32_t kept = start; /* end of the text through its last other character */
  int spilled = 0;       /* white space dropped for the limit */
  for (;;) {
    int raw = uxml2_peek(r);
    int c = uxml2_next(r);
    if (raw != '<') {
      if (c == EOF)
        return 0;
      int white = uxml2_isWhite(c);
      if (white && (kept == start || spilled))
        continue;
      int full = text->count - start >= UXML2_MAX_TOKEN;
      if (!white && (full || spilled)) {
        r->malformed = 1;
        return 0;
      }
      if (full) {
        spilled = 1;
        text->count = kept;
        continue;
      }
      vec_add(text, (void *)(uintptr_t)(unsigned char)c);
      if (!white)
        kept = text->count;
      continue;
    }
    if (uxml2_peek(r) == '/') {
      uxml2_next(r);
      if (!uxml2_readName(r))
        return 0;
      if (uxml2_next(r) != '>' || !uxml2_bufferIs(r, elem->name))
        return 0;
      elem->text = uxml2_chars(text, start, kept);
      text->count = start; /* drops this element's text from the stack */
      return 1;
    }
    XmlElement *child = uxml2_readElement(r);
    if (child == NULL)
      return 0;
    vec_add(elem->children, child);
  }
}

/* The declaration line must begin with this; the rest of it is ignored. */
static const char uxml2_declPrefix[] = "<?xml version=\"1.";

extern "C" XmlElement *uxml2_read(FILE *stream) {
  /* The first line, at most 255 bytes of it: a longer line leaves its tail
   * to be read as the document. */
  size_t n = 0;
  const size_t plen = sizeof uxml2_declPrefix - 1;
  while (n < 255) {
    int c = getc(stream);
    if (c == EOF)
      break;
    if (c == 0 || (n < plen && c != uxml2_declPrefix[n]))
      return NULL;
    n++;
    if (c == '\n')
      break;
  }
  if (n < plen || ferror(stream))
    return NULL;

  XmlReader r;
  memset(&r, 0, sizeof r);
  r.stream = stream;
  r.buffer = vec_new();
  r.text = vec_new();
  XmlElement *root = NULL;
  if (uxml2_next(&r) == '<')
    root = uxml2_readElement(&r);
  if (root != NULL && r.malformed) {
    uxml2_elemFreeTree(root);
    root = NULL;
  }
  vec_destroy(r.buffer);
  vec_destroy(r.text);
  return root;
}

/* ---------------------------------------------------------------- writer */

/* Writes s with the double quote, '&', '<' and '>' escaped; every other byte
 * as it is. 0 when a write fails. */
static int uxml2_writeEscaped(FILE *f, const char *s) {
  const char *run = s;
  for (const char *p = s;; p++) {
    const char *esc;
    switch (*p) {
      case '"':
        esc = "&quot;";
        break;
      case '&':
        esc = "&amp;";
        break;
      case '<':
        esc = "&lt;";
        break;
      case '>':
        esc = "&gt;";
        break;
      case '\0':
        return p == run || fwrite(run, 1, (size_t)(p - run), f) == (size_t)(p - run);
      default:
        continue;
    }
    if (p != run && fwrite(run, 1, (size_t)(p - run), f) != (size_t)(p - run))
      return 0;
    if (fputs(esc, f) < 0)
      return 0;
    run = p + 1;
  }
}

static int uxml2_indent(FILE *f, int depth) {
  return fprintf(f, "%*s", 2 * depth, "") >= 0;
}

/* One element at a depth, with its attributes and children. */
static int uxml2_writeElement(FILE *f, XmlElement *elem, int depth) {
  if (!uxml2_indent(f, depth) || fputc('<', f) == EOF || !uxml2_writeEscaped(f, elem->name))
    return 0;
  Vector *attrs = elem->attributes;
  vec_iterReset(attrs);
  while (vec_iterDone(attrs, vec_iterHasNext(attrs))) {
    XmlAttribute *attr = (XmlAttribute *)vec_iterNext(attrs);
    if (fputc(' ', f) == EOF || !uxml2_writeEscaped(f, attr->name) || fputs("=\"", f) < 0 ||
        !uxml2_writeEscaped(f, attr->value) || fputc('"', f) == EOF) {
      vec_iterDone(attrs, 0);
      return 0;
    }
  }
  Vector *children = elem->children;
  if (children->count == 0 && elem->text[0] == '\0')
    return fputs("/>\n", f) >= 0;
  if (fputc('>', f) == EOF || !uxml2_writeEscaped(f, elem->text))
    return 0;
  if ((depth == 0 || attrs->count != 0) && fputc('\n', f) == EOF)
    return 0;
  vec_iterReset(children);
  while (vec_iterDone(children, vec_iterHasNext(children))) {
    XmlElement *child = (XmlElement *)vec_iterNext(children);
    if (!uxml2_writeElement(f, child, depth + 1)) {
      vec_iterDone(children, 0);
      return 0;
    }
  }
  if (attrs->count != 0 && !uxml2_indent(f, depth))
    return 0;
  return fputs("</", f) >= 0 && uxml2_writeEscaped(f, elem->name) && fputs(">\n", f) >= 0;
}

extern "C" int uxml2_write(XmlElement *root, FILE *stream) {
  if (fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", stream) < 0)
    return 0;
  if (!uxml2_writeElement(stream, root, 0))
    return 0;
  /* Buffered bytes that never reach the file (a full disk) only show at the
   * flush, or as the stream's error flag. */
  if (fflush(stream) != 0 || ferror(stream))
    return 0;
  return 1;
}
