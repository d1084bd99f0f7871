// Program-metadata accessors, error codes and call-graph walks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "metadata.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

namespace {

// Owns one metadata object for the length of a scope, so it is freed even when an ASSERT leaves
// the test early. The conversion operator lets an Md be handed directly to the metadata_
// functions, while md.md gives the raw pointer for field access and owner checks. Don't copy an
// Md: both copies would free the same object.
struct Md {
  ProgramMetadata *md = metadata_new();
  ~Md() {
    metadata_free(md);
  }
  operator ProgramMetadata *() const {
    return md;
  }
};

// Takes over the list: the strings are copied out first and the vector is then destroyed, so a
// call can wrap a metadata_list function directly without leaking. The list must not be null or
// used again afterwards.
std::vector<std::string> names_of(Vector *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back((const char *)vec_elementAt(v, i));
  vec_destroy(v);
  return out;
}

// Same contract as names_of, for lists of MetadataFunction pointers. Only the vector goes; the
// functions stay with their metadata object, so several lists can be taken from it in a row.
std::vector<std::string> lexnames_of(Vector *v) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vec_size(v); i++)
    out.push_back(((MetadataFunction *)vec_elementAt(v, i))->lexname);
  vec_destroy(v);
  return out;
}

// ---- Errors, version, title ----------------------------------------------

TEST(MetadataErrors, TextsAndStickyCodes) {
  // The position in this array is the error code, so the order matters. The bare numbers in later
  // tests refer to it: 1 is a null argument, 14 a bad line number, 29 foreign metadata. Texts are
  // compared character by character.
  const char *texts[] = {"OK",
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
                         "Foreign metadata"};
  for (unsigned i = 0; i < 30; i++)
    EXPECT_STREQ(metadata_errorText(i), texts[i]) << i;
  // 30 is the first code past the table and 0xFFFFFFFF the largest possible one, which would turn
  // into index -1 if the bounds check were signed.
  for (unsigned code : {30u, 31u, 32u, 1000u, 0xFFFFFFFFu})
    EXPECT_STREQ(metadata_errorText(code), "Unknown error");

  Md md;
  EXPECT_EQ(metadata_getError(md), 0);
  // A failing call records its code in the object, and it stays until metadata_clearError or a
  // later failure replaces it. A nonzero code therefore doesn't mean that the latest call failed;
  // the return value tells that.
  EXPECT_EQ(metadata_addFunction(md, nullptr), nullptr);
  EXPECT_EQ(metadata_getError(md), 1);
  EXPECT_NE(metadata_addFunction(md, "f"), nullptr);  // success leaves the code
  EXPECT_EQ(metadata_getError(md), 1);
  EXPECT_EQ(metadata_clearError(md), 0);
  EXPECT_EQ(metadata_getError(md), 0);
  // Without an object there is nowhere to read a code from, so the functions answer 1 themselves,
  // the null-argument code. Freeing null is accepted and answers 0.
  EXPECT_EQ(metadata_getError(nullptr), 1);
  EXPECT_EQ(metadata_clearError(nullptr), 1);
  EXPECT_EQ(metadata_free(nullptr), 0);
}

TEST(MetadataErrors, VersionAndTitle) {
  const char *v = metadata_versionText();
  EXPECT_STREQ(v, "2.40");
  // Compares pointers, not text: repeated calls must hand out the same string, so callers have
  // nothing to release.
  EXPECT_EQ(metadata_versionText(), v);
  Md md;
  EXPECT_STREQ(metadata_getTitle(md), "\nTovrane Selvik QZ5 V2.40 program metadata\nMetadata format V1.1\n");
  // Passing the title through the string cache gives back the same pointer, which shows that the
  // title is itself a cached string.
  EXPECT_EQ(metadata_getTitle(md), cache_string(metadata_getTitle(md)));
  // Major and minor are those of the metadata format, 1.1 in the title's second line, and not the
  // 2.40 of the program.
  EXPECT_EQ(metadata_getVersionMajor(md), 1);
  EXPECT_EQ(metadata_getVersionMinor(md), 1);
  EXPECT_EQ(md.md->strbuff.size, 128u);
}

// ---- Attributes ------------------------------------------------------------

TEST(MetadataAttrs, NamedAttributesAndDefaults) {
  Md md;
  // An unset stbisypw reads as 1, even without an object, whereas the other two attributes read
  // here default to 0. Only the has function tells a default from a stored value.
  EXPECT_EQ(metadata_getStbisypw(md), 1u);
  EXPECT_EQ(metadata_getStbisypw(nullptr), 1u);
  EXPECT_EQ(metadata_hasStbisypw(md), 0);
  EXPECT_EQ(metadata_getStkopt(md), 0u);
  EXPECT_EQ(metadata_getOptimlevel(md), 0);

  // Storing 0 must override the default of 1, so the getter has to go by whether the attribute is
  // present and not by whether its value is nonzero.
  EXPECT_EQ(metadata_setStbisypw(md, 0), 1);
  EXPECT_EQ(metadata_getStbisypw(md), 0u);
  EXPECT_EQ(metadata_hasStbisypw(md), 1);
  EXPECT_EQ(metadata_setStkopt(md, 0xFFFFFFFFu), 1);
  // The named setters write to the general attribute table under the plain name. Its values are 64
  // bits wide, so a 32-bit value with its top bit set shows which way it was widened.
  EXPECT_EQ(metadata_getGeneralAttr(md, "stkopt"), 0xFFFFFFFFull);  // zero-extended
  EXPECT_EQ(metadata_setStkguideopt(md, 4), 1);
  EXPECT_EQ(metadata_getStkguideopt(md), 4u);
  EXPECT_EQ(metadata_setDebuggerHwstk(md, 5), 1);
  EXPECT_EQ(metadata_getDebuggerHwstk(md), 5u);
  EXPECT_EQ(metadata_hasDebuggerHwstk(md), 1);
  EXPECT_EQ(metadata_setHwstkSize(md, 31), 1);
  EXPECT_EQ(metadata_getHwstkSize(md), 31u);
  EXPECT_EQ(metadata_hasHwstkSize(md), 1);
  EXPECT_EQ(metadata_hasStkguideopt(md), 1);
  EXPECT_EQ(metadata_hasStkopt(md), 1);

  // Two new objects are needed because the table keeps the first value stored under a name: a
  // second metadata_setOptimlevel on the same object would not change what is read.
  Md a, b;
  metadata_setOptimlevel(a, -1);
  EXPECT_EQ(metadata_getOptimlevel(a), -1);
  EXPECT_EQ(metadata_getGeneralAttr(a, "optimlevel"), ~0ull);  // sign-extended
  EXPECT_EQ(metadata_hasOptimlevel(a), 1);
  // Only the low byte is kept, as a signed value: 300 is 0x12C, and 0x2C is 44. The cut is silent,
  // with no error code.
  metadata_setOptimlevel(b, 300);
  EXPECT_EQ(metadata_getOptimlevel(b), 44);
  EXPECT_EQ(metadata_getError(md), 0);
}

