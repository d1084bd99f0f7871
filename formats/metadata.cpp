/*
 * Keeps a program's metadata as one graph of linked records and moves it between that graph, a
 * sectioned little-endian file and a text dump. The ProgramMetadata object owns the records
 * through one list per section, while the records point at each other freely. Files carry ids
 * instead of pointers, so edges are read before the functions that list them and their targets are
 * resolved once the functions are known. Strings come from the string cache and are not released
 * with the records. Failures answer 0 or NULL, many of them leaving a code in the object's error
 * field.
 */
#include "metadata.h"

#include <stdlib.h>
#include <string.h>

#include "hash.h"
#include "osdep.h"
#include "ptrset.h"
#include "qzdebug.h"
#include "qzinstdir.h"
#include "stringcache.h"
#include "vector.h"

/* ==== Module state ===================================================== */

/* Remembered by metadata_versionText: the same pointer on every call. */
static const char *gMetadataVersion = NULL;

// Indexed by error code, so the order is part of the interface: code 0 is "OK", code 3 "Out of
// memory", code 15 "Data stack conflict". A text inserted in the middle would shift the meaning of
// those after it. metadata_errorText answers for codes past the end.
static const char *const kErrorTexts[] = {
    "OK",
    "Null argument",
    "Empty string",
    "Out of memory",
    "Reading/writing header magic number",
    "Reading/writing header title",
    "Reading/writing header version",
    "Reading/writing header reserved area",
    "Reading/writing general attributes magic number",
    "Reading/writing general attributes list",
    "Reading/writing printf attributes magic number",
    "Reading/writing printf attributes list",
    "Reading/writing scanf attributes magic number",
    "Reading/writing scanf attributes list",
    "Bad source line-number",
    "Data stack conflict",
    "Invalid circular reference",
    "Reading/writing function list magic number",
    "Reading/writing the function list",
    "Callee has no function",
    "Callee does not exist",
    "Reading/writing function callees magic number",
    "Reading/writing fucntion callees list",
    "Invalid interrupt-level mask",
    "Reading/writing interrupt-level list magic number",
    "Reading/writing the interrupt-level list",
    "Root has no function",
    "Reading/writing root list magic number",
    "Reading/writing the root list",
    "Foreign metadata",
};

// The %s receives version_string(), the two %u the major and minor number of the metadata format,
// so a new object carries "Metadata format V1.1" on its second line of text.
#define MD_TITLE_FORMAT "\nTovrane Selvik QZ5 V%s program metadata\nMetadata format V%u.%u\n"
// First size of the function index, not a limit: when the 102nd function arrives and 101 buckets
// hold 101 entries, the index grows to 101 * 4 + 1 = 405 buckets.
#define MD_BYNAME_BUCKETS 101
/* First size of an attribute table's name index. */
#define MD_ATTR_INDEX_BUCKETS 23

/* ==== Small helpers ==================================================== */

static int fail(ProgramMetadata *md, int code) {
  // md may be NULL, as it is for a symbol that belongs to no object yet; the result alone then
  // tells of the failure. A later failure overwrites the code of an earlier one.
  if (md != NULL)
    md->error = code;
  // The constant 0 lets callers write "return fail(...)" as their own failure answer, also where
  // the result is a 64-bit attribute value.
  return 0;
}

// Only the low 8 bits of a flag count: 1 stays 1, -1 becomes 0xFF and 0x100 becomes 0. Setters
// that test a flag test this byte, so the test and the stored value agree.
static uint8_t flag_byte(int flag) {
  return (uint8_t)(flag & 0xFF);
}

// The get helpers give 1 for a whole value and 0 otherwise, for instance when the file ends inside
// it. After a 0 the variable must not be used.
static int get32(FILE *fp, uint32_t *v) {
  return osdep_readLEU32(fp, v) == 1;
}

static int get64(FILE *fp, uint64_t *v) {
  return osdep_readLEU64(fp, v) == 1;
}

static int get8(FILE *fp, uint8_t *v) {
  return osdep_readU8(fp, v) == 1;
}

/* The writers test the stream's error flag as well as the count: a stream
 * without buffer may report a failed write as complete. */
static int put32(FILE *fp, uint32_t v) {
  return osdep_writeLEU32(fp, v) == 1 && !ferror(fp);
}

static int put64(FILE *fp, uint64_t v) {
  return osdep_writeLEU64(fp, v) == 1 && !ferror(fp);
}

static int put8(FILE *fp, uint8_t v) {
  return osdep_writeU8(fp, v) == 1 && !ferror(fp);
}

/* A string's bytes and its NUL; an absent string is the NUL alone. A
 * string longer than the reader takes is refused before any of it is
 * written: the file would not read back. */
static int put_string(FILE *fp, const char *s) {
  // NULL and an empty string produce the same single NUL, so a file does not tell them apart;
  // metadata_readString gives NULL for both.
  size_t n = s != NULL ? strlen(s) : 0;
  if (n >= MD_MAX_STRING)
    return 0;
  if (n != 0 && fwrite(s, 1, n, fp) != n)
    return 0;
  // No length precedes a string, so the NUL is what lets the reader find the field after it.
  return fputc('\0', fp) != EOF && !ferror(fp);
}

static int put_bytes(FILE *fp, const void *p, size_t n) {
  return fwrite(p, 1, n, fp) == n && !ferror(fp);
}

/* 1 when the next 8 bytes are the magic. */
static int get_magic(FILE *fp, const char *magic) {
  // The buffer has no room for a NUL, hence memcmp over exactly 8 bytes; the trailing space of a
  // magic such as "FUNCTNS " counts as well.
  char buf[MD_MAGIC_SIZE];
  return fread(buf, 1, MD_MAGIC_SIZE, fp) == MD_MAGIC_SIZE && memcmp(buf, magic, MD_MAGIC_SIZE) == 0;
}

/* Bit number of the lowest set bit; v is not 0. */
static uint32_t low_bit(uint32_t v) {
  // Counts the zero bits below the lowest set one: 0x28 gives 3. The builtin has no defined result
  // for 0, which is why the callers test the mask first.
  return (uint32_t)__builtin_ctz(v);
}

// Slots, not records: slot 0 of an id-indexed list stays empty, so three records with ids 1 to 3
// occupy 4 slots. count_records gives the number of records.
static uint32_t list_slots(const Vector *v) {
  return vec_size(v);
}

/* The next id of a section. 0 never names a record (files use it for
 * "none"), so a counter that wrapped skips it. */
static uint32_t take_id(MetadataSection *s) {
  // With next_id at 0xFFFFFFFF that id is handed out and the counter wraps to 0; the next call
  // draws 0, skips it, answers 1 and leaves 2.
  uint32_t id = s->next_id++;
  if (id == 0)
    id = s->next_id++;
  return id;
}

/* The record in slot id of a list, NULL for an id that names none. */
static void *record_at(Vector *list, uint32_t id) {
  // Ids read from a file are checked here too: vec_elementAt is relied on to give NULL past the
  // end of the list, and the readers treat that NULL as a bad reference.
  if (list == NULL || id == 0)
    return NULL;
  return vec_elementAt(list, id);
}

static MetadataFunction *function_by_id(ProgramMetadata *m, uint32_t id) {
  return (MetadataFunction *)record_at(m->functions.list, id);
}

// Serves the public accessors, which take a signed index. A negative one is refused before the
// cast, which would turn -1 into slot 4294967295.
static void *index_at(Vector *list, int index) {
  if (list == NULL || index < 0)
    return NULL;
  return vec_elementAt(list, (uint32_t)index);
}

// Copies 8 bytes and no NUL, so the text must be at least that long; shorter names are padded with
// a space. The field is written to files as it stands, and the section readers compare the file
// with it.
static void set_magic(char *dest, const char *text) {
  memcpy(dest, text, MD_MAGIC_SIZE);
}

/* ==== Name indexes ====================================================== */

/* The indexes by name (functions by lexname, attributes by name) hash with
 * the keyed hash: their order is never shown, and no file can choose their
 * collisions as it can djb2's. A table never grows by itself, so an index
 * is rebuilt four times larger whenever it holds more entries than
 * buckets, which keeps additions and lookups constant-time at any size. */
static HashTable *index_new(uint32_t size) {
  // The values are records owned elsewhere. index_grow depends on the destruction of a table
  // leaving them alone, since the same pointers live on in the larger one.
  return hash_new(size, string_hash_keyed, string_cmp);
}

static void index_grow(HashTable **index) {
  HashTable *old = *index;
  // 1073741823 buckets can still grow, to 4294967293, which fits 32 bits. A larger index keeps its
  // size and its chains get longer.
  if (old->size > (UINT32_MAX - 1) / 4)
    return;
  // 23 buckets become 93, then 373. Growing by a factor rather than a fixed step keeps the total
  // work of moving entries proportional to their number.
  uint32_t size = old->size * 4 + 1;
  if (hash_rehash(old, size))
    return;
  /* A tracked table keeps its size: a larger one takes its place. */
  HashTable *h = index_new(size);
  // Enters the same key and value pointers in the new table; no text or record is copied. The old
  // table has to stay whole until the loop has passed its last chain.
  for (uint32_t b = 0; b < old->size; b++)
    for (HashEntry *e = old->buckets[b]; e != NULL; e = e->next)
      hash_insert(h, e->key, e->value);
  hash_destroy(old);
  *index = h;
}

/* 1 when the key was added, 0 when the index holds it already. */
static int index_insert(HashTable **index, const char *key, void *value) {
  // Tested before the insertion, so the new entry goes into the table that remains. Growth may
  // replace the table, which is why its address is passed: a caller must read the field again and
  // not keep an older pointer.
  if ((*index)->count >= (*index)->size)
    index_grow(index);
  return hash_insert(*index, key, value);
}

// f->lexname must be set, since it becomes the key. The answer is 0 when another function has that
// name, which the reader treats as a broken entry; metadata_addFunction has looked the name up
// beforehand.
static int byname_insert(ProgramMetadata *m, MetadataFunction *f) {
  return index_insert(&m->functions.byname, f->lexname, f);
}

/* ==== Attribute tables ================================================== */

static uint32_t attr_bucket(const char *name) {
  // Chooses the chain with string_hash, not with the keyed hash of the name index. It thereby
  // fixes the order in which attributes are written, listed and dumped, so another hash or bucket
  // count would change the bytes of a file.
  return string_hash(name) % MD_ATTR_BUCKETS;
}

// Expects zeroed memory: the chains and the count are not set here and must already be 0.
static void attrs_init(MetadataAttrSection *a, const char *magic) {
  set_magic(a->magic, magic);
  a->byname = index_new(MD_ATTR_INDEX_BUCKETS);
}

static MetadataAttr *attr_find(MetadataAttrSection *a, const char *name) {
  return (MetadataAttr *)hash_lookup(a->byname, name);
}

/* Enters name (a cached string) with its value at the end of its bucket;
 * a name the table holds keeps its first value and place. */
static void attr_enter(MetadataAttrSection *a, const char *name, uint64_t value) {
  // The record is made before the index is asked, because the index stores its pointer. When the
  // name is present already, the record is freed again and the table stays as it was: entering a
  // name with 1 and then with 2 leaves 1.
  MetadataAttr *at = (MetadataAttr *)zero_alloc(sizeof(MetadataAttr));
  at->name = name;
  at->value = value;
  if (!index_insert(&a->byname, name, at)) {
    free(at);
    return;
  }
  uint32_t b = attr_bucket(name);
  // first and last of a bucket are set together, so a NULL last means an empty bucket. Appending
  // at last keeps the entries of one bucket in the order they came.
  if (a->last[b] == NULL)
    a->first[b] = at;
  else
    a->last[b]->next = at;
  a->last[b] = at;
  a->count++;
}

/* The attribute after at in the table's order; the first for NULL. */
static MetadataAttr *attr_next(const MetadataAttrSection *a, const MetadataAttr *at) {
  // Follows the chain first, then looks for the next non-empty bucket after the one that at->name
  // falls in. No position is kept between calls, so the record passed in must still be alive.
  uint32_t b = 0;
  if (at != NULL) {
    if (at->next != NULL)
      return at->next;
    b = attr_bucket(at->name) + 1;
  }
  for (; b < MD_ATTR_BUCKETS; b++)
    if (a->first[b] != NULL)
      return a->first[b];
  return NULL;
}

/* ==== Creation and release ============================================= */

