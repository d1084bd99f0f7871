/* XML tree: elements with a name, a text, child elements and attributes; a
 * reader that builds a tree from a stream and a writer that prints one.
 *
 * The dialect is the plain subset the installation manifests use: elements,
 * attributes in single or double quotes, character text with the five
 * predefined entity references, and comments. No namespaces, no processing
 * instructions after the declaration line, no CDATA, no DOCTYPE, no numeric
 * character references; everything is bytes.
 *
 * Ownership: an element owns its name and text, its attributes and its
 * children; uxml2_elemFreeTree releases all of them. Every string stored in
 * the tree is the element's or attribute's own heap copy. The getters return
 * those strings themselves, not copies.
 *
 * The module raises no messages and does not trace: a failure shows only as
 * a NULL or 0 result. */
#ifndef QZ_UXML2_H
#define QZ_UXML2_H

#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"
#include "vector.h"

QZ_BEGIN_DECLS

typedef struct XmlElement {
  char *name;         /* owned */
  char *text;         /* owned; character content, "" when there is none */
  Vector *children;   /* child XmlElements in document order */
  Vector *attributes; /* XmlAttributes in document order */
} XmlElement;

typedef struct XmlAttribute {
  char *name;  /* owned */
  char *value; /* owned; "" until set */
} XmlAttribute;

/* State of one uxml2_read call. The stream guarantees one character of
 * pushback only, so the characters looked at after a '<' are kept here. */
typedef struct XmlReader {
  FILE *stream;
  int peeked;      /* looked at, not yet taken; 0 when none, EOF as -1 */
  Vector *buffer;  /* characters of a name or value, one per slot */
  Vector *text;    /* texts of the open elements, innermost last */
  int ahead[3];    /* characters given back after a '<', a stack */
  uint32_t nahead; /* how many are held; ahead[nahead - 1] comes next */
  uint32_t depth;  /* elements open */
  int malformed;   /* set for input refused outright (NUL, limits) */
} XmlReader;

/* Limits of the reader: deeper nesting, and names, attribute values or
 * texts longer than this, make the document unreadable. */
#define UXML2_MAX_DEPTH 256u
#define UXML2_MAX_TOKEN (1024u * 1024u)

/* Elements. elem is never NULL; s is a non-NULL string that is copied. */
XmlElement *uxml2_elemNew(const char *name);
/* Frees the strings and both vectors, not the children or attributes. */
void uxml2_elemFree(XmlElement *elem);
/* Frees the element, every attribute and, recursively, every child. */
void uxml2_elemFreeTree(XmlElement *elem);
const char *uxml2_elemName(const XmlElement *elem);
const char *uxml2_elemText(const XmlElement *elem);
void uxml2_elemSetName(XmlElement *elem, const char *s);
void uxml2_elemSetText(XmlElement *elem, const char *s);
/* New vectors holding the children or the attributes; the caller destroys
 * the vector, not its elements. */
Vector *uxml2_elemChildren(const XmlElement *elem);
Vector *uxml2_elemAttrs(const XmlElement *elem);
/* Replace the element's list by the elements of v, in order; v's count. */
uint32_t uxml2_elemSetChildren(XmlElement *elem, Vector *v);
uint32_t uxml2_elemSetAttrs(XmlElement *elem, Vector *v);
/* Append; the new index. */
uint32_t uxml2_elemAddChild(XmlElement *elem, XmlElement *child);
uint32_t uxml2_elemAddAttr(XmlElement *elem, XmlAttribute *attr);
/* 1 when the pointer was there and is removed (not freed), else 0. */
int uxml2_elemRemoveChild(XmlElement *elem, XmlElement *child);
int uxml2_elemRemoveAttr(XmlElement *elem, XmlAttribute *attr);
/* The first attribute with that name, or NULL. */
XmlAttribute *uxml2_elemFindAttr(XmlElement *elem, const char *name);

/* Attributes. */
XmlAttribute *uxml2_attrNew(const char *name);
void uxml2_attrFree(XmlAttribute *attr);
const char *uxml2_attrName(const XmlAttribute *attr);
const char *uxml2_attrValue(const XmlAttribute *attr);
void uxml2_attrSetName(XmlAttribute *attr, const char *s);
void uxml2_attrSetValue(XmlAttribute *attr, const char *s);

/* The root element of the document on stream, or NULL when the stream does
 * not hold a document this reader accepts. The stream stays open, positioned
 * after the root's end tag (or wherever reading stopped). */
XmlElement *uxml2_read(FILE *stream);
/* Writes the declaration line and the tree, then flushes the stream. 1 when
 * all of it reached the stream without error, else 0; what was written
 * stays written. */
int uxml2_write(XmlElement *root, FILE *stream);

QZ_END_DECLS

#endif
