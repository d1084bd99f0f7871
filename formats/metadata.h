/* Program metadata: the facts about one compiled program that the
 * toolchain's tools hand to each other, in memory (ProgramMetadata) and on
 * disk (a "!QZ5META" file of little-endian integers and NUL-terminated
 * strings: a 268-byte header and eight sections).
 *
 * An object holds three tables of named 64-bit attributes (general, printf,
 * scanf), the functions with their stack figures and flags, the call-graph
 * edges between them, the interrupt levels (one per bit of a 32-bit mask)
 * with the functions at the root of each level's call graph, and the
 * program's symbols. The object owns every record, table and list;
 * strings in records are cached strings. Attribute names and the lexname
 * given to metadata_addFunction are copied into the string cache too, so
 * the caller's buffers may go.
 *
 * Failures are reported through results (0 or NULL) and a numeric error
 * code kept in the object (metadata_getError, metadata_errorText); a code
 * stays until metadata_clearError. Nothing is printed.
 *
 * Records are found by id through their section's list: slot id holds the
 * record with that id (slot 0 stays empty); interrupt levels sit in the
 * slot of their mask's bit.
 *
 * The reader is meant to be safe on any bytes: every id from a file is
 * checked before it is used, nothing is reserved from a count read from a
 * file, strings are at most MD_MAX_STRING bytes, and a bad file fails with
 * the code of the field that is wrong. The writer refuses, with the same
 * codes, what the reader would refuse, so whatever it writes reads back. */
#ifndef QZ_METADATA_H
#define QZ_METADATA_H

#include <stdint.h>
#include <stdio.h>

#include "hash.h"
#include "qzassert.h"
#include "vector.h"

QZ_BEGIN_DECLS

typedef struct PointerSet PointerSet;
typedef struct ProgramMetadata ProgramMetadata;
typedef struct MetadataFunction MetadataFunction;
typedef struct MetadataCallee MetadataCallee;
typedef struct MetadataRoot MetadataRoot;
typedef struct InterruptLevel InterruptLevel;
typedef struct MetadataSymbol MetadataSymbol;

/* Error codes (ProgramMetadata.error). */
enum {
  MDE_OK = 0,
  MDE_NULL_ARG = 1,
  MDE_EMPTY_STRING = 2,
  MDE_NO_MEMORY = 3,
  MDE_HDR_MAGIC = 4,
  MDE_HDR_TITLE = 5,
  MDE_HDR_VERSION = 6,
  MDE_HDR_RESERVED = 7,
  MDE_GENATTRS_MAGIC = 8,
  MDE_GENATTRS_LIST = 9,
  MDE_PRFATTRS_MAGIC = 10,
  MDE_PRFATTRS_LIST = 11,
  MDE_SCFATTRS_MAGIC = 12,
  MDE_SCFATTRS_LIST = 13,
  MDE_BAD_LINE = 14,
  MDE_STACK_CONFLICT = 15,
  MDE_CIRCULAR = 16,
  MDE_FUNCTIONS_MAGIC = 17,
  MDE_FUNCTIONS_LIST = 18,
  MDE_CALLEE_NO_FUNCTION = 19,
  MDE_NO_SUCH_CALLEE = 20,
  MDE_FCALLEES_MAGIC = 21,
  MDE_FCALLEES_LIST = 22,
  MDE_BAD_MASK = 23,
  MDE_INTLVLS_MAGIC = 24,
  MDE_INTLVLS_LIST = 25,
  MDE_ROOT_NO_FUNCTION = 26,
  MDE_INTROOTS_MAGIC = 27,
  MDE_INTROOTS_LIST = 28,
  MDE_FOREIGN = 29,
  MDE_SYMBOLS_MAGIC = 30, /* no text of its own: "Unknown error" */
  MDE_SYMBOLS_LIST = 31,  /* no text of its own: "Unknown error" */
};

/* Sizes of the header fields and of the whole header in a file. */
#define MD_MAGIC_SIZE 8
#define MD_TITLE_SIZE 128
#define MD_RESERVED_SIZE 128
#define MD_HEADER_SIZE 268
/* Initial size of the read buffer and its growth step. */
#define MD_STRBUFF_INITIAL 128
#define MD_STRBUFF_STEP 32
/* Largest string the reader accepts, its NUL included: a longer one fails
 * the read, and the write, with the code of the field it belongs to. */