extern "C" ProgramMetadata *metadata_new(void) {
  // The zeroed object already has empty chains, error 0 and a zero reserved area; what follows
  // sets the rest. An object must come from here before metadata_read fills it, because the
  // section readers compare the file with the magics set below and place records in these lists.
  ProgramMetadata *md = (ProgramMetadata *)zero_alloc(sizeof(ProgramMetadata));
  set_magic(md->magic, "!QZ5META");
  // The bytes behind the text stay zero; the whole fixed-size title goes into the file, not just
  // the text.
  int n = snprintf(md->title, sizeof md->title, MD_TITLE_FORMAT, version_string(), 1u, 1u);
  if (n <= 0 || n > MD_TITLE_SIZE) {
    free(md);
    return NULL;
  }
  md->version.major = 1;
  md->version.minor = 1;

  attrs_init(&md->genattrs, "GENATTRS");
  attrs_init(&md->prfattrs, "PRFATTRS");
  attrs_init(&md->scfattrs, "SCFATTRS");

  set_magic(md->fcallees.magic, "FCALLEES");
  md->fcallees.list = vec_new();
  // Numbered sections start at 1, since 0 stands for "none" in a file. Symbols have no counter
  // here: their ids come from the caller.
  md->fcallees.next_id = 1;
  set_magic(md->functions.magic, "FUNCTNS ");
  md->functions.next_id = 1;
  md->functions.list = vec_new();
  md->functions.byname = index_new(MD_BYNAME_BUCKETS);
  set_magic(md->introots.magic, "INTROOTS");
  md->introots.list = vec_new();
  md->introots.next_id = 1;
  set_magic(md->intlvls.magic, "INTLVLS ");
  md->intlvls.next_id = 1;
  md->intlvls.list = vec_new();
  set_magic(md->symbols.magic, "SYMBOLS ");
  md->symbols.list = vec_new();

  // One buffer serves the string reads of this object, so the text of one read is overwritten by
  // the next unless it was cached.
  md->strbuff.buff = (char *)zero_alloc(MD_STRBUFF_INITIAL);
  md->strbuff.size = MD_STRBUFF_INITIAL;

  if (md->genattrs.byname == NULL || md->prfattrs.byname == NULL || md->scfattrs.byname == NULL ||
      md->fcallees.list == NULL || md->functions.list == NULL || md->functions.byname == NULL ||
      md->introots.list == NULL || md->intlvls.list == NULL || md->symbols.list == NULL ||
      md->strbuff.buff == NULL) {
    metadata_free(md);
    return NULL;
  }
  return md;
}

static void free_attrs(MetadataAttrSection *a) {
  for (MetadataAttr *at = attr_next(a, NULL); at != NULL;) {
    // The successor is fetched before the record goes, because attr_next reads the record's link
    // and name.
    MetadataAttr *next = attr_next(a, at);
    free(at);
    at = next;
  }
  hash_destroy(a->byname);
  // The chains pointed to records that are freed now; clearing them leaves a table that walks as
  // empty.
  memset(a->first, 0, sizeof a->first);
  memset(a->last, 0, sizeof a->last);
  a->count = 0;
  a->byname = NULL;
}

// Releases the vector of edges, not the edges: those belong to the edge section, and after a read
// one edge may stand in the vectors of several functions.
static void free_function(MetadataFunction *f) {
  vec_destroy(f->callees);
  free(f);
}

// The roots belong to the root section, so the level gives back its vector and itself alone.
static void free_level(InterruptLevel *l) {
  vec_destroy(l->roots);
  free(l);
}

/* Releases every record of a list with fn (NULL: free) and the list. */
static void free_list(Vector *v, void (*fn)(void *)) {
  if (v == NULL)
    return;
  // Empty slots are normal: slot 0 of the id-indexed lists, and the interrupt levels that were
  // never added.
  for (uint32_t i = 0; i < vec_size(v); i++) {
    void *p = vec_elementAt(v, i);
    if (p != NULL)
      fn(p);
  }
  vec_destroy(v);
}

extern "C" int metadata_free(ProgramMetadata *md) {
  if (md == NULL)
    return 0;
  free_attrs(&md->genattrs);
  free_attrs(&md->prfattrs);
  free_attrs(&md->scfattrs);
  free(md->strbuff.buff);
  // Edges, roots and symbols are single blocks and go with plain free; functions and levels own a
  // vector and need their own release. The sections may go in this order although records point
  // across them, as no release looks into a record of another section.
  free_list(md->fcallees.list, free);
  free_list(md->functions.list, [](void *p) { free_function((MetadataFunction *)p); });
  hash_destroy(md->functions.byname);
  free_list(md->introots.list, free);
  free_list(md->intlvls.list, [](void *p) { free_level((InterruptLevel *)p); });
  free_list(md->symbols.list, free);
  free(md);
  return 0;
}

/* ==== Errors and version ================================================ */

extern "C" int metadata_getError(ProgramMetadata *md) {
  // A NULL object answers 1, the code whose text is "Null argument".
  return md != NULL ? md->error : 1;
}

extern "C" int metadata_clearError(ProgramMetadata *md) {
  if (md == NULL)
    return 1;
  // Successful calls leave an old code standing, so a caller that wants to read the outcome of a
  // sequence of calls clears the code before it.
  md->error = 0;
  return 0;
}

extern "C" const char *metadata_errorText(unsigned code) {
  // code is unsigned, so a negative number passed in arrives as a large one and takes the fallback
  // too.
  if (code < sizeof kErrorTexts / sizeof kErrorTexts[0])
    return kErrorTexts[code];
  return "Unknown error";
}

extern "C" const char *metadata_versionText(void) {
  // Gives "2.40"; the %02d would print a minor number of 5 as "05". This number is separate from
  // the format version 1.1 that metadata_new puts in the header.
  if (gMetadataVersion == NULL)
    gMetadataVersion = cache_printf("%d.%02d", 2, 40);
  return gMetadataVersion;
}

/* ==== Writing =========================================================== */

extern "C" int metadata_writeAttrs(FILE *fp, MetadataAttrSection *attrs) {
  DB_ASSERT(fp != NULL);
  DB_ASSERT(attrs != NULL);
  if (fp == NULL || attrs == NULL)
    return 0;
  // The count is what the reader goes by; attr_enter raises it with each record it chains, so it
  // matches the entries below. An entry is the name with its NUL and 8 bytes of value: a
  // two-letter name takes 2 + 1 + 8 = 11 bytes.
  if (!put32(fp, attrs->count))
    return 0;
  for (MetadataAttr *at = attr_next(attrs, NULL); at != NULL; at = attr_next(attrs, at))
    if (!put_string(fp, at->name) || !put64(fp, at->value))
      return 0;
  return 1;
}

/* Pushes what is buffered to the file, so that a failing stream is reported
 * with the code of the part whose bytes it lost. */
static int flushed(ProgramMetadata *md, FILE *fp, int code) {
  if (fflush(fp) != 0 || ferror(fp))
    return fail(md, code);
  return 1;
}

static int write_header(ProgramMetadata *md, FILE *fp) {
  // Magic, title, two 16-bit version numbers and the reserved area have fixed sizes and carry no
  // counts. A write that got no further than the stream's buffer fails at the flush, and then with
  // the code of the reserved area, the last part.
  if (!put_bytes(fp, md->magic, MD_MAGIC_SIZE))
    return fail(md, MDE_HDR_MAGIC);
  if (!put_bytes(fp, md->title, MD_TITLE_SIZE))
    return fail(md, MDE_HDR_TITLE);
  if (osdep_writeLEU16(fp, md->version.major) != 1 || osdep_writeLEU16(fp, md->version.minor) != 1 ||
      ferror(fp))
    return fail(md, MDE_HDR_VERSION);
  if (!put_bytes(fp, md->reserved, MD_RESERVED_SIZE))
    return fail(md, MDE_HDR_RESERVED);
  return flushed(md, fp, MDE_HDR_RESERVED);
}

// Serves the general, printf and scanf tables alike; the two codes passed in say which table
// failed and whether it was the magic or the list.
static int write_attr_section(ProgramMetadata *md, FILE *fp, MetadataAttrSection *a, int magic_code,
                              int list_code) {
  if (!put_bytes(fp, a->magic, MD_MAGIC_SIZE))
    return fail(md, magic_code);
  if (!metadata_writeAttrs(fp, a))
    return fail(md, list_code);
  return flushed(md, fp, list_code);
}

/* Records in the non-empty slots of an id-indexed list. */
static uint32_t count_records(Vector *list) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < vec_size(list); i++)
    if (vec_elementAt(list, i) != NULL)
      n++;
  return n;
}

static int write_edges(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->fcallees.list;
  if (!put_bytes(fp, md->fcallees.magic, MD_MAGIC_SIZE))
    return fail(md, MDE_FCALLEES_MAGIC);
  /* The count is the number of entries that follow, which is what the
   * reader goes by. */
  if (!put32(fp, count_records(list)))
    return fail(md, MDE_FCALLEES_LIST);
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(list, i);
    if (e == NULL)
      continue;
    /* An edge without id or called function would make a file that
     * cannot be read back. */
    if (e->id == 0 || e->fcallee == NULL || e->fcallee->id == 0)
      return fail(md, MDE_FCALLEES_LIST);
    // Ten bytes per edge: its id, the id of the called function and two flags. The caller is not
    // stored; the function entry that lists the edge's id restores it on reading.
    if (!put32(fp, e->id) || !put32(fp, e->fcallee->id) || !put8(fp, e->arg_call) ||
        !put8(fp, e->indirect_call))
      return fail(md, MDE_FCALLEES_LIST);
  }
  return flushed(md, fp, MDE_FCALLEES_LIST);
}

static int write_function(FILE *fp, MetadataFunction *f) {
  // This order is the file format and must match read_function, which starts after the id. The
  // flag bytes of a function are written as held, so 0xFF stays 0xFF.
  if (!put32(fp, f->id) || !put32(fp, f->intlevels) || !put_string(fp, f->source) || !put32(fp, f->line) ||
      !put_string(fp, f->name) || !put8(fp, f->is_extern) || !put_string(fp, f->lexname) ||
      !put32(fp, f->hwstack) || !put32(fp, f->swstack) || !put8(fp, f->uses_cstack) ||
      !put8(fp, f->is_recursive) || !put8(fp, f->spare) || !put8(fp, f->has_extern_call))
    return 0;
  uint32_t n = vec_size(f->callees);
  if (!put32(fp, n))
    return 0;
  for (uint32_t i = 0; i < n; i++) {
    // A function entry holds only the ids of its edges, which were written in the section before.
    // A missing or unnumbered edge fails the write, since the reader refuses a reference it cannot
    // resolve.
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(f->callees, i);
    if (e == NULL || e->id == 0 || !put32(fp, e->id))
      return 0;
  }
  // 0 stands for "no duplicate". The function named here may come later in the file, so the reader
  // resolves the id after the whole list.
  return put32(fp, f->duplicates != NULL ? f->duplicates->id : 0);
}

static int write_functions(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->functions.list;
  if (!put_bytes(fp, md->functions.magic, MD_MAGIC_SIZE))
    return fail(md, MDE_FUNCTIONS_MAGIC);
  // The count comes from the name index, the entries from the id list. Both must hold the same
  // functions: whatever adds a function has to enter it in the two together, as
  // metadata_addFunction does.
  if (!put32(fp, hash_count(md->functions.byname)))
    return fail(md, MDE_FUNCTIONS_LIST);
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataFunction *f = (MetadataFunction *)vec_elementAt(list, i);
    if (f != NULL && !write_function(fp, f))
      return fail(md, MDE_FUNCTIONS_LIST);
  }
  return flushed(md, fp, MDE_FUNCTIONS_LIST);
}

static int write_roots(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->introots.list;
  if (!put_bytes(fp, md->introots.magic, MD_MAGIC_SIZE))
    return fail(md, MDE_INTROOTS_MAGIC);
  // With ids from 1 on, the list has either no slot or at least two; exactly one slot means that a
  // root was filed under 0.
  if (list_slots(list) == 1)
    db_assert("count > 1", __FILE__, __LINE__);
  if (!put32(fp, count_records(list)))
    return fail(md, MDE_INTROOTS_LIST);
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(list, i);
    if (r == NULL)
      continue;
    /* A root with id 0 or without function cannot be read back. */
    if (r->id == 0 || r->function == NULL || r->function->id == 0)
      return fail(md, MDE_INTROOTS_LIST);
    // Sixteen bytes per root. Its interrupt level is not written: the level entry that lists the
    // root's id restores the link.
    if (!put32(fp, r->id) || !put32(fp, r->function->id) || !put32(fp, r->hwstack.used) ||
        !put32(fp, r->swstack.used))
      return fail(md, MDE_INTROOTS_LIST);
  }
  return flushed(md, fp, MDE_INTROOTS_LIST);
}

static int write_level(FILE *fp, InterruptLevel *l) {
  // The id comes first because write_levels marks an empty slot by a 0 in the same place; the
  // reader decides from these 4 bytes whether an entry follows.
  if (!put32(fp, l->id) || !put32(fp, l->mask) || !put_string(fp, l->name) || !put32(fp, l->hwstack.used) ||
      !put32(fp, l->swstack.used) || !put32(fp, l->swstack.alloc))
    return 0;
  uint32_t n = vec_size(l->roots);
  if (!put32(fp, n))
    return 0;
  for (uint32_t i = 0; i < n; i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(l->roots, i);
    if (r == NULL || r->id == 0 || !put32(fp, r->id))
      return 0;
  }
  return 1;
}

static int write_levels(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->intlvls.list;
  if (!put_bytes(fp, md->intlvls.magic, MD_MAGIC_SIZE))
    return fail(md, MDE_INTLVLS_MAGIC);
  // The count is the number of slots, empty ones included. Levels for the masks 0x1 and 0x4 give a
  // count of 3: an entry, a 4-byte 0, an entry.
  if (!put32(fp, vec_size(list)))
    return fail(md, MDE_INTLVLS_LIST);
  for (uint32_t i = 0; i < vec_size(list); i++) {
    InterruptLevel *l = (InterruptLevel *)vec_elementAt(list, i);
    /* A level with id 0 would read as an empty slot. */
    if (l == NULL ? !put32(fp, 0) : (l->id == 0 || !write_level(fp, l)))
      return fail(md, MDE_INTLVLS_LIST);
  }
  return flushed(md, fp, MDE_INTLVLS_LIST);
}