TEST(MetadataAttrs, TablesKeepTheFirstValueAndRefuseBadNames) {
  Md md;
  EXPECT_EQ(metadata_setGeneralAttr(md, "x", 1), 1);
  // Setting a name that already exists answers 1 like a real insertion, yet the value stays 1 and
  // the count doesn't grow. Success here means that the name is present, not that the new value
  // was taken.
  EXPECT_EQ(metadata_setGeneralAttr(md, "x", 2), 1);
  EXPECT_EQ(metadata_getGeneralAttr(md, "x"), 1u);
  EXPECT_EQ(metadata_countGeneralAttrs(md), 1u);
  // A missing attribute reads as 0 and raises no error, so a stored 0 can be told from absence
  // only with the has function.
  EXPECT_EQ(metadata_getGeneralAttr(md, "absent"), 0u);
  EXPECT_EQ(metadata_getError(md), 0);

  EXPECT_EQ(metadata_setPrintfAttr(md, nullptr, 1), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  // The code is not cleared after the null name above, so reading 2 also shows that a newer
  // failure replaces an older code.
  EXPECT_EQ(metadata_setScanfAttr(md, "", 1), 0);
  EXPECT_EQ(metadata_getError(md), 2);
  metadata_clearError(md);
  // Queries record a null name as well. Their 0 looks just like a plain "not there", and only the
  // error code separates the two.
  EXPECT_EQ(metadata_hasPrintfAttr(md, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  metadata_clearError(md);
  EXPECT_EQ(metadata_getScanfAttr(md, nullptr), 0u);
  EXPECT_EQ(metadata_getError(md), 1);
  EXPECT_EQ(metadata_setGeneralAttr(nullptr, "x", 1), 0);

  // The lists follow the 23-bucket table: "%d" (bucket 2) before "%s"
  // (bucket 17), whatever the order of insertion.
  metadata_setPrintfAttr(md, "%s", 2);
  metadata_setPrintfAttr(md, "%d", 1);
  metadata_setScanfAttr(md, "%x", 3);
  EXPECT_EQ(names_of(metadata_listPrintfAttrs(md)), (std::vector<std::string>{"%d", "%s"}));
  EXPECT_EQ(names_of(metadata_listScanfAttrs(md)), (std::vector<std::string>{"%x"}));
  EXPECT_EQ(metadata_hasPrintfAttr(md, "%d"), 1);
  // The printf and scanf tables are separate: "%d" was added to the first only.
  EXPECT_EQ(metadata_hasScanfAttr(md, "%d"), 0);
  EXPECT_EQ(metadata_countPrintfAttrs(md), 2u);
  EXPECT_EQ(metadata_countScanfAttrs(md), 1u);
}

// ---- Functions -------------------------------------------------------------

TEST(MetadataFunctions, AddFindAndIds) {
  Md md;
  MetadataFunction *f = metadata_addFunction(md, "f");
  // Adding a known name gives back the existing function and uses up no id, which is why g gets id
  // 2 and not 3.
  EXPECT_EQ(metadata_addFunction(md, "f"), f);
  MetadataFunction *g = metadata_addFunction(md, "g");
  EXPECT_EQ(f->id, 1u);
  EXPECT_EQ(g->id, 2u);
  // Positions count from 0 but ids from 1, so the function at position 1 has id 2. Positions
  // outside the list give null without an error code, as the check for 0 at the end of this block
  // confirms.
  EXPECT_EQ(metadata_functionAt(md, 1), g);
  EXPECT_EQ(metadata_functionAt(md, 2), nullptr);
  EXPECT_EQ(metadata_functionAt(md, -1), nullptr);
  EXPECT_EQ(metadata_countFunctions(md), 2u);
  EXPECT_EQ(metadata_findFunction(md, "g"), g);
  EXPECT_EQ(metadata_findFunction(md, "h"), nullptr);
  EXPECT_EQ(metadata_hasFunction(md, "f"), 1);
  EXPECT_EQ(metadata_hasFunction(md, "h"), 0);
  EXPECT_STREQ(metadata_getLexname(f), "f");
  // Until metadata_setName is called, the display name falls back to the lexname.
  EXPECT_STREQ(metadata_getName(f), "f");
  EXPECT_EQ(f->owner, md.md);
  EXPECT_EQ(metadata_getError(md), 0);

  EXPECT_EQ(metadata_addFunction(md, ""), nullptr);
  EXPECT_EQ(metadata_getError(md), 2);
  EXPECT_EQ(metadata_findFunction(md, nullptr), nullptr);
  EXPECT_EQ(metadata_getError(md), 1);
  metadata_clearError(md);
  EXPECT_EQ(metadata_hasFunction(md, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
}

TEST(MetadataFunctions, ManyFunctionsStayFindable) {
  Md md;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; i++)
    names.push_back(cache_string(("fn" + std::to_string(i)).c_str()));
  // The vector holds std::string copies, so the cached pointer is fetched again for the insertion.
  // The lookups below pass the copies' own addresses and can succeed only if names are compared by
  // content.
  for (const auto &n : names)
    metadata_addFunction(md, cache_string(n.c_str()));
  EXPECT_EQ(metadata_countFunctions(md), 5000u);
  for (int i = 0; i < 5000; i++) {
    MetadataFunction *f = metadata_findFunction(md, names[i].c_str());
    // ASSERT rather than EXPECT, because the next line dereferences f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->id, (uint32_t)i + 1);
  }
}

TEST(MetadataFunctions, NamesSourcesAndFlags) {
  Md md;
  MetadataFunction *f = metadata_addFunction(md, "f");
  EXPECT_EQ(metadata_setName(f, "Display"), 1);
  EXPECT_STREQ(metadata_getName(f), "Display");
  // A refused name leaves the earlier one in place. The setter gets only the function, so the code
  // is recorded in the metadata object that owns it.
  EXPECT_EQ(metadata_setName(f, ""), 0);
  EXPECT_EQ(metadata_getError(md), 2);
  EXPECT_STREQ(metadata_getName(f), "Display");

  // Lines count from 1, so 0 is refused with code 14. The update is all or nothing: the valid file
  // name of this call is not stored either.
  EXPECT_EQ(metadata_setSource(f, "a.c", 0), 0);
  EXPECT_EQ(metadata_getError(md), 14);
  EXPECT_EQ(metadata_getSourceFile(f), nullptr);
  EXPECT_EQ(metadata_setSource(f, nullptr, 3), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  EXPECT_EQ(metadata_setSource(f, "", 3), 0);
  EXPECT_EQ(metadata_getError(md), 2);
  EXPECT_EQ(metadata_setSource(f, "a.c", 3), 1);
  EXPECT_STREQ(metadata_getSourceFile(f), "a.c");
  EXPECT_EQ(metadata_getSourceLine(f), 3u);

  // Flags keep the argument's low byte and read back as 0 or 1.
  EXPECT_EQ(metadata_setExtern(f, 0x100), 1);
  // 0x100 has a low byte of 0, so the flag reads as clear although the setter answered 1. With
  // 0x102 the byte 2 is stored as it is, and the getter turns it into 1.
  EXPECT_EQ(metadata_isExtern(f), 0);
  EXPECT_EQ(metadata_setExtern(f, 0x102), 1);
  EXPECT_EQ(f->is_extern, 2);
  EXPECT_EQ(metadata_isExtern(f), 1);
  EXPECT_EQ(metadata_setHasExternCall(f, 1), 1);
  EXPECT_EQ(metadata_hasExternCall(f), 1);
  EXPECT_EQ(metadata_setHwStack(f, 6), 1);
  EXPECT_EQ(metadata_getHwStack(f), 6u);

  EXPECT_EQ(metadata_setIntLevels(f, 0x5), 1);
  EXPECT_EQ(metadata_getIntLevels(f), 0x5u);
  // 0x5 has two level bits set and counts as reentrant. The loop's masks have no bit or a single
  // one and don't.
  EXPECT_EQ(metadata_isReentrant(f), 1);
  for (uint32_t mask : {0x0u, 0x4u, 0x80000000u}) {
    metadata_setIntLevels(f, mask);
    EXPECT_EQ(metadata_isReentrant(f), 0) << mask;
  }
  // Bits 0 and 31 together: the top bit has to count as a level like the others.
  metadata_setIntLevels(f, 0x80000001u);
  EXPECT_EQ(metadata_isReentrant(f), 1);
}

// A function that uses the cstack may have neither a nonzero software stack nor the recursive
// flag. The test enters the conflict from both sides and checks that a refused setter changes
// nothing.
TEST(MetadataFunctions, StackConflicts) {
  Md md;
  MetadataFunction *f = metadata_addFunction(md, "f");
  EXPECT_EQ(metadata_setUsesCstack(f, 1), 1);
  EXPECT_EQ(metadata_setSwStack(f, 16), 0);
  EXPECT_EQ(metadata_getError(md), 15);
  EXPECT_EQ(metadata_getSwStack(f), 0u);
  // Zero and false don't conflict with the cstack, so these calls succeed even while the flag is
  // set.
  EXPECT_EQ(metadata_setSwStack(f, 0), 1);
  EXPECT_EQ(metadata_setRecursive(f, 1), 0);
  EXPECT_EQ(metadata_isRecursive(f), 0);
  EXPECT_EQ(metadata_setRecursive(f, 0), 1);
  // The cstack flag has to be dropped first; only then is the software stack of 16 below accepted.
  EXPECT_EQ(metadata_setUsesCstack(f, 0), 1);
  EXPECT_EQ(metadata_usesCstack(f), 0);
  EXPECT_EQ(metadata_setSwStack(f, 16), 1);
  // Code 15 is still recorded from the refusals above. Without clearing it, the check after the
  // next setter would pass even if that setter recorded nothing.
  metadata_clearError(md);
  EXPECT_EQ(metadata_setUsesCstack(f, 1), 0);
  EXPECT_EQ(metadata_getError(md), 15);
  EXPECT_EQ(metadata_usesCstack(f), 0);
  EXPECT_EQ(metadata_setUsesCstack(f, 0), 1);
  EXPECT_EQ(metadata_setRecursive(f, 1), 1);
  EXPECT_EQ(metadata_isRecursive(f), 1);
}

TEST(MetadataFunctions, DuplicatesAndLists) {
  Md md, other;
  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataFunction *g = metadata_addFunction(md, "g");
  MetadataFunction *h = metadata_addFunction(md, "h");
  MetadataFunction *x = metadata_addFunction(other, "x");
  // A function can't duplicate itself, which counts as a circular reference (16), nor a function
  // of another metadata object (29). Neither refusal sets the link.
  EXPECT_EQ(metadata_setDuplicates(f, f), 0);
  EXPECT_EQ(metadata_getError(md), 16);
  EXPECT_EQ(metadata_setDuplicates(f, x), 0);
  EXPECT_EQ(metadata_getError(md), 29);
  EXPECT_EQ(metadata_hasDuplicates(f), 0);
  EXPECT_EQ(metadata_setDuplicates(f, g), 1);
  EXPECT_EQ(metadata_getDuplicates(f), g);
  EXPECT_EQ(metadata_hasDuplicates(f), 1);
  // Null is a valid argument here and removes the link.
  EXPECT_EQ(metadata_setDuplicates(f, nullptr), 1);
  EXPECT_EQ(metadata_hasDuplicates(f), 0);

  // Only g uses the cstack, so the first two lists split the functions between them without
  // overlap. Each list keeps the order in which the functions were added.
  metadata_setUsesCstack(g, 1);
  metadata_setRecursive(h, 1);
  metadata_setExtern(f, 1);
  metadata_setExtern(h, 1);
  using V = std::vector<std::string>;
  EXPECT_EQ(lexnames_of(metadata_listCstackFunctions(md)), (V{"g"}));
  EXPECT_EQ(lexnames_of(metadata_listNonCstackFunctions(md)), (V{"f", "h"}));
  EXPECT_EQ(lexnames_of(metadata_listRecursiveFunctions(md)), (V{"h"}));
  EXPECT_EQ(lexnames_of(metadata_listExternFunctions(md)), (V{"f", "h"}));
  // Without an object the result is a null pointer and not an empty list, so it is compared
  // directly instead of going through lexnames_of.
  EXPECT_EQ(metadata_listExternFunctions(nullptr), nullptr);
}

// ---- Edges -----------------------------------------------------------------

TEST(MetadataCallees, OneEdgePerPair) {
  Md md, other;
  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataFunction *g = metadata_addFunction(md, "g");
  MetadataFunction *x = metadata_addFunction(other, "x");
  MetadataCallee *e = metadata_addCallee(f, g);
  ASSERT_NE(e, nullptr);
  // A second call between the same two functions returns the existing edge, so the callee count
  // stays 1. Direction matters: g to f, added below, is an edge of its own.
  EXPECT_EQ(metadata_addCallee(f, g), e);
  EXPECT_EQ(e->id, 1u);
  EXPECT_EQ(metadata_getCalleeFunction(e), g);
  EXPECT_EQ(metadata_getCallerFunction(e), f);
  EXPECT_EQ(metadata_countCallees(f), 1u);
  // Edge ids run through the whole metadata object and not per caller: this is g's first edge, yet
  // it gets id 2.
  EXPECT_EQ(metadata_addCallee(g, f)->id, 2u);
  EXPECT_EQ(metadata_getError(md), 0);

  EXPECT_EQ(metadata_addCallee(f, nullptr), nullptr);
  EXPECT_EQ(metadata_getError(md), 19);
  EXPECT_EQ(metadata_addCallee(f, x), nullptr);
  EXPECT_EQ(metadata_getError(md), 29);
  // The failure is recorded with the caller's owner; the object that owns the foreign callee is
  // left untouched.
  EXPECT_EQ(metadata_getError(other), 0);
  metadata_clearError(md);
  EXPECT_EQ(metadata_calleeAt(f, 0), e);
  // Unlike metadata_functionAt, a position past the end of the callee list sets an error, code 20.
  EXPECT_EQ(metadata_calleeAt(f, 1), nullptr);
  EXPECT_EQ(metadata_getError(md), 20);

  EXPECT_EQ(metadata_setArgCall(e, 0x100), 1);
  EXPECT_EQ(metadata_isArgCall(e), 0);
  // The argument is cut to its low byte and then reduced to 0 or 1 before it is stored. That
  // differs from is_extern, which keeps the byte itself.
  EXPECT_EQ(metadata_setArgCall(e, 5), 1);
  EXPECT_EQ(metadata_isArgCall(e), 1);
  EXPECT_EQ(e->arg_call, 1);  // the form files carry
  EXPECT_EQ(metadata_setIndirectCall(e, 1), 1);
  EXPECT_EQ(metadata_isIndirectCall(e), 1);
  EXPECT_EQ(metadata_addCallee(nullptr, g), nullptr);
}

// ---- Levels and roots ------------------------------------------------------

TEST(MetadataLevels, SlotsMasksAndRoots) {
  Md md, other;
  // A level is added with a mask of exactly one bit. 0x6 has two and 0 has none, and both give
  // code 23.
  EXPECT_EQ(metadata_addIntLevel(md, 0x6), nullptr);
  EXPECT_EQ(metadata_getError(md), 23);
  metadata_clearError(md);
  EXPECT_EQ(metadata_addIntLevel(md, 0), nullptr);
  EXPECT_EQ(metadata_getError(md), 23);
  metadata_clearError(md);
  InterruptLevel *l = metadata_addIntLevel(md, 0x4);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(metadata_addIntLevel(md, 0x4), l);
  EXPECT_EQ(l->id, 1u);
  // The bit number is the slot: 0x4 is bit 2, so the level sits in slot 2. The count covers slots
  // 0 to 2, empty ones included, which is why it is 3 with a single level present.
  EXPECT_EQ(metadata_countIntLevels(md), 3u);
  EXPECT_EQ(metadata_intLevelAt(md, 2), l);
  EXPECT_EQ(metadata_intLevelAt(md, 0), nullptr);
  EXPECT_EQ(metadata_intLevelAt(md, 99), nullptr);
  // Lookups accept masks of several bits. 0x0C names slots 2 and 3; slot 3 holds nothing, so the
  // level in slot 2 is the answer.
  EXPECT_EQ(metadata_findIntLevel(md, 0x0C), l);
  EXPECT_EQ(metadata_findIntLevel(md, 0x8), nullptr);
  EXPECT_EQ(metadata_hasAnyIntLevel(md, 0x9), 0);
  // Bit 31 lies beyond the three slots in use and is passed over; bit 2 makes the match. 0x9 above
  // names only bits 0 and 3, where no level exists.
  EXPECT_EQ(metadata_hasAnyIntLevel(md, 0x8000000C), 1);
  EXPECT_EQ(metadata_getError(md), 0);
  // A zero mask is an error even for a lookup, whereas a valid mask that finds nothing leaves the
  // code at 0.
  EXPECT_EQ(metadata_findIntLevel(md, 0), nullptr);
  EXPECT_EQ(metadata_getError(md), 23);
  metadata_clearError(md);
  EXPECT_EQ(metadata_hasAnyIntLevel(md, 0), 0);
  EXPECT_EQ(metadata_getError(md), 23);
  metadata_clearError(md);
  EXPECT_EQ(metadata_getIntLevelMask(l), 0x4u);
  // Ids follow the order of creation while slots follow the bit: the second level gets id 2 but
  // sits in slot 31, which stretches the count to 32.
  InterruptLevel *top = metadata_addIntLevel(md, 0x80000000u);
  EXPECT_EQ(top->id, 2u);
  EXPECT_EQ(metadata_countIntLevels(md), 32u);

  EXPECT_EQ(metadata_setIntLevelName(l, "timer"), 1);
  EXPECT_STREQ(metadata_getIntLevelName(l), "timer");
  EXPECT_EQ(metadata_setIntLevelName(l, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  metadata_clearError(md);
  EXPECT_EQ(metadata_setIntLevelSwAlloc(l, 40), 1);
  EXPECT_EQ(metadata_getIntLevelSwAlloc(l), 40u);

  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataFunction *g = metadata_addFunction(md, "g");
  // A function is a root at most once per level but may be a root of several levels. Root ids run
  // through all levels, so r3 is number 3 although it is the first root of top.
  MetadataRoot *r1 = metadata_addRoot(l, f);
  EXPECT_EQ(metadata_addRoot(l, f), r1);
  MetadataRoot *r2 = metadata_addRoot(l, g);
  MetadataRoot *r3 = metadata_addRoot(top, f);  // a root of a second level
  EXPECT_EQ(r1->id, 1u);
  EXPECT_EQ(r2->id, 2u);
  EXPECT_EQ(r3->id, 3u);
  EXPECT_EQ(metadata_countRoots(l), 2u);
  EXPECT_EQ(metadata_rootAt(l, 1), r2);
  EXPECT_EQ(metadata_rootAt(l, 2), nullptr);
  EXPECT_EQ(metadata_getRootIntLevel(r3), top);
  EXPECT_EQ(metadata_getRootFunction(r2), g);
  // A missing root function has its own code, 26, in contrast to 19 for a missing callee. Foreign
  // functions give 29 in both cases.
  EXPECT_EQ(metadata_addRoot(l, nullptr), nullptr);
  EXPECT_EQ(metadata_getError(md), 26);
  EXPECT_EQ(metadata_addRoot(l, metadata_addFunction(other, "x")), nullptr);
  EXPECT_EQ(metadata_getError(md), 29);

  // The level holds the largest figure any root was given.
  metadata_setRootHwUsed(r1, 5);
  // The root takes the lower figure 3, but the level stays at 5, so lowering a root never brings
  // its level down.
  metadata_setRootHwUsed(r1, 3);
  EXPECT_EQ(metadata_getRootHwUsed(r1), 3u);
  EXPECT_EQ(metadata_getIntLevelHwUsed(l), 5u);
  metadata_setRootSwUsed(r1, 4);
  metadata_setRootSwUsed(r2, 7);
  // The level's software figure is the larger of 4 and 7 and not their sum.
  EXPECT_EQ(metadata_getRootSwUsed(r1), 4u);
  EXPECT_EQ(metadata_getIntLevelSwUsed(l), 7u);
  metadata_setRootHwUsed(r3, 0xFFFFFFFFu);
  // The total adds up the levels' figures, so l counts with its peak of 5 and not with r1's
  // present 3.
  EXPECT_EQ(metadata_totalHwStackUsed(md), 4u);  // 5 + 0xFFFFFFFF modulo 2^32
}

// ---- Symbols ---------------------------------------------------------------

TEST(MetadataSymbols, MakeSetAndPut) {
  // No metadata object is involved yet, so a null or empty name can be reported only through the
  // null result.
  EXPECT_EQ(metadata_makeSymbol(1, nullptr, "b", 0, 0, 0, "f", 0), nullptr);
  EXPECT_EQ(metadata_makeSymbol(1, "l", "", 0, 0, 0, "f", 0), nullptr);
  EXPECT_EQ(metadata_makeSymbol(1, "l", "b", 0, 0, 0, nullptr, 0), nullptr);

  // A new symbol starts zeroed and without an owner. It belongs to the caller until
  // metadata_putSymbol hands it to a metadata object.
  MetadataSymbol *s = metadata_newSymbol();
  EXPECT_EQ(s->id, 0u);
  EXPECT_EQ(s->lexname, nullptr);
  EXPECT_EQ(metadata_setSymbolLexname(s, nullptr), 0);  // no owner, no code
  EXPECT_EQ(metadata_setSymbolId(s, 4), 1);
  EXPECT_EQ(metadata_setSymbolLexname(s, "_a"), 1);
  EXPECT_EQ(metadata_setSymbolBasename(s, "a"), 1);
  EXPECT_EQ(metadata_setSymbolFile(s, "a.c"), 1);
  EXPECT_EQ(metadata_setSymbolSize(s, 8), 1);
  // An address wider than 32 bits, to show that it isn't cut on the way in or out.
  EXPECT_EQ(metadata_setSymbolAddress(s, 0x123456789ull), 1);
  EXPECT_EQ(metadata_addSymbolFlags(s, 0x1), 1);
  // Flags accumulate: 0x1 and then 0x4 read back as 0x5.
  EXPECT_EQ(metadata_addSymbolFlags(s, 0x4), 1);
  EXPECT_EQ(metadata_setSymbolLine(s, 12), 1);
  EXPECT_EQ(metadata_getSymbolId(s), 4u);
  EXPECT_STREQ(metadata_getSymbolLexname(s), "_a");
  EXPECT_STREQ(metadata_getSymbolBasename(s), "a");
  EXPECT_STREQ(metadata_getSymbolFile(s), "a.c");
  EXPECT_EQ(metadata_getSymbolSize(s), 8u);
  EXPECT_EQ(metadata_getSymbolAddress(s), 0x123456789ull);
  EXPECT_EQ(metadata_getSymbolFlags(s), 0x5u);
  EXPECT_EQ(metadata_getSymbolLine(s), 12u);

  Md md;
  // From here on md owns the symbol and releases it, so this test has no free of its own.
  EXPECT_EQ(metadata_putSymbol(md, s), 1);
  EXPECT_EQ(s->owner, md.md);
  EXPECT_EQ(metadata_putSymbol(md, s), 1);  // already there
  EXPECT_EQ(metadata_countSymbols(md), 1u);
  // Now that the symbol has an owner, its refused setters leave a code there, while the same
  // refusal before the put left none.
  EXPECT_EQ(metadata_setSymbolLexname(s, ""), 0);
  EXPECT_EQ(metadata_getError(md), 2);
  EXPECT_EQ(metadata_setSymbolFile(s, nullptr), 0);
  EXPECT_EQ(metadata_getError(md), 1);
  EXPECT_STREQ(metadata_getSymbolFile(s), "a.c");
  EXPECT_EQ(metadata_putSymbol(nullptr, s), 0);
  EXPECT_EQ(metadata_putSymbol(md, nullptr), 0);
}

TEST(MetadataSymbols, MergeFindAndRemove) {
  Md md, other;
  MetadataSymbol *a = metadata_makeSymbol(3, "_a", "a", 4, 0x10, 0x1, "a.c", 1);
  MetadataSymbol *b = metadata_makeSymbol(5, "_b", "b", 2, 0x20, 0x0, "b.c", 2);
  metadata_putSymbol(md, a);
  metadata_putSymbol(md, b);
  // Has the id of a, so putting it merges instead of adding: a takes over its names, size,
  // address, file and line, while the flags are combined, 0x1 and 0x2 giving 0x3.
  MetadataSymbol *a2 = metadata_makeSymbol(3, "_a2", "a2", 6, 0x30, 0x2, "c.c", 9);
  EXPECT_EQ(metadata_putSymbol(md, a2), 1);
  EXPECT_EQ(metadata_countSymbols(md), 2u);
  EXPECT_EQ(a->flags, 0x3u);
  EXPECT_STREQ(a->lexname, "_a2");
  EXPECT_STREQ(a->basename, "a2");
  EXPECT_EQ(a->size, 6u);
  EXPECT_EQ(a->address, 0x30u);
  EXPECT_STREQ(a->file, "c.c");
  EXPECT_EQ(a->line, 9u);
  EXPECT_EQ(a2->owner, nullptr);  // stays its caller's

  // The answer is a position in the table, and matching goes by id: a2 was never stored but finds
  // a at position 0. A miss gives -1; a null argument gives 0, the same number as the first
  // position.
  EXPECT_EQ(metadata_findSymbol(md, b), 1);
  EXPECT_EQ(metadata_findSymbol(md, a2), 0);
  MetadataSymbol *none = metadata_makeSymbol(8, "_n", "n", 0, 0, 0, "n.c", 0);
  EXPECT_EQ(metadata_findSymbol(md, none), -1);
  EXPECT_EQ(metadata_findSymbol(md, nullptr), 0);
  EXPECT_EQ(metadata_findSymbol(nullptr, a), 0);
  EXPECT_EQ(metadata_removeSymbol(md, none), 0);

  // A symbol of another object is refused: both would release it.
  EXPECT_EQ(metadata_putSymbol(other, b), 0);
  EXPECT_EQ(metadata_getError(other), 29);
  EXPECT_EQ(metadata_countSymbols(other), 0u);

  // Removal hands a back without releasing it: its owner is cleared and b moves up to position 0.
  // Ownership stays with the test until the put into other below.
  EXPECT_EQ(metadata_removeSymbol(md, a2), 1);  // matches a by id
  EXPECT_EQ(a->owner, nullptr);
  EXPECT_EQ(metadata_countSymbols(md), 1u);
  EXPECT_EQ(metadata_symbolAt(md, 0), b);
  EXPECT_EQ(metadata_symbolAt(md, 1), nullptr);
  EXPECT_EQ(metadata_putSymbol(other, a), 1);  // free to join another table
  EXPECT_EQ(metadata_symbolAt(other, 0), a);
  // These two were never taken into a table, so the test releases them. By now a belongs to other
  // and b to md.
  free(a2);
  free(none);
}

TEST(MetadataSymbols, PuttingAStoredSymbolAgainMergesItIntoTheFirstOfItsId) {
  Md md;
  MetadataSymbol *a = metadata_makeSymbol(3, "_a", "a", 4, 0x10, 0x1, "a.c", 1);
  MetadataSymbol *b = metadata_makeSymbol(5, "_b", "b", 2, 0x20, 0x0, "b.c", 2);
  metadata_putSymbol(md, a);
  metadata_putSymbol(md, b);
  EXPECT_EQ(metadata_putSymbol(md, a), 1);  // onto itself: nothing changes
  EXPECT_EQ(metadata_countSymbols(md), 2u);
  EXPECT_STREQ(a->lexname, "_a");
  EXPECT_EQ(a->flags, 0x1u);

  // Changing the id of a stored symbol doesn't check the table, so both entries now carry id 3.
  metadata_setSymbolId(b, 3);
  metadata_addSymbolFlags(b, 0x8);
  // The search by id meets a first, so b's fields are copied into a and the flags become 0x1 with
  // 0x8, 0x9. Since b is already stored, it keeps its own entry and the count stays at 2.
  EXPECT_EQ(metadata_putSymbol(md, b), 1);
  EXPECT_EQ(metadata_countSymbols(md), 2u);
  EXPECT_STREQ(a->lexname, "_b");
  EXPECT_EQ(a->size, 2u);
  EXPECT_EQ(a->flags, 0x9u);
  EXPECT_EQ(metadata_symbolAt(md, 1), b);  // still in the table, released with it
}

// ---- Walks -----------------------------------------------------------------

struct Visit {
  std::string caller, callee;
  uint32_t depth;
  bool operator==(const Visit &o) const {
    return caller == o.caller && callee == o.callee && depth == o.depth;
  }
};

// Lets a failed comparison print visits in readable form, such as f->g@0. It has to live in the
// namespace of Visit for the test library to find it.
std::ostream &operator<<(std::ostream &os, const Visit &v) {
  return os << v.caller << "->" << v.callee << "@" << v.depth;
}

struct Recorder {
  std::vector<Visit> seen;
  // A negative value means that the walk is never stopped.
  int stop_after = -1;  // stop at this call (0 = the first)
  int null_edges = 0;
};

// Walk callback: a nonzero answer continues the walk and 0 ends it. ctx must point to a Recorder.
// A null edge is counted and not dereferenced, because a walk can deliver one.
int record(MetadataCallee *e, uint32_t depth, void *ctx) {
  Recorder *r = (Recorder *)ctx;
  if (e == nullptr)
    r->null_edges++;
  else
    r->seen.push_back({e->fcaller->lexname, e->fcallee->lexname, depth});
  // The current call is already included in the sum: with stop_after 0 the first call makes it 1,
  // which is greater than 0, and the walk ends there.
  if (r->stop_after >= 0 && (int)r->seen.size() + r->null_edges > r->stop_after)
    return 0;
  return 1;
}

TEST(MetadataWalks, OrderDepthAndCycles) {
  Md md;
  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataFunction *g = metadata_addFunction(md, "g");
  MetadataFunction *h = metadata_addFunction(md, "h");
  metadata_addCallee(f, g);
  metadata_addCallee(g, h);
  metadata_addCallee(h, g);
  metadata_addCallee(f, h);
  Recorder r;
  // All edges of a function are reported before the walk goes down into its callees, so both edges
  // of f come first. Then g reports g->h at depth 1 and h reports h->g at depth 2. g has been
  // visited by then and so has h when f's second edge is followed up, so neither is expanded
  // again.
  EXPECT_EQ(metadata_walkFromFunction(f, record, &r), 1);
  EXPECT_EQ(r.seen, (std::vector<Visit>{{"f", "g", 0}, {"f", "h", 0}, {"g", "h", 1}, {"h", "g", 2}}));

  Recorder self;
  // An edge from a function to itself is reported once, like other edges, but not followed. The
  // walk starts at h, so f's edges don't appear.
  metadata_addCallee(h, h);
  EXPECT_EQ(metadata_walkFromFunction(h, record, &self), 1);
  EXPECT_EQ(self.seen, (std::vector<Visit>{{"h", "g", 0}, {"h", "h", 0}, {"g", "h", 1}}));

  EXPECT_EQ(metadata_walkFromFunction(nullptr, record, &r), 0);
  EXPECT_EQ(metadata_walkFromFunction(f, nullptr, &r), 0);
  EXPECT_EQ(metadata_getError(md), 1);
}

TEST(MetadataWalks, LevelsRootsAndStopping) {
  Md md;
  MetadataFunction *a = metadata_addFunction(md, "a");
  MetadataFunction *b = metadata_addFunction(md, "b");
  MetadataFunction *c = metadata_addFunction(md, "c");
  metadata_addCallee(a, c);
  metadata_addCallee(b, c);
  metadata_addCallee(c, a);
  // The higher level is created first on purpose: mask 0x8 is slot 3 and 0x1 is slot 0, so a walk
  // in order of creation would give a different sequence from the one expected below.
  InterruptLevel *hi = metadata_addIntLevel(md, 0x8);
  InterruptLevel *lo = metadata_addIntLevel(md, 0x1);
  metadata_addRoot(hi, b);
  metadata_addRoot(lo, a);
  metadata_addRoot(lo, b);

  // Each root gets a fresh visited set; levels go in slot order.
  Recorder all;
  // Level lo comes first with roots a (two edges) and b (three), then hi with b again (three),
  // eight in all. With a visited set shared between roots, the walk from b would end after b->c,
  // because c would already be marked.
  EXPECT_EQ(metadata_walkAllRoots(md, record, &all), 1);
  EXPECT_EQ(all.seen, (std::vector<Visit>{{"a", "c", 0},
                                          {"c", "a", 1},
                                          {"b", "c", 0},
                                          {"c", "a", 1},
                                          {"a", "c", 2},
                                          {"b", "c", 0},
                                          {"c", "a", 1},
                                          {"a", "c", 2}}));

  Recorder level;
  EXPECT_EQ(metadata_walkIntLevel(hi, record, &level), 1);
  EXPECT_EQ(level.seen, (std::vector<Visit>{{"b", "c", 0}, {"c", "a", 1}, {"a", "c", 2}}));

  Recorder root;
  EXPECT_EQ(metadata_walkFromRoot(metadata_rootAt(lo, 0), record, &root), 1);
  EXPECT_EQ(root.seen, (std::vector<Visit>{{"a", "c", 0}, {"c", "a", 1}}));

  // A stopped walk walks no further root and still answers 1.
  for (int stop : {0, 1, 2}) {
    Recorder r;
    r.stop_after = stop;
    EXPECT_EQ(metadata_walkAllRoots(md, record, &r), 1);
    EXPECT_EQ(r.seen.size(), (size_t)stop + 1);
    Recorder l;
    l.stop_after = stop;
    EXPECT_EQ(metadata_walkIntLevel(lo, record, &l), 1);
    EXPECT_EQ(l.seen.size(), (size_t)stop + 1);
  }

  Md empty;
  // Mask 0x2 leaves slot 0 empty and the level has no roots. Both walks must get past that and
  // succeed without a single callback.
  InterruptLevel *bare = metadata_addIntLevel(empty, 0x2);
  EXPECT_EQ(metadata_walkIntLevel(bare, record, &all), 1);
  EXPECT_EQ(metadata_walkAllRoots(empty, record, &all), 1);
  // A missing callback is refused even though there is nothing to walk here.
  EXPECT_EQ(metadata_walkIntLevel(bare, nullptr, &all), 0);
  EXPECT_EQ(metadata_getError(empty), 1);
  metadata_clearError(empty);
  EXPECT_EQ(metadata_walkAllRoots(empty, nullptr, &all), 0);
  EXPECT_EQ(metadata_getError(empty), 1);
  EXPECT_EQ(metadata_walkFromRoot(nullptr, record, &all), 0);
  // A zeroed root has neither a level nor a function, so there is no starting point and the walk
  // answers 0.
  MetadataRoot orphan = {};
  EXPECT_EQ(metadata_walkFromRoot(&orphan, record, &all), 0);
  EXPECT_EQ(metadata_walkAllRoots(nullptr, record, &all), 0);
  EXPECT_EQ(metadata_walkIntLevel(nullptr, record, &all), 0);
}

// The walk as the plain recursion it stands for, to compare orders.
void reference_walk(MetadataFunction *f, uint32_t depth, std::set<MetadataFunction *> &visited,
                    std::vector<Visit> &out) {
  // Marked on entry, before the edges are looked at, so that a cycle or an edge to itself can't
  // lead back in.
  visited.insert(f);
  // Two separate passes: this one reports every edge of f, and the next one goes down. A single
  // combined loop would put the edges of the first callee ahead of f's second edge.
  for (uint32_t i = 0; i < vec_size(f->callees); i++) {
    MetadataCallee *e = (MetadataCallee *)vec_elementAt(f->callees, i);
    out.push_back({e->fcaller->lexname, e->fcallee->lexname, depth});
  }
  for (uint32_t i = 0; i < vec_size(f->callees); i++) {
    MetadataFunction *c = ((MetadataCallee *)vec_elementAt(f->callees, i))->fcallee;
    // Tested at the moment of going down, not when the edge was reported, because an earlier
    // sibling's subtree may have visited c in the meantime.
    if (!visited.count(c))
      reference_walk(c, depth + 1, visited, out);
  }
}

TEST(MetadataWalks, RandomGraphsMatchTheRecursiveOrder) {
  // A fixed seed, so a failing round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    Md md;
    // Between 2 and 41 functions, with 0 to 3n - 1 attempts at an edge below. Edges from a
    // function to itself can occur, and repeated pairs collapse into one edge in
    // metadata_addCallee.
    int n = 2 + (int)(rng() % 40);
    std::vector<MetadataFunction *> fs;
    for (int i = 0; i < n; i++)
      fs.push_back(metadata_addFunction(md, cache_string(("f" + std::to_string(i)).c_str())));
    int edges = (int)(rng() % (3 * n));
    for (int i = 0; i < edges; i++)
      metadata_addCallee(fs[rng() % n], fs[rng() % n]);
    MetadataFunction *start = fs[rng() % n];
    std::set<MetadataFunction *> visited;
    std::vector<Visit> expected;
    reference_walk(start, 0, visited, expected);
    Recorder r;
    EXPECT_EQ(metadata_walkFromFunction(start, record, &r), 1);
    EXPECT_EQ(r.seen, expected) << "round " << round;
  }
}

// Keeps running totals instead of a list of visits, since the chain has close to 200000 edges.
// start has no default and must be set before the walk.
struct ChainResult {
  MetadataFunction *start;
  uint32_t visits = 0;
  bool in_order = true;
  int result = 0;
};

int count_chain(MetadataCallee *e, uint32_t depth, void *ctx) {
  ChainResult *c = (ChainResult *)ctx;
  // Edge i of the chain leaves function i + 1 (ids from 1) at depth i.
  if (e->fcaller->id != depth + 1 || e->fcallee->id != depth + 2)
    c->in_order = false;
  c->visits++;
  return 1;
}

TEST(MetadataWalks, LongChainWalksOnASmallStack) {
  // Each function calls only the next, so the walk gets as deep as the chain is long. A walk that
  // used one stack frame per depth would need about 200000 frames.
  const uint32_t n = 200000;
  Md md;
  MetadataFunction *prev = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    MetadataFunction *f = metadata_addFunction(md, cache_printf("chain%u", i));
    if (prev != nullptr)
      metadata_addCallee(prev, f);
    prev = f;
  }
  ChainResult res;
  res.start = metadata_functionAt(md, 0);
  // Only the walk runs inside on_small_stack; the chain is built before it. The result is kept in
  // res so that the checks can be made after the call returns.
  qzt::on_small_stack([&] { res.result = metadata_walkFromFunction(res.start, count_chain, &res); });
  EXPECT_EQ(res.result, 1);
  // n functions in a row are joined by n - 1 edges, 199999 here.
  EXPECT_EQ(res.visits, n - 1);
  EXPECT_TRUE(res.in_order);
}

// Context for shrink_on_first: f is the function whose callee list is cut during the walk, calls
// counts the callbacks and nulls those that came without an edge.
struct Shrinker {
  MetadataFunction *f;
  int calls = 0;
  int nulls = 0;
};

int shrink_on_first(MetadataCallee *e, uint32_t, void *ctx) {
  Shrinker *s = (Shrinker *)ctx;
  // The increment comes after the comparison, so just the first call removes the last edge, while
  // the walk is still going through that same list.
  if (s->calls++ == 0)
    vec_removeAt(s->f->callees, vec_size(s->f->callees) - 1);
  if (e == nullptr)
    s->nulls++;
  return 1;
}

TEST(MetadataWalks, ACalleeListThatShrinksGivesNullEdgesAndCode20) {
  Md md;
  MetadataFunction *f = metadata_addFunction(md, "f");
  MetadataCallee *last = nullptr;
  // After the loop, last is the edge from f to c, the one the callback will take out. It is kept
  // so that it can be put back at the end.
  for (const char *name : {"a", "b", "c"})
    last = metadata_addCallee(f, metadata_addFunction(md, name));
  Shrinker s{f};
  // f starts with three edges. The first call drops f->c, the second receives f->b, and the third
  // finds no edge at position 2, so it gets null and code 20 is recorded. The walk doesn't shorten
  // itself to the new length, and it still answers 1.
  EXPECT_EQ(metadata_walkFromFunction(f, shrink_on_first, &s), 1);
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(s.nulls, 1);
  EXPECT_EQ(metadata_getError(md), 20);
  vec_add(f->callees, last);  // back in its caller's list
}

}  // namespace