#define MD_MAX_STRING 65536

/* The object's read buffer: every string read from a file passes through
 * it. It grows in MD_STRBUFF_STEP steps and never shrinks. */
typedef struct StrBuff {
  char *buff;
  uint32_t size;
} StrBuff;

/* One attribute: a cached name (files may give an empty one) and its
 * value. */
typedef struct MetadataAttr {
  const char *name;
  uint64_t value;
  struct MetadataAttr *next; /* the next attribute of the same bucket */
} MetadataAttr;

/* Buckets of an attribute table. They decide only the order in which the
 * attributes are listed, written and dumped: bucket by bucket (the name's
 * string_hash modulo MD_ATTR_BUCKETS, ascending), each bucket in the order
 * its names were first entered. That is the order files have always had;
 * a file records no bucket. */
#define MD_ATTR_BUCKETS 23

/* One attribute table. Names are found through byname, an index of their
 * own that hashes with string_hash_keyed and grows with the table, so
 * neither the count nor the choice of names makes a lookup slow. The
 * attribute records belong to the object. */
typedef struct MetadataAttrSection {
  char magic[MD_MAGIC_SIZE];
  uint32_t count;
  MetadataAttr *first[MD_ATTR_BUCKETS];
  MetadataAttr *last[MD_ATTR_BUCKETS];
  HashTable *byname; /* name -> MetadataAttr */
} MetadataAttrSection;

/* An id-indexed section: list slot id holds the record with that id.
 * byname is used by the function section only (lexname -> function; it
 * hashes with string_hash_keyed, so no file can choose its collisions, and
 * starts with 101 buckets and is rebuilt larger as functions are added, so
 * lookups stay short in large programs); NULL in the others. */
typedef struct MetadataSection {
  char magic[MD_MAGIC_SIZE];
  uint32_t next_id; /* the id the next new record receives */
  Vector *list;
  HashTable *byname;
} MetadataSection;

/* The symbol section: symbols in order of addition (not indexed by id). */
typedef struct MetadataSymbolSection {
  char magic[MD_MAGIC_SIZE];
  Vector *list;
} MetadataSymbolSection;

struct ProgramMetadata {
  char magic[MD_MAGIC_SIZE]; /* "!QZ5META" */
  char title[MD_TITLE_SIZE]; /* text, then zero bytes */
  struct {
    uint16_t major;
    uint16_t minor;
  } version;
  unsigned char reserved[MD_RESERVED_SIZE]; /* kept as read, never interpreted */
  MetadataAttrSection genattrs;             /* "GENATTRS" */
  MetadataAttrSection prfattrs;             /* "PRFATTRS" */
  MetadataAttrSection scfattrs;             /* "SCFATTRS" */
  MetadataSection fcallees;                 /* "FCALLEES": MetadataCallee by id */
  MetadataSection functions;                /* "FUNCTNS ": MetadataFunction by id */
  MetadataSection introots;                 /* "INTROOTS": MetadataRoot by id */
  MetadataSection intlvls;                  /* "INTLVLS ": InterruptLevel by bit number */
  MetadataSymbolSection symbols;            /* "SYMBOLS " */
  int error;                                /* last error code */
  StrBuff strbuff;
};

struct MetadataFunction {
  uint32_t id;
  ProgramMetadata *owner;
  uint32_t intlevels; /* bit n: runs at the level in slot n */
  const char *source; /* NULL until set */
  uint32_t line;
  const char *name; /* display name; starts as the lexname */
  uint8_t is_extern;
  const char *lexname; /* unique key in functions.byname */
  uint32_t hwstack;    /* levels */
  uint32_t swstack;    /* bytes */
  uint8_t uses_cstack;
  uint8_t is_recursive;
  uint8_t spare; /* carried through files unchanged */
  uint8_t has_extern_call;
  Vector *callees; /* MetadataCallee, in order of addition */
  MetadataFunction *duplicates;
};

/* One call-graph edge. */
struct MetadataCallee {
  uint32_t id;
  MetadataFunction *fcallee; /* called */
  MetadataFunction *fcaller; /* calling */
  uint8_t arg_call;
  uint8_t indirect_call;
};