static int write_symbols(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->symbols.list;
  if (!put_bytes(fp, md->symbols.magic, MD_MAGIC_SIZE))
    return fail(md, MDE_SYMBOLS_MAGIC);
  // Counts slots, as the level list does. The reader skips the 0 of an empty slot, so the symbols
  // behind one move to a lower index on reading.
  if (!put32(fp, vec_size(list)))
    return fail(md, MDE_SYMBOLS_LIST);
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataSymbol *s = (MetadataSymbol *)vec_elementAt(list, i);
    if (s == NULL) {
      if (!put32(fp, 0))
        return fail(md, MDE_SYMBOLS_LIST);
      continue;
    }
    /* Id 0 marks an empty entry in a file: the symbol's own fields would
     * be read as the entries after it. */
    if (s->id == 0)
      return fail(md, MDE_SYMBOLS_LIST);
    if (!put32(fp, s->id) || !put_string(fp, s->lexname) || !put_string(fp, s->basename) ||
        !put32(fp, s->size) || !put64(fp, s->address) || !put64(fp, s->flags) || !put_string(fp, s->file) ||
        !put32(fp, s->line))
      return fail(md, MDE_SYMBOLS_LIST);
  }
  return flushed(md, fp, MDE_SYMBOLS_LIST);
}

extern "C" int metadata_write(ProgramMetadata *md, FILE *fp) {
  if (md == NULL)
    return 0;
  if (fp == NULL)
    return fail(md, MDE_NULL_ARG);
  // The order is the file format. Edges precede functions because a function entry names its edges
  // by id, and roots precede levels for the same reason. The chain stops at the first part that
  // fails; its code is in md, and the sections written before it are already in the stream.
  return write_header(md, fp) &&
         write_attr_section(md, fp, &md->genattrs, MDE_GENATTRS_MAGIC, MDE_GENATTRS_LIST) &&
         write_attr_section(md, fp, &md->prfattrs, MDE_PRFATTRS_MAGIC, MDE_PRFATTRS_LIST) &&
         write_attr_section(md, fp, &md->scfattrs, MDE_SCFATTRS_MAGIC, MDE_SCFATTRS_LIST) &&
         write_edges(md, fp) && write_functions(md, fp) && write_roots(md, fp) && write_levels(md, fp) &&
         write_symbols(md, fp);
}

/* ==== Reading =========================================================== */

extern "C" int metadata_readString(FILE *fp, StrBuff *strbuff, const char **dest) {
  // Collects bytes in the reusable buffer up to and including a NUL. With dest the text also goes
  // into the string cache; with dest NULL the caller takes it from the buffer before the next
  // read. The end of the file before a NUL is a failure, even after some characters.
  DB_ASSERT(fp != NULL);
  DB_ASSERT(strbuff != NULL);
  if (fp == NULL || strbuff == NULL)
    return 0;
  DB_ASSERT(strbuff->buff != NULL);
  DB_ASSERT(strbuff->size != 0);
  if (strbuff->buff == NULL || strbuff->size == 0)
    return 0;
  uint32_t pos = 0;
  for (;;) {
    /* The object and its stream belong to one thread. */
    int c = getc_unlocked(fp);
    if (c == EOF)
      return 0;
    // Tested before the store, so the NUL gets its place too: with a size of 4, the text "abcd"
    // fills the buffer and its NUL makes it grow.
    if (pos == strbuff->size) {
      /* Longer strings are refused: a hostile file cannot make the buffer
       * grow without bound. */
      if (strbuff->size >= MD_MAX_STRING)
        return 0;
      char *p = (char *)realloc(strbuff->buff, (size_t)strbuff->size + MD_STRBUFF_STEP);
      if (p == NULL)
        return 0;
      // realloc may have moved the text, so the new pointer is stored at once; a pointer taken
      // from buff earlier is stale from here on.
      strbuff->buff = p;
      strbuff->size += MD_STRBUFF_STEP;
    }
    strbuff->buff[pos++] = (char)c;
    if (c == '\0')
      break;
  }
  // pos counts the NUL, so 1 means an empty string, which is handed out as NULL.
  if (dest != NULL)
    *dest = pos == 1 ? NULL : cache_string(strbuff->buff);
  return 1;
}

/* metadata_readString into dest, taking like (a cached string or NULL) when
 * the text is the same: names often repeat the one read just before (a
 * function's lexname its name, a file the previous record's), and the cache
 * would only hand back that pointer after a search. */
static int read_string_like(ProgramMetadata *m, FILE *fp, const char *like, const char **dest) {
  if (!metadata_readString(fp, &m->strbuff, NULL))
    return 0;
  // Fetched after the read, since reading may have moved the buffer.
  const char *text = m->strbuff.buff;
  if (text[0] == '\0')
    *dest = NULL;
  else if (like != NULL && strcmp(like, text) == 0)
    *dest = like;
  else
    *dest = cache_string(text);
  return 1;
}

extern "C" int metadata_readAttrs(FILE *fp, MetadataAttrSection *attrs, StrBuff *strbuff) {
  if (fp == NULL || attrs == NULL)
    return 0;
  uint32_t count;
  if (!get32(fp, &count))
    return 0;
  /* Nothing is made from the count: a file claiming more entries than it
   * holds runs into its end. */
  for (uint32_t i = 0; i < count; i++) {
    uint64_t value;
    // The name waits in the buffer while its value is read, which uses no string buffer. It is
    // cached only when both are complete, so an entry cut short leaves nothing in the table.
    if (!metadata_readString(fp, strbuff, NULL) || !get64(fp, &value))
      return 0;
    attr_enter(attrs, cache_string(strbuff->buff), value);
  }
  return 1;
}

/* What a read holds between sections: the records of the section being
 * read, in file order, and the references that are resolved once the
 * functions are known. Records enter their lists only once their whole
 * section has been read, so a list is never grown from a count or an id
 * that the file has not backed with records. */
typedef struct ReadState {
  Vector *records;    /* records of the current section, not yet placed */
  Vector *edges;      /* placed edges ... */
  Vector *callee_ids; /* ... and the id of the function each one calls */
  Vector *dup_ids;    /* duplicate id of each function, parallel to records */
  // Highest level id met, 0 when there was none. Level ids are not held against the count, so the
  // next free id is derived from this field.
  uint32_t max_level_id;
} ReadState;

// The id vectors store integers cast to pointers, which are not followed. An id of 0 goes in as
// NULL and comes back as 0.
static uintptr_t id_at(Vector *v, uint32_t i) {
  return (uintptr_t)vec_elementAt(v, i);
}

/* Releases one record of a section that was not placed. */
typedef void (*DropFunc)(ProgramMetadata *m, void *record);

static void drop_plain(ProgramMetadata *m, void *record) {
  (void)m;
  // Enough for edges and roots while they wait in the record vector: no function or level refers
  // to them yet, so nothing has to be unlinked.
  free(record);
}

static void drop_records(ProgramMetadata *m, Vector *records, uint32_t from, DropFunc drop) {
  // Records before from were placed already and belong to their list. The vector is emptied in the
  // end, so the read state keeps no pointer to a released or a placed record.
  for (uint32_t i = from; i < vec_size(records); i++)
    drop(m, vec_elementAt(records, i));
  vec_removeAll(records);
}

/* Places the records read for a section at their ids. The ids are known to
 * lie in 1 to count and there are count records, so the list grows to the
 * number of records read, never to a number the file merely states. A
 * repeated id fails; what was not placed is released with drop. */
static int place_records(ProgramMetadata *m, Vector *list, Vector *records, uint32_t (*id_of)(void *),
                         DropFunc drop) {
  // Ids 2, 3, 1 in the file put the records in slots 2, 3 and 1, with slot 0 left empty. With ids
  // 1, 1 the second record finds slot 1 taken: it is dropped, while the first stays in the list
  // and goes with the object.
  uint32_t n = vec_size(records);
  if (n > 0)
    vec_ensureCapacity(list, n);
  for (uint32_t i = 0; i < n; i++) {
    void *r = vec_elementAt(records, i);
    uint32_t id = id_of(r);
    if (vec_elementAt(list, id) != NULL) {
      drop_records(m, records, i, drop);
      return 0;
    }
    vec_setAt(list, r, id);
  }
  // The list owns the records from here on; the vector must not release them again.
  vec_removeAll(records);
  return 1;
}

static uint32_t edge_id(void *p) {
  return ((MetadataCallee *)p)->id;
}

static uint32_t function_id(void *p) {
  return ((MetadataFunction *)p)->id;
}

static uint32_t root_id(void *p) {
  return ((MetadataRoot *)p)->id;
}

static int read_attr_section(ProgramMetadata *m, FILE *fp, MetadataAttrSection *a, int magic_code,
                             int list_code) {
  if (!get_magic(fp, a->magic))
    return fail(m, magic_code);
  if (!metadata_readAttrs(fp, a, &m->strbuff))
    return fail(m, list_code);
  return 1;
}

static int read_edges(ProgramMetadata *m, FILE *fp, ReadState *rs) {
  if (!get_magic(fp, m->fcallees.magic))
    return fail(m, MDE_FCALLEES_MAGIC);
  uint32_t count;
  if (!get32(fp, &count))
    return fail(m, MDE_FCALLEES_LIST);
  for (uint32_t k = 0; k < count; k++) {
    uint32_t id, fid;
    uint8_t arg, ind;
    // An id must lie in 1 to count. Together with the refusal of repeated ids in place_records
    // this makes the ids of a section exactly 1 to count, in some order. The target can only be
    // tested for 0 here, since the functions come later in the file.
    if (!get32(fp, &id) || id == 0 || id > count || !get32(fp, &fid) || !get8(fp, &arg) || !get8(fp, &ind) ||
        fid == 0) {
      drop_records(m, rs->records, 0, drop_plain);
      vec_removeAll(rs->callee_ids);
      return fail(m, MDE_FCALLEES_LIST);
    }
    MetadataCallee *e = (MetadataCallee *)zero_alloc(sizeof(MetadataCallee));
    e->id = id;
    // A non-zero byte becomes 1, the form the edge setters keep.
    e->arg_call = arg != 0;
    e->indirect_call = ind != 0;
    vec_add(rs->records, e);
    vec_add(rs->callee_ids, (void *)(uintptr_t)fid);
  }
  /* The called functions are resolved after the function list, in this
   * (the file's) order. */
  vec_addAll(rs->edges, rs->records);
  if (!place_records(m, m->fcallees.list, rs->records, edge_id, drop_plain)) {
    // The failed placement released some of these edges, so the copies of their pointers have to
    // go as well.
    vec_removeAll(rs->edges);
    vec_removeAll(rs->callee_ids);
    return fail(m, MDE_FCALLEES_LIST);
  }
  // Ids 1 to count are all in use now, so the next free one is count + 1. An empty section keeps
  // the counter set by metadata_new.
  if (count > 0)
    m->fcallees.next_id = count + 1;
  return 1;
}

/* Takes a function that failed or was not placed out of the read: its
 * edges lose their caller, byname forgets it. */
static void drop_read_function(ProgramMetadata *m, MetadataFunction *f) {
  for (uint32_t i = 0; i < vec_size(f->callees); i++) {
    // The edge is compared with f because a shared edge may have another caller by now. Edges
    // outlive f, so a pointer to f must not stay in one.
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(f->callees, i);
    if (e != NULL && e->fcaller == f)
      e->fcaller = NULL;
  }
  // f may be here just because its lexname belongs to another function. The index entry is removed
  // only when it stands for f itself, or the other function would lose its name.
  if (f->lexname != NULL && hash_lookup(m->functions.byname, f->lexname) == f)
    hash_remove(m->functions.byname, f->lexname);
  free_function(f);
}

static void drop_function_cb(ProgramMetadata *m, void *p) {
  drop_read_function(m, (MetadataFunction *)p);
}

/* One function entry; f is the new record, filled as far as the file goes.
 * 1 when the entry was complete and consistent. */
static int read_function(ProgramMetadata *m, FILE *fp, MetadataFunction *f, const char *last_source,
                         uint32_t *dup_id) {
  // Fields follow write_function from behind the id. A failure returns at once with f partly
  // filled and zero elsewhere, a state that drop_read_function can undo.
  if (!get32(fp, &f->intlevels) || !read_string_like(m, fp, last_source, &f->source) ||
      !get32(fp, &f->line) || !read_string_like(m, fp, NULL, &f->name) || !get8(fp, &f->is_extern) ||
      !read_string_like(m, fp, f->name, &f->lexname))
    return 0;
  /* The insert refuses a lexname that is already taken. */
  if (f->lexname == NULL || !byname_insert(m, f))
    return 0;
  uint32_t ncallees;
  if (!get32(fp, &f->hwstack) || !get32(fp, &f->swstack) || !get8(fp, &f->uses_cstack) ||
      !get8(fp, &f->is_recursive) || !get8(fp, &f->spare) || !get8(fp, &f->has_extern_call) ||
      !get32(fp, &ncallees))
    return 0;
  for (uint32_t j = 0; j < ncallees; j++) {
    uint32_t eid;
    if (!get32(fp, &eid))
      return 0;
    MetadataCallee *e = (MetadataCallee *)record_at(m->fcallees.list, eid);
    /* An edge that several functions list is kept by each; the last one
     * read becomes its caller. Edges are released through their section
     * only, so sharing one is safe. */
    if (e == NULL)
      return 0;
    // Caller and callee list are linked in the same step, so that a failure further on in this
    // entry can be undone from f->callees alone.
    e->fcaller = f;
    vec_add(f->callees, e);
  }
  // Only the id goes back to the caller: the duplicate may stand further down the file.
  return get32(fp, dup_id);
}

static int read_functions(ProgramMetadata *m, FILE *fp, ReadState *rs) {
  if (!get_magic(fp, m->functions.magic))
    return fail(m, MDE_FUNCTIONS_MAGIC);
  uint32_t count;
  if (!get32(fp, &count))
    return fail(m, MDE_FUNCTIONS_LIST);
  const char *last_source = NULL;
  for (uint32_t k = 0; k < count; k++) {
    uint32_t id, dup_id = 0;
    if (!get32(fp, &id) || id == 0 || id > count)
      goto bad;
    // callees is set before read_function gets a chance to fail, because drop_read_function walks
    // and releases that vector.
    MetadataFunction *f = (MetadataFunction *)zero_alloc(sizeof(MetadataFunction));
    f->id = id;
    f->owner = m;
    f->callees = vec_new();
    if (!read_function(m, fp, f, last_source, &dup_id)) {
      drop_read_function(m, f);
      goto bad;
    }
    vec_add(rs->records, f);
    vec_add(rs->dup_ids, (void *)(uintptr_t)dup_id);
    if (f->source != NULL)
      last_source = f->source;
  }
  {
    /* The functions in file order, kept for resolving the duplicates. */
    Vector *order = vec_copy(rs->records);
    // Placing empties records, hence the copy: dup_ids runs in file order, not in id order. With
    // ids 3, 1, 2 and duplicate ids 0, 3, 0 in the file, order[1] is function 1 and receives
    // function 3 as its duplicate.
    if (!place_records(m, m->functions.list, rs->records, function_id, drop_function_cb)) {
      vec_destroy(order);
      vec_removeAll(rs->dup_ids);
      return fail(m, MDE_FUNCTIONS_LIST);
    }
    if (count > 0)
      m->functions.next_id = count + 1;

    /* Resolution: edges name their called functions, functions their
     * duplicates, by id. */
    DB_ASSERT(m->fcallees.list != NULL);
    // edges and callee_ids run in step, both in file order. A target id without a function fails
    // the read; the functions are in their list by now and are released with the object, so only
    // order has to go here.
    for (uint32_t i = 0; i < vec_size(rs->edges); i++) {
      MetadataCallee *e = (MetadataCallee *)vec_elementAt(rs->edges, i);
      MetadataFunction *g = function_by_id(m, (uint32_t)id_at(rs->callee_ids, i));
      if (g == NULL) {
        vec_destroy(order);
        return fail(m, MDE_FUNCTIONS_LIST);
      }
      e->fcallee = g;
    }
    DB_ASSERT(m->functions.list != NULL);
    for (uint32_t i = 0; i < vec_size(order); i++) {
      uint32_t dup = (uint32_t)id_at(rs->dup_ids, i);
      if (dup == 0)
        continue;
      MetadataFunction *g = function_by_id(m, dup);
      if (g == NULL) {
        vec_destroy(order);
        return fail(m, MDE_FUNCTIONS_LIST);
      }
      ((MetadataFunction *)vec_elementAt(order, i))->duplicates = g;
    }
    vec_destroy(order);
  }
  return 1;
// Reached while the functions read so far are in no list yet, so they are released here. Each one
// also leaves the name index and lets go of its edges, which stay with the object.
bad:
  drop_records(m, rs->records, 0, drop_function_cb);
  return fail(m, MDE_FUNCTIONS_LIST);
}

static int read_roots(ProgramMetadata *m, FILE *fp, ReadState *rs) {
  if (!get_magic(fp, m->introots.magic))
    return fail(m, MDE_INTROOTS_MAGIC);
  uint32_t count;
  if (!get32(fp, &count))
    return fail(m, MDE_INTROOTS_LIST);
  for (uint32_t k = 0; k < count; k++) {
    uint32_t id, fid, hw, sw;
    if (!get32(fp, &id) || !get32(fp, &fid) || !get32(fp, &hw) || !get32(fp, &sw))
      goto bad;
    // The functions are in their list by now, so the reference is resolved on the spot, and a root
    // is not made without its function.
    MetadataFunction *f = function_by_id(m, fid);
    if (id == 0 || id > count || f == NULL)
      goto bad;
    // The level link stays NULL until a level entry lists this root.
    MetadataRoot *r = (MetadataRoot *)zero_alloc(sizeof(MetadataRoot));
    r->id = id;
    r->function = f;
    r->hwstack.used = hw;
    r->swstack.used = sw;
    vec_add(rs->records, r);
  }
  if (!place_records(m, m->introots.list, rs->records, root_id, drop_plain))
    return fail(m, MDE_INTROOTS_LIST);
  if (count > 0)
    m->introots.next_id = count + 1;
  return 1;
bad:
  drop_records(m, rs->records, 0, drop_plain);
  return fail(m, MDE_INTROOTS_LIST);
}

/* Releases a level that failed: its roots lose their level. */
static void drop_read_level(InterruptLevel *l) {
  // The roots stay with their own section after the level is gone, so none may keep a pointer to
  // it.
  for (uint32_t i = 0; i < vec_size(l->roots); i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(l->roots, i);
    if (r != NULL && r->ilvl == l)
      r->ilvl = NULL;
  }
  free_level(l);
}

static int read_level(ProgramMetadata *m, FILE *fp, InterruptLevel *l) {
  uint32_t nroots;
  // The stack figures are taken as stored; they are not worked out again from the roots that
  // follow.
  if (!get32(fp, &l->mask) || !metadata_readString(fp, &m->strbuff, &l->name) ||
      !get32(fp, &l->hwstack.used) || !get32(fp, &l->swstack.used) || !get32(fp, &l->swstack.alloc) ||
      !get32(fp, &nroots))
    return 0;
  for (uint32_t j = 0; j < nroots; j++) {
    uint32_t rid;
    if (!get32(fp, &rid))
      return 0;
    MetadataRoot *r = (MetadataRoot *)record_at(m->introots.list, rid);
    /* As with edges, a root that several levels list belongs to the last
     * one read. */
    if (r == NULL)
      return 0;
    r->ilvl = l;
    vec_add(l->roots, r);
  }
  // The slot comes from the mask, not from the id or the place in the file: mask 0x10 goes to slot
  // 4.
  uint32_t v = l->mask;
  DB_ASSERT(v != 0);
  uint32_t slot = v != 0 ? low_bit(v) : 0;
  /* A second level for one slot would leave the first one in no list. */
  if (vec_elementAt(m->intlvls.list, slot) != NULL)
    return 0;
  // Filing the level is the last step, so a level for which this function answers 0 is in no list
  // and the caller can free it.
  vec_setAt(m->intlvls.list, l, slot);
  return 1;
}

static int read_levels(ProgramMetadata *m, FILE *fp, ReadState *rs) {
  if (!get_magic(fp, m->intlvls.magic))
    return fail(m, MDE_INTLVLS_MAGIC);
  uint32_t count;
  if (!get32(fp, &count))
    return fail(m, MDE_INTLVLS_LIST);
  for (uint32_t k = 0; k < count; k++) {
    uint32_t id;
    if (!get32(fp, &id))
      return fail(m, MDE_INTLVLS_LIST);
    // An empty slot of the written list. Nothing has to be kept for it, as the other levels find
    // their slots through their masks.
    if (id == 0)
      continue;
    InterruptLevel *l = (InterruptLevel *)zero_alloc(sizeof(InterruptLevel));
    l->id = id;
    l->owner = m;
    l->roots = vec_new();
    if (!read_level(m, fp, l)) {
      drop_read_level(l);
      return fail(m, MDE_INTLVLS_LIST);
    }
    if (id > rs->max_level_id)
      rs->max_level_id = id;
  }
  // Levels with ids 1 and 3 make the next id 4. Should the sum wrap to 0, take_id skips it.
  if (rs->max_level_id != 0)
    m->intlvls.next_id = rs->max_level_id + 1;
  return 1;
}

static int read_symbols(ProgramMetadata *m, FILE *fp) {
  if (!get_magic(fp, m->symbols.magic))
    return fail(m, MDE_SYMBOLS_MAGIC);
  uint32_t count;
  if (!get32(fp, &count))
    return fail(m, MDE_SYMBOLS_LIST);
  const char *last_file = NULL;
  for (uint32_t k = 0; k < count; k++) {
    uint32_t id;
    if (!get32(fp, &id))
      return fail(m, MDE_SYMBOLS_LIST);
    // A 4-byte 0 stands for an empty slot of the written list; the next entry starts right behind
    // it.
    if (id == 0)
      continue;
    MetadataSymbol *s = (MetadataSymbol *)zero_alloc(sizeof(MetadataSymbol));
    s->id = id;
    if (!metadata_readString(fp, &m->strbuff, &s->lexname) ||
        !metadata_readString(fp, &m->strbuff, &s->basename) || !get32(fp, &s->size) ||
        !get64(fp, &s->address) || !get64(fp, &s->flags) || !read_string_like(m, fp, last_file, &s->file) ||
        !get32(fp, &s->line)) {
      free(s);
      return fail(m, MDE_SYMBOLS_LIST);
    }
    // Until the append the symbol belongs to this loop, which frees it when its entry is cut
    // short; afterwards the object releases it.
    s->owner = m;
    vec_add(m->symbols.list, s);
    if (s->file != NULL)
      last_file = s->file;
  }
  return 1;
}

extern "C" int metadata_read(ProgramMetadata *md, FILE *fp) {
  if (md == NULL)
    return 0;
  if (fp == NULL)
    return fail(md, MDE_NULL_ARG);
  ProgramMetadata *m = md;
  // The header is read straight into the object, so a failed read has already replaced parts of
  // it. The object keeps what was read up to the failure and is still released with metadata_free.
  if (fread(m->magic, 1, MD_MAGIC_SIZE, fp) != MD_MAGIC_SIZE ||
      memcmp(m->magic, "!QZ5META", MD_MAGIC_SIZE) != 0)
    return fail(m, MDE_HDR_MAGIC);
  if (fread(m->title, 1, MD_TITLE_SIZE, fp) != MD_TITLE_SIZE)
    return fail(m, MDE_HDR_TITLE);
  // The numbers are stored for the getters and not compared with those metadata_new sets.
  if (osdep_readLEU16(fp, &m->version.major) != 1 || osdep_readLEU16(fp, &m->version.minor) != 1)
    return fail(m, MDE_HDR_VERSION);
  if (fread(m->reserved, 1, MD_RESERVED_SIZE, fp) != MD_RESERVED_SIZE)
    return fail(m, MDE_HDR_RESERVED);
  if (!read_attr_section(m, fp, &m->genattrs, MDE_GENATTRS_MAGIC, MDE_GENATTRS_LIST) ||
      !read_attr_section(m, fp, &m->prfattrs, MDE_PRFATTRS_MAGIC, MDE_PRFATTRS_LIST) ||
      !read_attr_section(m, fp, &m->scfattrs, MDE_SCFATTRS_MAGIC, MDE_SCFATTRS_LIST))
    return 0;

  ReadState rs;
  rs.records = vec_new();
  rs.edges = vec_new();
  rs.callee_ids = vec_new();
  rs.dup_ids = vec_new();
  rs.max_level_id = 0;
  // The order matters beyond the file layout: functions look up edges, roots look up functions and
  // levels look up roots, each in a list that is complete by then. Symbols stand alone. A section
  // that fails empties records itself, so the vectors destroyed below own no record.
  int ok = read_edges(m, fp, &rs) && read_functions(m, fp, &rs) && read_roots(m, fp, &rs) &&
           read_levels(m, fp, &rs) && read_symbols(m, fp);
  vec_destroy(rs.records);
  vec_destroy(rs.edges);
  vec_destroy(rs.callee_ids);
  vec_destroy(rs.dup_ids);
  return ok;
}

/* ==== Object figures ==================================================== */

extern "C" uint32_t metadata_countGeneralAttrs(ProgramMetadata *md) {
  return md != NULL ? md->genattrs.count : 0;
}

extern "C" uint32_t metadata_countPrintfAttrs(ProgramMetadata *md) {
  return md != NULL ? md->prfattrs.count : 0;
}

extern "C" uint32_t metadata_countScanfAttrs(ProgramMetadata *md) {
  return md != NULL ? md->scfattrs.count : 0;
}

extern "C" uint32_t metadata_countFunctions(ProgramMetadata *md) {
  // The name index holds one entry per function, while the list's size would count the empty slot
  // 0 as well.
  return md != NULL ? hash_count(md->functions.byname) : 0;
}