/* A function that starts an interrupt level's call graph. */
struct MetadataRoot {
  uint32_t id;
  MetadataFunction *function;
  InterruptLevel *ilvl;
  struct {
    uint32_t used; /* levels */
  } hwstack;
  struct {
    uint32_t used; /* bytes */
  } swstack;
};

struct InterruptLevel {
  uint32_t id;   /* from 1 in order of creation; not the slot */
  uint32_t mask; /* one bit */
  const char *name;
  struct {
    uint32_t used; /* levels */
  } hwstack;
  struct {
    uint32_t used;  /* bytes */
    uint32_t alloc; /* bytes */
  } swstack;
  Vector *roots; /* MetadataRoot */
  ProgramMetadata *owner;
};

struct MetadataSymbol {
  uint32_t id;
  const char *lexname;
  const char *basename;
  uint32_t size; /* bytes */
  uint64_t address;
  uint64_t flags;
  const char *file;
  uint32_t line;
  ProgramMetadata *owner; /* set when the symbol joins an object's table */
};

/* Callback of the walks: the edge, the depth at which its caller was
 * entered (the start function's edges at 0) and the caller's context.
 * Returns non-zero to go on, 0 to stop the walk. */
typedef int (*MetadataVisitor)(MetadataCallee *edge, uint32_t depth, void *ctx);

/* ---- Object, errors, file ------------------------------------------- */

/* A new empty object; NULL when any part of it cannot be made. */
ProgramMetadata *metadata_new(void);
/* Releases the object and everything it owns; NULL is allowed. Returns 0. */
int metadata_free(ProgramMetadata *md);
/* Writes the file at the stream's position and flushes the stream: 1, or 0
 * with the code of the field that could not be written (bytes already
 * written stay). A NULL md gives 0 and sets nothing. */
int metadata_write(ProgramMetadata *md, FILE *fp);
/* Reads a file into md, a fresh object: 1, or 0 with the code of the field
 * that is short or wrong. Bytes after the last section are not read. After
 * a failure md holds part of the file; only its error code and
 * metadata_free are meant for it. */
int metadata_read(ProgramMetadata *md, FILE *fp);
/* The error code; 1 for a NULL md. */
int metadata_getError(ProgramMetadata *md);
/* Sets the code to 0 and returns 0; 1 for a NULL md. */
int metadata_clearError(ProgramMetadata *md);
/* The text of a code; "Unknown error" from 30 on. */
const char *metadata_errorText(unsigned code);
/* The version number "2.40" as a cached string, the same pointer on every
 * call. */
const char *metadata_versionText(void);

/* Writes the object as text for people to read: 1; 0 for a NULL md
 * (nothing written) or a NULL fp (code 1). */
int metadata_dump(ProgramMetadata *md, FILE *fp);

/* ---- Object figures ------------------------------------------------- */

uint32_t metadata_countGeneralAttrs(ProgramMetadata *md);
uint32_t metadata_countPrintfAttrs(ProgramMetadata *md);
uint32_t metadata_countScanfAttrs(ProgramMetadata *md);
uint32_t metadata_countFunctions(ProgramMetadata *md);
/* Slots of the level list: one more than the highest bit number in use. */
uint32_t metadata_countIntLevels(ProgramMetadata *md);
uint32_t metadata_countSymbols(ProgramMetadata *md);
/* The title text up to its first NUL (never past the 128-byte field), as a
 * cached string. */
const char *metadata_getTitle(ProgramMetadata *md);
uint16_t metadata_getVersionMajor(ProgramMetadata *md);
uint16_t metadata_getVersionMinor(ProgramMetadata *md);
/* Sum of the levels' hwstack.used, modulo 2^32. */
uint32_t metadata_totalHwStackUsed(ProgramMetadata *md);

/* ---- Attributes ----------------------------------------------------- */

/* 1 after entering name with value; a name already present keeps its first
 * value (still 1). NULL name: code 1; empty name: code 2. */
int metadata_setGeneralAttr(ProgramMetadata *md, const char *name, uint64_t value);
int metadata_setPrintfAttr(ProgramMetadata *md, const char *name, uint64_t value);
int metadata_setScanfAttr(ProgramMetadata *md, const char *name, uint64_t value);
int metadata_hasGeneralAttr(ProgramMetadata *md, const char *name);
int metadata_hasPrintfAttr(ProgramMetadata *md, const char *name);
int metadata_hasScanfAttr(ProgramMetadata *md, const char *name);
/* The value, 0 when absent. */
uint64_t metadata_getGeneralAttr(ProgramMetadata *md, const char *name);
uint64_t metadata_getPrintfAttr(ProgramMetadata *md, const char *name);
uint64_t metadata_getScanfAttr(ProgramMetadata *md, const char *name);
/* New vectors of the names in the table's order; the caller destroys them. */
Vector *metadata_listPrintfAttrs(ProgramMetadata *md);
Vector *metadata_listScanfAttrs(ProgramMetadata *md);

/* Named general attributes. Getters answer a default when the attribute is
 * absent or md is NULL: 1 for stbisypw, 0 for the others. optimlevel is
 * stored sign-extended and read back as its low byte, -128 to 127. */
int metadata_setStbisypw(ProgramMetadata *md, uint32_t value);
uint32_t metadata_getStbisypw(ProgramMetadata *md);
int metadata_hasStbisypw(ProgramMetadata *md);
int metadata_setStkopt(ProgramMetadata *md, uint32_t value);
uint32_t metadata_getStkopt(ProgramMetadata *md);
int metadata_hasStkopt(ProgramMetadata *md);
int metadata_setStkguideopt(ProgramMetadata *md, uint32_t value);
uint32_t metadata_getStkguideopt(ProgramMetadata *md);
int metadata_hasStkguideopt(ProgramMetadata *md);
int metadata_setOptimlevel(ProgramMetadata *md, int value);
int metadata_getOptimlevel(ProgramMetadata *md);
int metadata_hasOptimlevel(ProgramMetadata *md);
int metadata_setDebuggerHwstk(ProgramMetadata *md, uint32_t value);
uint32_t metadata_getDebuggerHwstk(ProgramMetadata *md);
int metadata_hasDebuggerHwstk(ProgramMetadata *md);
int metadata_setHwstkSize(ProgramMetadata *md, uint32_t value);
uint32_t metadata_getHwstkSize(ProgramMetadata *md);
int metadata_hasHwstkSize(ProgramMetadata *md);

/* ---- Functions ------------------------------------------------------ */

/* The function with that lexname, created (with the next id) when absent.
 * NULL lexname: code 1; empty: code 2. */
MetadataFunction *metadata_addFunction(ProgramMetadata *md, const char *lexname);
MetadataFunction *metadata_findFunction(ProgramMetadata *md, const char *lexname);
int metadata_hasFunction(ProgramMetadata *md, const char *lexname);
/* The function with id index + 1, or NULL. */
MetadataFunction *metadata_functionAt(ProgramMetadata *md, int index);
const char *metadata_getLexname(MetadataFunction *f);
int metadata_setName(MetadataFunction *f, const char *name);
const char *metadata_getName(MetadataFunction *f);
/* NULL file: code 1; empty file: code 2; line 0: code 14. */
int metadata_setSource(MetadataFunction *f, const char *file, uint32_t line);
const char *metadata_getSourceFile(MetadataFunction *f);
uint32_t metadata_getSourceLine(MetadataFunction *f);
int metadata_setIntLevels(MetadataFunction *f, uint32_t mask);
uint32_t metadata_getIntLevels(MetadataFunction *f);
/* 1 when intlevels has more than one bit set. */
int metadata_isReentrant(MetadataFunction *f);
int metadata_setHwStack(MetadataFunction *f, uint32_t levels);
uint32_t metadata_getHwStack(MetadataFunction *f);
/* A non-zero size while uses_cstack is set: code 15, unchanged. */
int metadata_setSwStack(MetadataFunction *f, uint32_t bytes);
uint32_t metadata_getSwStack(MetadataFunction *f);
/* Flags are stored as the low byte of the argument and read back as 1 when
 * that byte is non-zero. Setting uses_cstack while swstack is non-zero, or
 * is_recursive while uses_cstack is set: code 15, unchanged. */