extern "C" uint32_t metadata_countIntLevels(ProgramMetadata *md) {
  // Slots, not levels: a single level for mask 0x8 sits in slot 3 and gives 4. As a bound for a
  // loop over metadata_intLevelAt it covers the highest level, with NULL for the empty slots
  // between.
  return md != NULL ? vec_size(md->intlvls.list) : 0;
}

extern "C" uint32_t metadata_countSymbols(ProgramMetadata *md) {
  return md != NULL ? vec_size(md->symbols.list) : 0;
}

extern "C" const char *metadata_getTitle(ProgramMetadata *md) {
  if (md == NULL)
    return NULL;
  /* A title read from a file need not hold a NUL. */
  return cache_string_n(md->title, (uint32_t)strnlen(md->title, MD_TITLE_SIZE));
}

extern "C" uint16_t metadata_getVersionMajor(ProgramMetadata *md) {
  return md != NULL ? md->version.major : 0;
}

extern "C" uint16_t metadata_getVersionMinor(ProgramMetadata *md) {
  return md != NULL ? md->version.minor : 0;
}

extern "C" uint32_t metadata_totalHwStackUsed(ProgramMetadata *md) {
  if (md == NULL)
    return 0;
  uint32_t sum = 0;
  // Adds up the peaks of the levels: 5 in one and 3 in another give 8. Empty slots add nothing.
  for (uint32_t i = 0; i < vec_size(md->intlvls.list); i++) {
    InterruptLevel *l = (InterruptLevel *)vec_elementAt(md->intlvls.list, i);
    if (l != NULL)
      sum += l->hwstack.used;
  }
  return sum;
}

/* ==== Attributes ======================================================== */

static int set_attr(ProgramMetadata *md, MetadataAttrSection *a, const char *name, uint64_t value) {
  // The answer 1 says that the name is in the table, not that it has this value: a name entered
  // before keeps its first one.
  if (name == NULL)
    return fail(md, MDE_NULL_ARG);
  if (name[0] == '\0')
    return fail(md, MDE_EMPTY_STRING);
  /* The table keeps a cached copy of the name, so the caller's buffer may
   * go. */
  attr_enter(a, cache_string(name), value);
  return 1;
}

static int has_attr(ProgramMetadata *md, MetadataAttrSection *a, const char *name) {
  if (name == NULL)
    return fail(md, MDE_NULL_ARG);
  // An absent name is an ordinary answer and leaves the error code alone; only a NULL name sets
  // one.
  return attr_find(a, name) != NULL;
}

/* The value, or dflt when absent. */
static uint64_t get_attr(MetadataAttrSection *a, const char *name, uint64_t dflt) {
  const MetadataAttr *at = attr_find(a, name);
  return at != NULL ? at->value : dflt;
}

static Vector *list_attrs(ProgramMetadata *md, MetadataAttrSection *a) {
  // The vector holds the cached names, not the attribute records, in the order in which a file
  // lists them. It is made anew for each call and nothing here keeps it.
  Vector *v = vec_new();
  if (v == NULL) {
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  for (MetadataAttr *at = attr_next(a, NULL); at != NULL; at = attr_next(a, at))
    vec_add(v, (void *)at->name);
  return v;
}

// Makes the set, has and get functions for one attribute table; field is the member of
// ProgramMetadata that holds it. The getter answers 0 for an absent name as well as for a stored
// 0, without a code, and the has function tells the two apart.
#define ATTR_TABLE_OPS(Kind, field)                                                            \
  extern "C" int metadata_set##Kind##Attr(ProgramMetadata *md, const char *name, uint64_t v) { \
    return md != NULL ? set_attr(md, &md->field, name, v) : 0;                                 \
  }                                                                                            \
  extern "C" int metadata_has##Kind##Attr(ProgramMetadata *md, const char *name) {             \
    return md != NULL ? has_attr(md, &md->field, name) : 0;                                    \
  }                                                                                            \
  extern "C" uint64_t metadata_get##Kind##Attr(ProgramMetadata *md, const char *name) {        \
    if (md == NULL)                                                                            \
      return 0;                                                                                \
    if (name == NULL)                                                                          \
      return fail(md, MDE_NULL_ARG);                                                           \
    return get_attr(&md->field, name, 0);                                                      \
  }

ATTR_TABLE_OPS(General, genattrs)
ATTR_TABLE_OPS(Printf, prfattrs)
ATTR_TABLE_OPS(Scanf, scfattrs)

extern "C" Vector *metadata_listPrintfAttrs(ProgramMetadata *md) {
  return md != NULL ? list_attrs(md, &md->prfattrs) : NULL;
}

extern "C" Vector *metadata_listScanfAttrs(ProgramMetadata *md) {
  return md != NULL ? list_attrs(md, &md->scfattrs) : NULL;
}

/* The named general attributes: 32-bit values zero-extended. */
#define NAMED_ATTR_U32(Name, key, dflt)                                      \
  extern "C" int metadata_set##Name(ProgramMetadata *md, uint32_t value) {   \
    return md != NULL ? set_attr(md, &md->genattrs, key, value) : 0;         \
  }                                                                          \
  extern "C" uint32_t metadata_get##Name(ProgramMetadata *md) {              \
    return md != NULL ? (uint32_t)get_attr(&md->genattrs, key, dflt) : dflt; \
  }                                                                          \
  extern "C" int metadata_has##Name(ProgramMetadata *md) {                   \
    return md != NULL ? attr_find(&md->genattrs, key) != NULL : 0;           \
  }

// The third argument is what the getter answers while the attribute is absent, and for a NULL
// object: 1 for Stbisypw, 0 for the other four. A stored 0 is returned as 0, also where the
// default is 1.
NAMED_ATTR_U32(Stbisypw, "stbisypw", 1)
NAMED_ATTR_U32(Stkopt, "stkopt", 0)
NAMED_ATTR_U32(Stkguideopt, "stkguideopt", 0)
NAMED_ATTR_U32(DebuggerHwstk, "debugger_hwstk", 0)
NAMED_ATTR_U32(HwstkSize, "hwstk_size", 0)

extern "C" int metadata_setOptimlevel(ProgramMetadata *md, int value) {
  // Widened as a signed number, so -1 is stored as 0xFFFFFFFFFFFFFFFF.
  return md != NULL ? set_attr(md, &md->genattrs, "optimlevel", (uint64_t)(int64_t)value) : 0;
}

extern "C" int metadata_getOptimlevel(ProgramMetadata *md) {
  if (md == NULL)
    return 0;
  // Takes the low byte as a signed number, so the stored 0xFFFFFFFFFFFFFFFF gives -1 again. Levels
  // from -128 to 127 read back as they were set.
  return (int)(int8_t)(uint8_t)(get_attr(&md->genattrs, "optimlevel", 0) & 0xFF);
}

extern "C" int metadata_hasOptimlevel(ProgramMetadata *md) {
  return md != NULL ? attr_find(&md->genattrs, "optimlevel") != NULL : 0;
}

/* ==== Functions ========================================================= */