int metadata_setUsesCstack(MetadataFunction *f, int flag);
int metadata_usesCstack(MetadataFunction *f);
int metadata_setRecursive(MetadataFunction *f, int flag);
int metadata_isRecursive(MetadataFunction *f);
int metadata_setHasExternCall(MetadataFunction *f, int flag);
int metadata_hasExternCall(MetadataFunction *f);
int metadata_setExtern(MetadataFunction *f, int flag);
int metadata_isExtern(MetadataFunction *f);
/* other NULL clears; other == f: code 16; other of another object: 29. */
int metadata_setDuplicates(MetadataFunction *f, MetadataFunction *other);
MetadataFunction *metadata_getDuplicates(MetadataFunction *f);
int metadata_hasDuplicates(MetadataFunction *f);
/* New vectors (the caller destroys them) of the functions, in id order,
 * that use the C stack, that do not, that are recursive, that are extern. */
Vector *metadata_listCstackFunctions(ProgramMetadata *md);
Vector *metadata_listNonCstackFunctions(ProgramMetadata *md);
Vector *metadata_listRecursiveFunctions(ProgramMetadata *md);
Vector *metadata_listExternFunctions(ProgramMetadata *md);

/* ---- Callee edges --------------------------------------------------- */

/* The edge from f to callee, created when absent (one edge per pair).
 * NULL callee: code 19; callee of another object: code 29. */
MetadataCallee *metadata_addCallee(MetadataFunction *f, MetadataFunction *callee);
uint32_t metadata_countCallees(MetadataFunction *f);
/* An index at or past the count: code 20 and NULL. */
MetadataCallee *metadata_calleeAt(MetadataFunction *f, uint32_t index);
/* Edge flags are stored as 0 or 1, the form in which files carry them. */
int metadata_setArgCall(MetadataCallee *e, int flag);
int metadata_isArgCall(MetadataCallee *e);
int metadata_setIndirectCall(MetadataCallee *e, int flag);
int metadata_isIndirectCall(MetadataCallee *e);
MetadataFunction *metadata_getCalleeFunction(MetadataCallee *e);
MetadataFunction *metadata_getCallerFunction(MetadataCallee *e);

/* ---- Interrupt levels and roots ------------------------------------- */

/* The level of a one-bit mask, created when absent. Mask 0 or of several
 * bits: code 23. */
InterruptLevel *metadata_addIntLevel(ProgramMetadata *md, uint32_t mask);
/* The level in the slot of the mask's lowest set bit; mask 0: code 23. */
InterruptLevel *metadata_findIntLevel(ProgramMetadata *md, uint32_t mask);
/* 1 when some set bit of the mask has a level; mask 0: code 23. */
int metadata_hasAnyIntLevel(ProgramMetadata *md, uint32_t mask);
InterruptLevel *metadata_intLevelAt(ProgramMetadata *md, int slot);
uint32_t metadata_getIntLevelMask(InterruptLevel *l);
int metadata_setIntLevelName(InterruptLevel *l, const char *name);
const char *metadata_getIntLevelName(InterruptLevel *l);
/* Raised only through the roots' setters: the largest value any root of the
 * level was given. */
uint32_t metadata_getIntLevelHwUsed(InterruptLevel *l);
uint32_t metadata_getIntLevelSwUsed(InterruptLevel *l);
int metadata_setIntLevelSwAlloc(InterruptLevel *l, uint32_t bytes);
uint32_t metadata_getIntLevelSwAlloc(InterruptLevel *l);
/* The root of l for f, created when absent. NULL f: code 26; f of another
 * object: code 29. */
MetadataRoot *metadata_addRoot(InterruptLevel *l, MetadataFunction *f);
uint32_t metadata_countRoots(InterruptLevel *l);
MetadataRoot *metadata_rootAt(InterruptLevel *l, int index);
InterruptLevel *metadata_getRootIntLevel(MetadataRoot *r);
MetadataFunction *metadata_getRootFunction(MetadataRoot *r);
int metadata_setRootHwUsed(MetadataRoot *r, uint32_t levels);
uint32_t metadata_getRootHwUsed(MetadataRoot *r);
int metadata_setRootSwUsed(MetadataRoot *r, uint32_t bytes);
uint32_t metadata_getRootSwUsed(MetadataRoot *r);

/* ---- Symbols -------------------------------------------------------- */

/* Symbols that have not joined an object belong to their caller, who
 * releases them with free(). */
MetadataSymbol *metadata_newSymbol(void);
/* NULL when lexname, basename or file is NULL or empty. */
MetadataSymbol *metadata_makeSymbol(uint32_t id, const char *lexname, const char *basename, uint32_t size,
                                    uint64_t address, uint64_t flags, const char *file, uint32_t line);
int metadata_setSymbolId(MetadataSymbol *s, uint32_t id);
uint32_t metadata_getSymbolId(MetadataSymbol *s);
/* String setters: NULL gives code 1, empty code 2, on the owner (none
 * without one), and 0. */
int metadata_setSymbolLexname(MetadataSymbol *s, const char *lexname);
const char *metadata_getSymbolLexname(MetadataSymbol *s);
int metadata_setSymbolBasename(MetadataSymbol *s, const char *basename);
const char *metadata_getSymbolBasename(MetadataSymbol *s);
int metadata_setSymbolFile(MetadataSymbol *s, const char *file);
const char *metadata_getSymbolFile(MetadataSymbol *s);
int metadata_setSymbolSize(MetadataSymbol *s, uint32_t bytes);
uint32_t metadata_getSymbolSize(MetadataSymbol *s);
int metadata_setSymbolAddress(MetadataSymbol *s, uint64_t address);
uint64_t metadata_getSymbolAddress(MetadataSymbol *s);
/* ORs the bits into the flags. */
int metadata_addSymbolFlags(MetadataSymbol *s, uint64_t flags);
uint64_t metadata_getSymbolFlags(MetadataSymbol *s);
int metadata_setSymbolLine(MetadataSymbol *s, uint32_t line);
uint32_t metadata_getSymbolLine(MetadataSymbol *s);
MetadataSymbol *metadata_symbolAt(ProgramMetadata *md, int index);
/* Appends s (md becomes its owner), or merges it into the first symbol with
 * the same id (fields copied, flags ORed; s stays its caller's): 1. A
 * symbol already in md's table is merged into the first one of its id,
 * itself when there is no earlier one. NULL md or s: 0; s owned by another
 * object: code 29 and 0. */
int metadata_putSymbol(ProgramMetadata *md, MetadataSymbol *s);
/* Index of the first symbol with s's id, -1 when none; 0 for NULL md or s. */
int metadata_findSymbol(ProgramMetadata *md, MetadataSymbol *s);
/* Takes the first symbol with s's id out of the table (later ones move up)
 * and clears its owner; the caller releases it. 1, or 0 when none. */
int metadata_removeSymbol(ProgramMetadata *md, MetadataSymbol *s);

/* ---- Call-graph walks ----------------------------------------------- */

/* Each walk calls visit for every edge of every function it enters, all of
 * a function's edges when it enters it (with its depth), then descends into
 * the callees in callee order, depth first, entering no function twice. A
 * walk that the visitor stopped still answers 1. NULL visit: code 1 and 0. */
int metadata_walkFromFunction(MetadataFunction *f, MetadataVisitor visit, void *ctx);
/* From the root's function; a root without function: 0. */
int metadata_walkFromRoot(MetadataRoot *r, MetadataVisitor visit, void *ctx);
/* From every root of the level in order, a fresh visited set each time. */
int metadata_walkIntLevel(InterruptLevel *l, MetadataVisitor visit, void *ctx);
/* Over the levels in slot order and their roots in order. */
int metadata_walkAllRoots(ProgramMetadata *md, MetadataVisitor visit, void *ctx);

/* ---- Module internals, shared with the tests ------------------------ */

/* The common step of the walks: walks from f, its edges reported at depth,
 * entering only functions not in visited (and adding them). 0 when the
 * visitor stopped the walk (stopped, when given, is then set), else 1. The
 * descent keeps its own stack, so call chains of any length are walked. */
int metadata_walkCallees(MetadataFunction *f, MetadataVisitor visit, uint32_t depth, void *ctx,
                         PointerSet *visited, int *stopped);
int metadata_writeAttrs(FILE *fp, MetadataAttrSection *attrs);
int metadata_readAttrs(FILE *fp, MetadataAttrSection *attrs, StrBuff *strbuff);
/* Reads one NUL-terminated string into strbuff; dest (when given) receives
 * NULL for an empty string, else the cached text. */
int metadata_readString(FILE *fp, StrBuff *strbuff, const char **dest);

QZ_END_DECLS

#endif