extern "C" MetadataFunction *metadata_addFunction(ProgramMetadata *md, const char *lexname) {
  if (md == NULL)
    return NULL;
  if (lexname == NULL) {
    fail(md, MDE_NULL_ARG);
    return NULL;
  }
  if (lexname[0] == '\0') {
    fail(md, MDE_EMPTY_STRING);
    return NULL;
  }
  // A known name gives back the existing record with its fields untouched, so a caller may add the
  // same function repeatedly and gets the same pointer.
  MetadataFunction *f = (MetadataFunction *)hash_lookup(md->functions.byname, lexname);
  if (f != NULL)
    return f;
  uint32_t id = take_id(&md->functions);
  f = (MetadataFunction *)zero_alloc(sizeof(MetadataFunction));
  Vector *callees = f != NULL ? vec_new() : NULL;
  if (f == NULL || callees == NULL) {
    free(f);
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  f->id = id;
  f->callees = callees;
  f->lexname = cache_string(lexname);
  // name repeats the lexname until metadata_setName gives the function another one.
  f->name = f->lexname;
  f->owner = md;
  // The function is filed by id and then by name, after both keys are set in the record. It has to
  // be in both places: the list is what is written and released, the index is what is searched and
  // counted.
  vec_setAt(md->functions.list, f, id);
  byname_insert(md, f);
  return f;
}

extern "C" MetadataFunction *metadata_findFunction(ProgramMetadata *md, const char *lexname) {
  if (md == NULL)
    return NULL;
  if (lexname == NULL) {
    fail(md, MDE_NULL_ARG);
    return NULL;
  }
  // A name that is not found gives NULL without a code, so a caller can tell it from the NULL
  // argument by metadata_getError.
  return (MetadataFunction *)hash_lookup(md->functions.byname, lexname);
}

extern "C" int metadata_hasFunction(ProgramMetadata *md, const char *lexname) {
  if (md == NULL)
    return 0;
  if (lexname == NULL)
    return fail(md, MDE_NULL_ARG);
  return hash_haskey(md->functions.byname, lexname);
}

extern "C" MetadataFunction *metadata_functionAt(ProgramMetadata *md, int index) {
  if (md == NULL || index < 0)
    return NULL;
  // Index 0 is id 1, so a loop runs from 0 to metadata_countFunctions() - 1.
  return function_by_id(md, (uint32_t)index + 1);
}

extern "C" const char *metadata_getLexname(MetadataFunction *f) {
  return f != NULL ? f->lexname : NULL;
}

/* Checks a string argument: 1 when usable, else the code on md. */
static int check_string(ProgramMetadata *md, const char *s) {
  if (s == NULL)
    return fail(md, MDE_NULL_ARG);
  if (s[0] == '\0')
    return fail(md, MDE_EMPTY_STRING);
  return 1;
}

extern "C" int metadata_setName(MetadataFunction *f, const char *name) {
  // A function has no error field of its own; the code goes to the object that owns it.
  if (f == NULL || !check_string(f->owner, name))
    return 0;
  f->name = cache_string(name);
  return 1;
}

extern "C" const char *metadata_getName(MetadataFunction *f) {
  return f != NULL ? f->name : NULL;
}

extern "C" int metadata_setSource(MetadataFunction *f, const char *file, uint32_t line) {
  if (f == NULL || !check_string(f->owner, file))
    return 0;
  // Both arguments are checked before either field changes, so a refused call leaves the old
  // position whole. 0 is what metadata_getSourceLine answers for a function without a position.
  if (line == 0)
    return fail(f->owner, MDE_BAD_LINE);
  f->source = cache_string(file);
  f->line = line;
  return 1;
}

extern "C" const char *metadata_getSourceFile(MetadataFunction *f) {
  return f != NULL ? f->source : NULL;
}

extern "C" uint32_t metadata_getSourceLine(MetadataFunction *f) {
  return f != NULL ? f->line : 0;
}

extern "C" int metadata_setIntLevels(MetadataFunction *f, uint32_t mask) {
  if (f == NULL)
    return 0;
  // Stored unchecked: 0 and several bits at once are allowed here, unlike in the mask of an
  // interrupt level.
  f->intlevels = mask;
  return 1;
}

extern "C" uint32_t metadata_getIntLevels(MetadataFunction *f) {
  return f != NULL ? f->intlevels : 0;
}

static int more_than_one_bit(uint32_t v) {
  if (v == 0)
    return 0;
  // Shifts the lowest set bit down to bit 0, so something greater than 1 remains only if a higher
  // bit was set. 0x8 >> 3 is 1 and gives 0; 0xA >> 1 is 5 and gives 1.
  return (v >> low_bit(v)) > 1;
}

extern "C" int metadata_isReentrant(MetadataFunction *f) {
  // Worked out from the mask on each call, so it follows metadata_setIntLevels; no flag is kept or
  // written for it.
  return f != NULL ? more_than_one_bit(f->intlevels) : 0;
}

extern "C" int metadata_setHwStack(MetadataFunction *f, uint32_t levels) {
  if (f == NULL)
    return 0;
  f->hwstack = levels;
  return 1;
}

extern "C" uint32_t metadata_getHwStack(MetadataFunction *f) {
  return f != NULL ? f->hwstack : 0;
}

extern "C" int metadata_setSwStack(MetadataFunction *f, uint32_t bytes) {
  if (f == NULL)
    return 0;
  // A function has either a software stack figure or the uses_cstack flag, and the setters refuse
  // the second of the two. 0 bytes always pass, so to switch a function over, the figure is set to
  // 0 first and the flag afterwards.
  if (bytes != 0 && f->uses_cstack != 0)
    return fail(f->owner, MDE_STACK_CONFLICT);
  f->swstack = bytes;
  return 1;
}

extern "C" uint32_t metadata_getSwStack(MetadataFunction *f) {
  return f != NULL ? f->swstack : 0;
}

extern "C" int metadata_setUsesCstack(MetadataFunction *f, int flag) {
  if (f == NULL)
    return 0;
  uint8_t b = flag_byte(flag);
  // The counterpart of the test in metadata_setSwStack. Clearing the flag passes whatever the
  // stack figure is.
  if (b != 0 && f->swstack != 0)
    return fail(f->owner, MDE_STACK_CONFLICT);
  f->uses_cstack = b;
  return 1;
}

extern "C" int metadata_usesCstack(MetadataFunction *f) {
  return f != NULL && f->uses_cstack != 0;
}

extern "C" int metadata_setRecursive(MetadataFunction *f, int flag) {
  if (f == NULL)
    return 0;
  uint8_t b = flag_byte(flag);
  // Marking as recursive is refused, with the same code, while uses_cstack is set; clearing the
  // mark is not.
  if (b != 0 && f->uses_cstack != 0)
    return fail(f->owner, MDE_STACK_CONFLICT);
  f->is_recursive = b;
  return 1;
}

extern "C" int metadata_isRecursive(MetadataFunction *f) {
  return f != NULL && f->is_recursive != 0;
}

extern "C" int metadata_setHasExternCall(MetadataFunction *f, int flag) {
  if (f == NULL)
    return 0;
  f->has_extern_call = flag_byte(flag);
  return 1;
}

extern "C" int metadata_hasExternCall(MetadataFunction *f) {
  return f != NULL && f->has_extern_call != 0;
}

extern "C" int metadata_setExtern(MetadataFunction *f, int flag) {
  if (f == NULL)
    return 0;
  f->is_extern = flag_byte(flag);
  return 1;
}

extern "C" int metadata_isExtern(MetadataFunction *f) {
  return f != NULL && f->is_extern != 0;
}

extern "C" int metadata_setDuplicates(MetadataFunction *f, MetadataFunction *other) {
  if (f == NULL)
    return 0;
  // A function cannot be its own duplicate. NULL is accepted and removes the link.
  if (other == f)
    return fail(f->owner, MDE_CIRCULAR);
  // Files store the duplicate as an id, which has a meaning only among the functions of one
  // object.
  if (other != NULL && other->owner != f->owner)
    return fail(f->owner, MDE_FOREIGN);
  f->duplicates = other;
  return 1;
}

extern "C" MetadataFunction *metadata_getDuplicates(MetadataFunction *f) {
  return f != NULL ? f->duplicates : NULL;
}

extern "C" int metadata_hasDuplicates(MetadataFunction *f) {
  return f != NULL && f->duplicates != NULL;
}

/* The functions of ids 1 to the function count that pass the test. */
static Vector *list_functions(ProgramMetadata *md, int (*test)(MetadataFunction *), int report_gaps) {
  if (md == NULL)
    return NULL;
  Vector *v = vec_new();
  if (v == NULL) {
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  // Ids run from 1 upwards with each function added, so the count is also the highest id. A
  // missing id is asserted for the two cstack lists and passed over without a word for the others.
  uint32_t n = hash_count(md->functions.byname);
  for (uint32_t id = 1; id <= n; id++) {
    MetadataFunction *f = function_by_id(md, id);
    if (report_gaps)
      DB_ASSERT(f != NULL);
    if (f != NULL && test(f))
      vec_add(v, f);
  }
  return v;
}

extern "C" Vector *metadata_listCstackFunctions(ProgramMetadata *md) {
  return list_functions(
      md, [](MetadataFunction *f) { return (int)(f->uses_cstack != 0); }, 1);
}

extern "C" Vector *metadata_listNonCstackFunctions(ProgramMetadata *md) {
  return list_functions(
      md, [](MetadataFunction *f) { return (int)(f->uses_cstack == 0); }, 1);
}

extern "C" Vector *metadata_listRecursiveFunctions(ProgramMetadata *md) {
  return list_functions(
      md, [](MetadataFunction *f) { return (int)(f->is_recursive != 0); }, 0);
}

extern "C" Vector *metadata_listExternFunctions(ProgramMetadata *md) {
  return list_functions(
      md, [](MetadataFunction *f) { return (int)(f->is_extern != 0); }, 0);
}

/* ==== Callee edges ====================================================== */

extern "C" MetadataCallee *metadata_addCallee(MetadataFunction *f, MetadataFunction *callee) {
  if (f == NULL)
    return NULL;
  ProgramMetadata *md = f->owner;
  if (callee == NULL) {
    fail(md, MDE_CALLEE_NO_FUNCTION);
    return NULL;
  }
  // The edge is written with the callee's id, and an id from another object would name a different
  // function or none.
  if (callee->owner != md) {
    fail(md, MDE_FOREIGN);
    return NULL;
  }
  // There is one edge for a caller and a callee: a repeated call returns the first edge with its
  // flags as they are. The search is linear, over the edges of this caller only.
  for (uint32_t i = 0; i < vec_size(f->callees); i++) {
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(f->callees, i);
    if (e != NULL && e->fcallee == callee)
      return e;
  }
  uint32_t id = take_id(&md->fcallees);
  // The slot of a new id has to be empty. An edge overwritten here would still stand in its
  // caller's vector but in no list that releases it.
  if (vec_elementAt(f->owner->fcallees.list, id) != NULL)
    db_assert("vec_elementAt(f->owner->fcallees.list, id) == NULL", __FILE__, __LINE__);
  MetadataCallee *e = (MetadataCallee *)zero_alloc(sizeof(MetadataCallee));
  if (e == NULL) {
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  e->id = id;
  e->fcallee = callee;
  e->fcaller = f;
  // The section's list owns the edge, the caller's vector only refers to it. Both need it: the
  // list for writing and release, the vector for the walks and for the ids in the function's
  // entry.
  vec_setAt(md->fcallees.list, e, id);
  vec_add(f->callees, e);
  return e;
}

extern "C" uint32_t metadata_countCallees(MetadataFunction *f) {
  return f != NULL ? vec_size(f->callees) : 0;
}

extern "C" MetadataCallee *metadata_calleeAt(MetadataFunction *f, uint32_t index) {
  if (f == NULL)
    return NULL;
  // An index past the end leaves a code, so a loop should stop at metadata_countCallees and not
  // run until NULL.
  if (index >= vec_size(f->callees)) {
    fail(f->owner, MDE_NO_SUCH_CALLEE);
    return NULL;
  }
  return (MetadataCallee *)vec_elementAt(f->callees, index);
}

/* Edge flags are kept as 0 or 1: files carry them so, and a file the
 * writer made must read back to the same bytes. */
extern "C" int metadata_setArgCall(MetadataCallee *e, int flag) {
  if (e == NULL)
    return 0;
  e->arg_call = flag_byte(flag) != 0;
  return 1;
}

extern "C" int metadata_isArgCall(MetadataCallee *e) {
  return e != NULL && e->arg_call != 0;
}

extern "C" int metadata_setIndirectCall(MetadataCallee *e, int flag) {
  if (e == NULL)
    return 0;
  e->indirect_call = flag_byte(flag) != 0;
  return 1;
}

extern "C" int metadata_isIndirectCall(MetadataCallee *e) {
  return e != NULL && e->indirect_call != 0;
}

extern "C" MetadataFunction *metadata_getCalleeFunction(MetadataCallee *e) {
  if (e == NULL)
    return NULL;
  MetadataCallee *callee = e;
  // metadata_addCallee sets the target at once. During a read it stays NULL until the function
  // list is complete.
  DB_ASSERT(callee->fcallee != NULL);
  return callee->fcallee;
}

extern "C" MetadataFunction *metadata_getCallerFunction(MetadataCallee *e) {
  if (e == NULL)
    return NULL;
  MetadataCallee *callee = e;
  // Set by metadata_addCallee, or on reading by the function entry that lists the edge. An edge
  // read from a file that no function lists has no caller.
  DB_ASSERT(callee->fcaller != NULL);
  return callee->fcaller;
}

/* ==== Interrupt levels and roots ======================================== */

extern "C" InterruptLevel *metadata_addIntLevel(ProgramMetadata *md, uint32_t mask) {
  if (md == NULL)
    return NULL;
  // One level stands for one bit, so 0 and 0x6 are both refused.
  if (mask == 0 || more_than_one_bit(mask)) {
    fail(md, MDE_BAD_MASK);
    return NULL;
  }
  // The bit number is the slot: 0x10 gives slot 4. The list therefore has at most 32 slots, and
  // asking twice for one mask finds the same level.
  uint32_t slot = low_bit(mask);
  InterruptLevel *l = (InterruptLevel *)vec_elementAt(md->intlvls.list, slot);
  if (l != NULL)
    return l;
  // Ids number the levels in the order they are added and say nothing about the slot.
  uint32_t id = take_id(&md->intlvls);
  l = (InterruptLevel *)zero_alloc(sizeof(InterruptLevel));
  Vector *roots = l != NULL ? vec_new() : NULL;
  if (l == NULL || roots == NULL) {
    free(l);
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  l->id = id;
  l->mask = mask;
  l->roots = roots;
  l->owner = md;
  vec_setAt(md->intlvls.list, l, slot);
  return l;
}

extern "C" InterruptLevel *metadata_findIntLevel(ProgramMetadata *md, uint32_t mask) {
  if (md == NULL)
    return NULL;
  if (mask == 0) {
    fail(md, MDE_BAD_MASK);
    return NULL;
  }
  // With several bits set the lowest one decides: 0x6 looks in slot 1 only.
  // metadata_hasAnyIntLevel looks at each bit.
  return (InterruptLevel *)vec_elementAt(md->intlvls.list, low_bit(mask));
}

extern "C" int metadata_hasAnyIntLevel(ProgramMetadata *md, uint32_t mask) {
  if (md == NULL)
    return 0;
  if (mask == 0)
    return fail(md, MDE_BAD_MASK);
  // 0x5 looks in slots 0 and 2 and stops at the first level found. The unsigned 1u keeps the shift
  // to bit 31 defined.
  for (uint32_t bit = 0; bit < 32; bit++)
    if ((mask & (1u << bit)) != 0 && vec_elementAt(md->intlvls.list, bit) != NULL)
      return 1;
  return 0;
}

extern "C" InterruptLevel *metadata_intLevelAt(ProgramMetadata *md, int slot) {
  // slot is the bit number of the level's mask; an empty slot and a negative number both give
  // NULL.
  return md != NULL ? (InterruptLevel *)index_at(md->intlvls.list, slot) : NULL;
}

extern "C" uint32_t metadata_getIntLevelMask(InterruptLevel *l) {
  return l != NULL ? l->mask : 0;
}

extern "C" int metadata_setIntLevelName(InterruptLevel *l, const char *name) {
  if (l == NULL || !check_string(l->owner, name))
    return 0;
  l->name = cache_string(name);
  return 1;
}

extern "C" const char *metadata_getIntLevelName(InterruptLevel *l) {
  return l != NULL ? l->name : NULL;
}

extern "C" uint32_t metadata_getIntLevelHwUsed(InterruptLevel *l) {
  return l != NULL ? l->hwstack.used : 0;
}

extern "C" uint32_t metadata_getIntLevelSwUsed(InterruptLevel *l) {
  return l != NULL ? l->swstack.used : 0;
}

extern "C" int metadata_setIntLevelSwAlloc(InterruptLevel *l, uint32_t bytes) {
  if (l == NULL)
    return 0;
  // Changed by this setter alone: the root setters raise the used figures but leave alloc as it
  // is.
  l->swstack.alloc = bytes;
  return 1;
}

extern "C" uint32_t metadata_getIntLevelSwAlloc(InterruptLevel *l) {
  return l != NULL ? l->swstack.alloc : 0;
}

extern "C" MetadataRoot *metadata_addRoot(InterruptLevel *l, MetadataFunction *f) {
  if (l == NULL)
    return NULL;
  ProgramMetadata *md = l->owner;
  if (f == NULL) {
    fail(md, MDE_ROOT_NO_FUNCTION);
    return NULL;
  }
  if (f->owner != md) {
    fail(md, MDE_FOREIGN);
    return NULL;
  }
  // One root per function within a level. The same function may be a root of another level too, as
  // a separate record with its own id and stack figures.
  for (uint32_t i = 0; i < vec_size(l->roots); i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(l->roots, i);
    if (r != NULL && r->function == f)
      return r;
  }
  uint32_t id = take_id(&md->introots);
  MetadataRoot *r = (MetadataRoot *)zero_alloc(sizeof(MetadataRoot));
  if (r == NULL) {
    fail(md, MDE_NO_MEMORY);
    return NULL;
  }
  r->id = id;
  r->function = f;
  r->ilvl = l;
  // As with edges, the section's list owns the root and the level's vector refers to it.
  vec_setAt(md->introots.list, r, id);
  vec_add(l->roots, r);
  return r;
}

extern "C" uint32_t metadata_countRoots(InterruptLevel *l) {
  return l != NULL ? vec_size(l->roots) : 0;
}

extern "C" MetadataRoot *metadata_rootAt(InterruptLevel *l, int index) {
  return l != NULL ? (MetadataRoot *)index_at(l->roots, index) : NULL;
}

extern "C" InterruptLevel *metadata_getRootIntLevel(MetadataRoot *r) {
  if (r == NULL)
    return NULL;
  // metadata_addRoot sets the level at once; a root read from a file has one only if a level entry
  // listed it.
  DB_ASSERT(r->ilvl != NULL);
  return r->ilvl;
}

extern "C" MetadataFunction *metadata_getRootFunction(MetadataRoot *r) {
  if (r == NULL)
    return NULL;
  DB_ASSERT(r->function != NULL);
  return r->function;
}

extern "C" int metadata_setRootHwUsed(MetadataRoot *r, uint32_t levels) {
  if (r == NULL)
    return 0;
  r->hwstack.used = levels;
  DB_ASSERT(r->ilvl != NULL);
  // The level keeps the highest figure its roots have reported. Roots set to 5 and then 3 leave it
  // at 5, and lowering the first root to 2 afterwards does not bring it down.
  if (r->ilvl != NULL && levels > r->ilvl->hwstack.used)
    r->ilvl->hwstack.used = levels;
  return 1;
}

extern "C" uint32_t metadata_getRootHwUsed(MetadataRoot *r) {
  return r != NULL ? r->hwstack.used : 0;
}

extern "C" int metadata_setRootSwUsed(MetadataRoot *r, uint32_t bytes) {
  if (r == NULL)
    return 0;
  r->swstack.used = bytes;
  // The same high-water mark for the software stack: the level's figure rises with its roots and
  // does not fall.
  if (r->ilvl != NULL && bytes > r->ilvl->swstack.used)
    r->ilvl->swstack.used = bytes;
  return 1;
}

extern "C" uint32_t metadata_getRootSwUsed(MetadataRoot *r) {
  return r != NULL ? r->swstack.used : 0;
}

/* ==== Symbols =========================================================== */

extern "C" MetadataSymbol *metadata_newSymbol(void) {
  // The symbol belongs to no object yet and stays with the caller until metadata_putSymbol appends
  // it. Its id is 0, which has to change before the symbol can be written.
  return (MetadataSymbol *)zero_alloc(sizeof(MetadataSymbol));
}

static int usable(const char *s) {
  return s != NULL && s[0] != '\0';
}

extern "C" MetadataSymbol *metadata_makeSymbol(uint32_t id, const char *lexname, const char *basename,
                                               uint32_t size, uint64_t address, uint64_t flags,
                                               const char *file, uint32_t line) {
  // No object is at hand to take a code, so a NULL or empty string shows only in the NULL result.
  if (!usable(lexname) || !usable(basename) || !usable(file))
    return NULL;
  MetadataSymbol *s = metadata_newSymbol();
  s->id = id;
  s->lexname = cache_string(lexname);
  s->basename = cache_string(basename);
  s->size = size;
  s->address = address;
  s->flags = flags;
  s->file = cache_string(file);
  s->line = line;
  return s;
}

/* A string for a symbol: codes only once the symbol has an owner. */
static int set_symbol_string(MetadataSymbol *s, const char **field, const char *value) {
  // This test has to come first: the callers pass a NULL field together with a NULL symbol.
  if (s == NULL)
    return 0;
  if (value == NULL)
    return fail(s->owner, MDE_NULL_ARG);
  if (value[0] == '\0')
    return fail(s->owner, MDE_EMPTY_STRING);
  *field = cache_string(value);
  return 1;
}

extern "C" int metadata_setSymbolId(MetadataSymbol *s, uint32_t id) {
  if (s == NULL)
    return 0;
  // The caller chooses the ids. They are what metadata_putSymbol, metadata_findSymbol and
  // metadata_removeSymbol go by, and 0 is refused when the object is written.
  s->id = id;
  return 1;
}

extern "C" uint32_t metadata_getSymbolId(MetadataSymbol *s) {
  return s != NULL ? s->id : 0;
}

extern "C" int metadata_setSymbolLexname(MetadataSymbol *s, const char *lexname) {
  return set_symbol_string(s, s != NULL ? &s->lexname : NULL, lexname);
}

extern "C" const char *metadata_getSymbolLexname(MetadataSymbol *s) {
  return s != NULL ? s->lexname : NULL;
}

extern "C" int metadata_setSymbolBasename(MetadataSymbol *s, const char *basename) {
  return set_symbol_string(s, s != NULL ? &s->basename : NULL, basename);
}

extern "C" const char *metadata_getSymbolBasename(MetadataSymbol *s) {
  return s != NULL ? s->basename : NULL;
}

extern "C" int metadata_setSymbolFile(MetadataSymbol *s, const char *file) {
  return set_symbol_string(s, s != NULL ? &s->file : NULL, file);
}

extern "C" const char *metadata_getSymbolFile(MetadataSymbol *s) {
  return s != NULL ? s->file : NULL;
}

extern "C" int metadata_setSymbolSize(MetadataSymbol *s, uint32_t bytes) {
  if (s == NULL)
    return 0;
  s->size = bytes;
  return 1;
}

extern "C" uint32_t metadata_getSymbolSize(MetadataSymbol *s) {
  return s != NULL ? s->size : 0;
}

extern "C" int metadata_setSymbolAddress(MetadataSymbol *s, uint64_t address) {
  if (s == NULL)
    return 0;
  s->address = address;
  return 1;
}

extern "C" uint64_t metadata_getSymbolAddress(MetadataSymbol *s) {
  return s != NULL ? s->address : 0;
}

extern "C" int metadata_addSymbolFlags(MetadataSymbol *s, uint64_t flags) {
  if (s == NULL)
    return 0;
  // Adds bits to those already set: 0x1 and then 0x4 give 0x5. No function here takes a bit away.
  s->flags |= flags;
  return 1;
}

extern "C" uint64_t metadata_getSymbolFlags(MetadataSymbol *s) {
  return s != NULL ? s->flags : 0;
}

extern "C" int metadata_setSymbolLine(MetadataSymbol *s, uint32_t line) {
  if (s == NULL)
    return 0;
  s->line = line;
  return 1;
}

extern "C" uint32_t metadata_getSymbolLine(MetadataSymbol *s) {
  return s != NULL ? s->line : 0;
}

extern "C" MetadataSymbol *metadata_symbolAt(ProgramMetadata *md, int index) {
  return md != NULL ? (MetadataSymbol *)index_at(md->symbols.list, index) : NULL;
}

/* Index of the first symbol with the id, or -1. */
static int symbol_index(ProgramMetadata *md, uint32_t id) {
  // Symbols are kept in the order they came and not filed by id as functions are, so finding one
  // means looking through the list.
  for (uint32_t i = 0; i < vec_size(md->symbols.list); i++) {
    MetadataSymbol *t = (MetadataSymbol *)vec_elementAt(md->symbols.list, i);
    if (t != NULL && t->id == id)
      return (int)i;
  }
  return -1;
}

extern "C" int metadata_putSymbol(ProgramMetadata *md, MetadataSymbol *s) {
  if (md == NULL || s == NULL)
    return 0;
  /* A symbol in two tables would be released twice. */
  if (s->owner != NULL && s->owner != md)
    return fail(md, MDE_FOREIGN);
  /* A symbol already in the table is found by its own id at the latest, so
   * it is never appended twice. */
  int i = symbol_index(md, s->id);
  // An unknown id: the object takes the symbol itself and releases it in metadata_free, so the
  // caller must not free it.
  if (i < 0) {
    s->owner = md;
    vec_add(md->symbols.list, s);
    return 1;
  }
  // A known id: the contents go into the record already in the table, and pointers to that record
  // stay valid. s itself is not taken over, so a separate s remains with the caller.
  MetadataSymbol *t = (MetadataSymbol *)vec_elementAt(md->symbols.list, (uint32_t)i);
  t->id = s->id;
  t->lexname = s->lexname;
  t->basename = s->basename;
  t->size = s->size;
  t->address = s->address;
  // Flags add up while the other fields are replaced: 0x1 in the table and 0x4 in s give 0x5.
  t->flags |= s->flags;
  t->file = s->file;
  t->line = s->line;
  t->owner = md;
  return 1;
}

extern "C" int metadata_findSymbol(ProgramMetadata *md, MetadataSymbol *s) {
  if (md == NULL || s == NULL)
    return 0;
  // Compared by id alone, so s may be a separate record that carries just the id. The answer is
  // the index in the list, or -1 for an id the table does not hold.
  return symbol_index(md, s->id);
}

extern "C" int metadata_removeSymbol(ProgramMetadata *md, MetadataSymbol *s) {
  if (md == NULL || s == NULL)
    return 0;
  int i = symbol_index(md, s->id);
  if (i < 0)
    return 0;
  MetadataSymbol *t = (MetadataSymbol *)vec_elementAt(md->symbols.list, (uint32_t)i);
  vec_removeAt(md->symbols.list, (uint32_t)i);
  // The record is not freed. Without an owner it counts as belonging to no object, and
  // metadata_putSymbol accepts it again, for another object too.
  t->owner = NULL;
  return 1;
}

/* ==== Call-graph walks ================================================== */

/* A function the walk has entered and whose callees it is descending into:
 * next is the index of the next edge to follow, n the callee count when it
 * was entered. The depth of frame k is the walk's depth + k. */
typedef struct WalkFrame {
  MetadataFunction *f;
  uint32_t next;
  uint32_t n;
} WalkFrame;

// A stack on the heap, so a long chain of calls costs memory and not depth of the C stack. It
// starts with no frames at all, and popping only lowers count.
typedef struct WalkStack {
  WalkFrame *frames;
  uint32_t count;
  uint32_t capacity;
} WalkStack;

static void walk_push(WalkStack *s, MetadataFunction *f, uint32_t n) {
  if (s->count == s->capacity) {
    // Room for 64 frames at first, then doubled: the 65th push moves 64 frames into a block of
    // 128.
    uint32_t cap = s->capacity != 0 ? s->capacity * 2 : 64;
    WalkFrame *frames = (WalkFrame *)zero_alloc((size_t)cap * sizeof(WalkFrame));
    // On the first push frames is NULL, which memcpy must not be given.
    if (s->count != 0)
      memcpy(frames, s->frames, (size_t)s->count * sizeof(WalkFrame));
    free(s->frames);
    s->frames = frames;
    s->capacity = cap;
  }
  WalkFrame *fr = &s->frames[s->count++];
  fr->f = f;
  fr->next = 0;
  fr->n = n;
}

/* Enters f, which is in visited already: reports all its edges at depth.
 * 0 when the visitor stopped the walk; *n receives the callee count. */
static int walk_enter(MetadataFunction *f, MetadataVisitor visit, uint32_t depth, void *ctx, uint32_t *n) {
  *n = vec_size(f->callees);
  // The number of edges is fixed on entry, so those a visitor adds to f meanwhile are not
  // reported. If the visitor shortens the list, the remaining calls get a NULL edge, which a
  // visitor has to expect.
  for (uint32_t i = 0; i < *n; i++) {
    MetadataCallee *e = NULL;
    if (i < vec_size(f->callees))
      e = (MetadataCallee *)vec_elementAt(f->callees, i);
    else
      fail(f->owner, MDE_NO_SUCH_CALLEE);
    if (!visit(e, depth, ctx))
      return 0;
  }
  return 1;
}

extern "C" int metadata_walkCallees(MetadataFunction *f, MetadataVisitor visit, uint32_t depth, void *ctx,
                                    PointerSet *visited, int *stopped) {
  // With no function, visitor or set there is nothing to walk, which counts as a walk that ran to
  // its end; no code is set.
  if (f == NULL)
    return 1;
  if (visit == NULL || visited == NULL)
    return 1;
  WalkStack st = {NULL, 0, 0};
  int result = 1;
  uint32_t n;
  // Marked before its edges are looked at, so a cycle that leads back to f is reported as an edge
  // but f is not entered again. The set must outlive the call; sharing it between calls skips
  // functions seen earlier.
  ptrset_add(visited, f);
  if (!walk_enter(f, visit, depth, ctx, &n)) {
    result = 0;
  } else if (n != 0) {
    walk_push(&st, f, n);
  }
  while (result && st.count != 0) {
    // top points into frames, which walk_push may replace. The index is advanced and the function
    // copied out before that, and top is not used after a push.
    WalkFrame *top = &st.frames[st.count - 1];
    if (top->next >= top->n) {
      st.count--;
      continue;
    }
    uint32_t i = top->next++;
    MetadataFunction *g = top->f;
    // A visitor may have shortened the callee list since n was taken on entry.
    if (i >= vec_size(g->callees))
      continue;
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(g->callees, i);
    MetadataFunction *c = e != NULL ? e->fcallee : NULL;
    /* One search both tests and marks: the add answers 1 only for a
     * function that was not visited yet. */
    if (c == NULL || ptrset_add(visited, c) != (void *)1)
      continue;
    uint32_t cn;
    // st.count open frames lie above c. If A calls B and C, and B calls C, the edges of A are
    // reported at depth 0, those of B at 1 and those of C at 2, since C is first entered through
    // B. The second edge of A then finds C visited.
    if (!walk_enter(c, visit, depth + st.count, ctx, &cn))
      result = 0;
    else if (cn != 0)
      walk_push(&st, c, cn);
  }
  free(st.frames);
  // Written only when the visitor stopped the walk, so the caller must set it to 0 beforehand.
  if (!result && stopped != NULL)
    *stopped = 1;
  return result;
}

/* One walk from f with a visited set of its own. 0 when no set could be
 * made (code 3); *stopped tells whether the visitor stopped it. */
static int walk_one(ProgramMetadata *md, MetadataFunction *f, MetadataVisitor visit, void *ctx,
                    int *stopped) {
  PointerSet *visited = ptrset_new(NULL);
  if (visited == NULL)
    return fail(md, MDE_NO_MEMORY);
  // A stop by the visitor is not a failure; it reaches the caller through stopped and not through
  // the result.
  metadata_walkCallees(f, visit, 0, ctx, visited, stopped);
  ptrset_destroy(visited);
  return 1;
}

extern "C" int metadata_walkFromFunction(MetadataFunction *f, MetadataVisitor visit, void *ctx) {
  if (f == NULL)
    return 0;
  if (visit == NULL)
    return fail(f->owner, MDE_NULL_ARG);
  int stopped = 0;
  // The answer is 1 also when the visitor stopped the walk early; 0 means that it could not be
  // started.
  return walk_one(f->owner, f, visit, ctx, &stopped);
}

extern "C" int metadata_walkFromRoot(MetadataRoot *r, MetadataVisitor visit, void *ctx) {
  if (r == NULL || r->function == NULL)
    return 0;
  return metadata_walkFromFunction(r->function, visit, ctx);
}

/* Walks from every root of l; 0 only when no visited set could be made. */
static int walk_level(ProgramMetadata *md, InterruptLevel *l, MetadataVisitor visit, void *ctx,
                      int *stopped) {
  // walk_one gives each root a visited set of its own, so a function reached from two roots is
  // reported for both. A stop in one walk also ends the roots after it.
  for (uint32_t i = 0; i < vec_size(l->roots) && !*stopped; i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(l->roots, i);
    if (r == NULL || r->function == NULL)
      continue;
    if (!walk_one(md, r->function, visit, ctx, stopped))
      return 0;
  }
  return 1;
}

extern "C" int metadata_walkIntLevel(InterruptLevel *l, MetadataVisitor visit, void *ctx) {
  if (l == NULL)
    return 0;
  if (visit == NULL)
    return fail(l->owner, MDE_NULL_ARG);
  int stopped = 0;
  return walk_level(l->owner, l, visit, ctx, &stopped);
}

extern "C" int metadata_walkAllRoots(ProgramMetadata *md, MetadataVisitor visit, void *ctx) {
  if (md == NULL)
    return 0;
  if (visit == NULL)
    return fail(md, MDE_NULL_ARG);
  int stopped = 0;
  // Levels are taken in slot order, the lowest mask bit first, and one stopped flag covers them
  // all.
  for (uint32_t i = 0; i < vec_size(md->intlvls.list) && !stopped; i++) {
    InterruptLevel *l = (InterruptLevel *)vec_elementAt(md->intlvls.list, i);
    if (l != NULL && !walk_level(md, l, visit, ctx, &stopped))
      return 0;
  }
  return 1;
}

/* ==== Text dump ========================================================= */

static const char kRule[] =
    "================================================================================";

static void dump_bytes(FILE *fp, const void *p, size_t n) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++) {
    // Printable ASCII, the space included, appears as a quoted character and other bytes as two
    // hex digits, so the padding of a magic and the newlines of the title can be seen: a newline
    // shows as 0A.
    if (b[i] >= 0x20 && b[i] <= 0x7E)
      fprintf(fp, " '%c'", b[i]);
    else
      fprintf(fp, " %02X", b[i]);
  }
  fputc('\n', fp);
}

// Absent strings are held as NULL, which must not reach a %s.
static const char *or_text(const char *s, const char *absent) {
  return s != NULL ? s : absent;
}

static void dump_attrs(FILE *fp, MetadataAttrSection *a, const char *title) {
  fprintf(fp, "%s\n%s:\n\tmagic :", kRule, title);
  dump_bytes(fp, a->magic, MD_MAGIC_SIZE);
  fprintf(fp, "\tcount : %u\n", a->count);
  // The attributes appear in the order a file has them, since both go through attr_next.
  for (MetadataAttr *at = attr_next(a, NULL); at != NULL; at = attr_next(a, at))
    fprintf(fp, "\t\t%s => 0x%llX\n", or_text(at->name, ""), (unsigned long long)at->value);
}

static void dump_edges(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->fcallees.list;
  fprintf(fp, "%s\nFCALLEES:\n\tmagic :", kRule);
  dump_bytes(fp, md->fcallees.magic, MD_MAGIC_SIZE);
  uint32_t slots = list_slots(list);
  // Slot 0 holds no edge and is taken off: ids 1 to 3 occupy 4 slots and print as 3.
  fprintf(fp, "\tcount : %u\n", slots != 0 ? slots - 1 : 0);
  for (uint32_t i = 0; i < slots; i++) {
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(list, i);
    if (e == NULL)
      continue;
    fprintf(fp, "\tcallee: (%u)\n", e->id);
    // An object whose read stopped early can still be dumped, so an edge may have no target yet.
    fprintf(fp, "\t\tfunction      : (%u) %s\n", e->fcallee != NULL ? e->fcallee->id : 0,
            e->fcallee != NULL ? or_text(e->fcallee->lexname, "<nothing>") : "<nothing>");
    fprintf(fp, "\t\targ call      : %u\n", (unsigned)e->arg_call);
    fprintf(fp, "\t\tindirect call : %u\n", (unsigned)e->indirect_call);
  }
}

static void dump_function(FILE *fp, MetadataFunction *f) {
  fprintf(fp, "\tFunction: (%u) %s\n", f->id, or_text(f->lexname, "<unknown>"));
  fprintf(fp, "\t\tintlevels       : 0x%X\n", f->intlevels);
  fputs("\t\tsource          : ", fp);
  if (f->source != NULL)
    fprintf(fp, "%s:%u\n", f->source, f->line);
  else
    fputs("<unknown>\n", fp);
  /* A file may give a function an empty, hence absent, name. */
  fprintf(fp, "\t\tname            : %s\n", or_text(f->name, "<unknown>"));
  fprintf(fp, "\t\ts/w stack used  : %u bytes\n", f->swstack);
  fprintf(fp, "\t\tuses cstack     : %u\n", (unsigned)f->uses_cstack);
  fprintf(fp, "\t\th/w stack used  : %u levels\n", f->hwstack);
  fprintf(fp, "\t\tis recursive    : %u\n", (unsigned)f->is_recursive);
  // Worked out from the interrupt mask; the record holds no such field.
  fprintf(fp, "\t\tis reentrant    : %u\n", (unsigned)more_than_one_bit(f->intlevels));
  // Shown as 0 or 1, whereas the flags around it show the byte as held.
  fprintf(fp, "\t\tis extern       : %u\n", f->is_extern != 0 ? 1u : 0u);
  fprintf(fp, "\t\thas extern call : %u\n", (unsigned)f->has_extern_call);
  fputs("\t\tduplicates      : ", fp);
  if (f->duplicates != NULL)
    fprintf(fp, "(%u) %s\n", f->duplicates->id, or_text(f->duplicates->lexname, "<unknown>"));
  else
    fputs("<nothing>\n", fp);
  uint32_t n = vec_size(f->callees);
  fprintf(fp, "\t\tcallees         : %u\n", n);
  for (uint32_t i = 0; i < n; i++) {
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(f->callees, i);
    if (e == NULL)
      continue;
    MetadataFunction *g = e->fcallee;
    fprintf(fp, "\t\t\t(%u) %s (%u)\n", e->id, g != NULL ? or_text(g->lexname, "<nothing>") : "<nothing>",
            g != NULL ? g->id : 0);
  }
}

static void dump_functions(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->functions.list;
  fprintf(fp, "%s\nFUNCTIONS:\n\tmagic :", kRule);
  dump_bytes(fp, md->functions.magic, MD_MAGIC_SIZE);
  fprintf(fp, "\tcount : %u\n", hash_count(md->functions.byname));
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataFunction *f = (MetadataFunction *)vec_elementAt(list, i);
    if (f != NULL)
      dump_function(fp, f);
  }
}

static void dump_roots(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->introots.list;
  fprintf(fp, "%s\nROOTS:\n\tmagic :", kRule);
  dump_bytes(fp, md->introots.magic, MD_MAGIC_SIZE);
  uint32_t slots = list_slots(list);
  // The same check as in write_roots: no slot or at least two are possible when roots are filed
  // under ids from 1.
  if (slots == 1)
    db_assert("cnt > 1", __FILE__, __LINE__);
  fprintf(fp, "\tcount : %u\n", slots > 1 ? slots - 1 : 0);
  for (uint32_t i = 0; i < slots; i++) {
    MetadataRoot *r = (MetadataRoot *)vec_elementAt(list, i);
    if (r == NULL)
      continue;
    MetadataFunction *f = r->function;
    fprintf(fp, "\troot : (%u)\n", r->id);
    fprintf(fp, "\t\tfunction : %s (%u)\n", f != NULL ? or_text(f->lexname, "<nothing>") : "<nothing>",
            f != NULL ? f->id : 0);
    fprintf(fp, "\t\thwstack.used : %u levels\n", r->hwstack.used);
    fprintf(fp, "\t\tswstack.used : %u bytes\n", r->swstack.used);
  }
}

static void dump_levels(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->intlvls.list;
  fprintf(fp, "%s\nINTLEVELS:\n\tmagic :", kRule);
  dump_bytes(fp, md->intlvls.magic, MD_MAGIC_SIZE);
  fprintf(fp, "\tcount : %u\n", vec_size(list));
  for (uint32_t i = 0; i < vec_size(list); i++) {
    InterruptLevel *l = (InterruptLevel *)vec_elementAt(list, i);
    // i is the bit number of the level's mask, and the number in parentheses behind it the id.
    // Empty slots are shown too, so the lines match the count above them.
    fprintf(fp, "\tinlevel: %u ", i);
    if (l == NULL) {
      fputs("<undefined>\n", fp);
      continue;
    }
    fprintf(fp, "(%u)\n", l->id);
    fprintf(fp, "\t\tmask          : 0x%X\n", l->mask);
    fprintf(fp, "\t\tname          : \"%s\"\n", or_text(l->name, "<undefined>"));
    fprintf(fp, "\t\thwstack.used  : %u levels\n", l->hwstack.used);
    fprintf(fp, "\t\tswstack.used  : %u bytes\n", l->swstack.used);
    fprintf(fp, "\t\tswstack.alloc : %u bytes\n", l->swstack.alloc);
    uint32_t n = vec_size(l->roots);
    fprintf(fp, "\t\troots         : %u\n", n);
    for (uint32_t j = 0; j < n; j++) {
      MetadataRoot *r = (MetadataRoot *)vec_elementAt(l->roots, j);
      if (r == NULL)
        continue;
      MetadataFunction *f = r->function;
      fprintf(fp, "\t\t\t(%u) %s (%u)\n", r->id, f != NULL ? or_text(f->lexname, "<nothing>") : "<nothing>",
              f != NULL ? f->id : 0);
    }
  }
}

static void dump_symbols(ProgramMetadata *md, FILE *fp) {
  Vector *list = md->symbols.list;
  fprintf(fp, "%s\nSYMBOLS:\n\tmagic :", kRule);
  dump_bytes(fp, md->symbols.magic, MD_MAGIC_SIZE);
  fprintf(fp, "\tcount : %u\n", vec_size(list));
  for (uint32_t i = 0; i < vec_size(list); i++) {
    MetadataSymbol *s = (MetadataSymbol *)vec_elementAt(list, i);
    // i is the position in the list, the number accepted by metadata_symbolAt; the symbol's id
    // follows in parentheses.
    fprintf(fp, "\tsymbol: %u ", i);
    if (s == NULL) {
      fputs("<undefined>\n", fp);
      continue;
    }
    fprintf(fp, "(%u)\n", s->id);
    fprintf(fp, "\t\tlexname       : \"%s\"\n", or_text(s->lexname, "<undefined>"));
    fprintf(fp, "\t\tbasename      : \"%s\"\n", or_text(s->basename, "<undefined>"));
    fprintf(fp, "\t\tsize          : %u bytes\n", s->size);
    fprintf(fp, "\t\taddress       : %llX\n", (unsigned long long)s->address);
    fprintf(fp, "\t\tflags         : 0x%llX\n", (unsigned long long)s->flags);
    fprintf(fp, "\t\tfile          : \"%s\"\n", or_text(s->file, "<undefined>"));
    fprintf(fp, "\t\tline          : %u\n", s->line);
  }
}

extern "C" int metadata_dump(ProgramMetadata *md, FILE *fp) {
  if (md == NULL)
    return 0;
  if (fp == NULL)
    return fail(md, MDE_NULL_ARG);
  // The header and the sections come in file order, so a dump can be read alongside the file. The
  // 1 at the end says that the arguments were usable; the stream is not tested.
  fprintf(fp, "QZ5 METADATA DUMP\n%s\nHEADER:\n\tmagic        :", kRule);
  dump_bytes(fp, md->magic, MD_MAGIC_SIZE);
  fputs("\ttitle:       :", fp);
  dump_bytes(fp, md->title, MD_TITLE_SIZE);
  fprintf(fp, "\tversion.major: %hu\n", md->version.major);
  fprintf(fp, "\tversion.minor: %hu\n", md->version.minor);
  fputs("\treserved     :", fp);
  dump_bytes(fp, md->reserved, MD_RESERVED_SIZE);
  dump_attrs(fp, &md->genattrs, "GENERAL ATTRIBUTES");
  dump_attrs(fp, &md->prfattrs, "PRINTF ATTRIBUTES");
  dump_attrs(fp, &md->scfattrs, "SCANF ATTRIBUTES");
  dump_edges(md, fp);
  dump_functions(md, fp);
  dump_roots(md, fp);
  dump_levels(md, fp);
  dump_symbols(md, fp);
  fprintf(fp, "%s\n", kRule);
  return 1;
}
