/* Toolchain files: copying and appending whole files, the content probes
 * that recognise the toolchain's own files (intermediate code, object files
 * of length-and-type records, libraries of such modules, 32-bit ELF images
 * by machine, program metadata), and the FileKindSet that fileid computes
 * for a path from its extension, its existence and those probes.
 *
 * Nothing here raises a numbered message: every failure is an answer of 0
 * (NULL for the string results), and what went wrong shows only in the
 * trace lines of the debug-out file (entry and exit lines while gDebugFlags
 * is non-zero, free lines only with DBF_TRACE).
 *
 * The path probes open and close their file; the _fp probes read from the
 * stream's current position and leave it where they stopped. Every probe is
 * safe on any bytes. */
#ifndef QZ_FILEUTILS_H
#define QZ_FILEUTILS_H

#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

/* ---- File kinds --------------------------------------------------------- */

/* What a file is for the toolchain: class and state in bits 0-15, one bit
 * per kind of file in bits 16-52; bits 53-63 are never set. */
typedef uint64_t FileKindSet;

#define FID_SOURCE UINT64_C(0x1)         /* C, preprocessed or assembler source, assembler include */
#define FID_C UINT64_C(0x2)              /* C source */
#define FID_PREPROC UINT64_C(0x4)        /* preprocessor output, or assembler source run through it */
#define FID_ASSEMBLY UINT64_C(0x8)       /* assembler source or include */
#define FID_LIBRARY UINT64_C(0x10)       /* library */
#define FID_OBJECT UINT64_C(0x20)        /* object-like file */
#define FID_P1 UINT64_C(0x40)            /* holds intermediate code */
#define FID_IMAGE UINT64_C(0x80)         /* program image */
#define FID_BINARY UINT64_C(0x100)       /* binary file */
#define FID_TEXT UINT64_C(0x200)         /* text file */
#define FID_AUXILIARY UINT64_C(0x400)    /* maps, listings, symbol, configuration, dependency, dump files */
#define FID_HEADER UINT64_C(0x800)       /* C header */
#define FID_MISSING UINT64_C(0x1000)     /* the path does not exist (always set for "c" and "usb") */
#define FID_LIB_P1 UINT64_C(0x2000)      /* library holding intermediate-code modules */
#define FID_LIB_OBJ UINT64_C(0x4000)     /* library holding object modules */
#define FID_LIB_ARCHIVE UINT64_C(0x8000) /* "a" library recognised as neither, or (scan) holding both */

#define FID_KIND_OBJFILE UINT64_C(0x10000)           /* content verified as object records */
#define FID_KIND_OBJNAME UINT64_C(0x20000)           /* "o" or "obj" not holding object records */
#define FID_KIND_P1 UINT64_C(0x40000)                /* "p1", verified as intermediate code */
#define FID_KIND_PRE UINT64_C(0x80000)               /* "pre" */
#define FID_KIND_I UINT64_C(0x100000)                /* "i" */
#define FID_KIND_AS UINT64_C(0x200000)               /* "as" */
#define FID_KIND_ASM UINT64_C(0x400000)              /* "asm" */
#define FID_KIND_S UINT64_C(0x800000)                /* "s" (lower case only) */
#define FID_KIND_HEX UINT64_C(0x1000000)             /* "hex" */
#define FID_KIND_ELF UINT64_C(0x2000000)             /* ELF file */
#define FID_KIND_COF UINT64_C(0x4000000)             /* "cof" */
#define FID_KIND_LKR UINT64_C(0x8000000)             /* "lkr" */
#define FID_KIND_INI UINT64_C(0x10000000)            /* "ini" */
#define FID_KIND_CFGMAP UINT64_C(0x20000000)         /* "cfgmap" */
#define FID_KIND_CFGDATA UINT64_C(0x40000000)        /* "cfgdata" */
#define FID_KIND_CMF UINT64_C(0x80000000)            /* "cmf" */
#define FID_KIND_SYM UINT64_C(0x100000000)           /* "sym" */
#define FID_KIND_SDB UINT64_C(0x200000000)           /* "sdb" */
#define FID_KIND_DEP UINT64_C(0x400000000)           /* "dep" */
#define FID_KIND_INC UINT64_C(0x800000000)           /* "inc" */
#define FID_KIND_MAP UINT64_C(0x1000000000)          /* "map" */
#define FID_KIND_HXL UINT64_C(0x2000000000)          /* "hxl" */
#define FID_KIND_SX UINT64_C(0x4000000000)           /* "S" (upper case only) and "sx" */
#define FID_KIND_CRF UINT64_C(0x8000000000)          /* "crf" */
#define FID_KIND_LST UINT64_C(0x10000000000)         /* "lst" */
#define FID_KIND_RLF UINT64_C(0x20000000000)         /* "rlf" */
#define FID_KIND_DMP UINT64_C(0x40000000000)         /* "dmp" */
#define FID_KIND_USB UINT64_C(0x80000000000)         /* "usb" */
#define FID_KIND_XML UINT64_C(0x100000000000)        /* "xml" */
#define FID_KIND_APP UINT64_C(0x200000000000)        /* "qz5app" */
#define FID_KIND_ELF_DOV UINT64_C(0x400000000000)    /* ELF32, machine 204 */
#define FID_KIND_ELF_YRT UINT64_C(0x800000000000)    /* ELF32, machine 83 */
#define FID_KIND_ELF_KELMO UINT64_C(0x1000000000000) /* ELF32, machine 118 */
#define FID_KIND_ELF_TELK UINT64_C(0x2000000000000)  /* ELF32, machine 8 */
#define FID_KIND_ELF_OSK UINT64_C(0x4000000000000)   /* ELF32, machine 40 */
#define FID_KIND_H UINT64_C(0x8000000000000)         /* "h" */
#define FID_KIND_METADATA UINT64_C(0x10000000000000) /* program-metadata file */

/* The path's kind set. Extensions compare ignoring case, except "s" and
 * "S", which are different kinds. A path that does not exist gets
 * FID_MISSING; a path without a known extension is classified by scan. */
FileKindSet fileid(const char *path);
/* The kind set from the file's content alone; 0 when nothing is
 * recognised. Never sets FID_MISSING. */
FileKindSet scan(const char *path);
/* 1 when the set denotes an assembler source ("as", "asm", "s", "S"/"sx"). */
int fileid_is_asm_fid(FileKindSet fid);
int fileid_is_asm(const char *path);
/* 1 when FID_C is set. */
int fileid_is_c_fid(FileKindSet fid);
int fileid_is_c(const char *path);
/* 1 when every bit of mask is set in fid (an empty mask gives 1). */
int fileid_match_fid(FileKindSet fid, FileKindSet mask);

/* ---- Copy and append ---------------------------------------------------- */

/* 1 when dst now holds a copy of src, else 0. A symbolic link is opened
 * and written through, as the kernel follows it: its target keeps its
 * identity (and is created when missing, through the link). Where a new
 * file can take the old one's place unnoticed (dst is new, or a regular
 * file of one link without extended attributes, such as an access-control
 * list, owned by the caller, in a group the caller can give it, in a
 * directory the caller may write) the copy is written to a temporary file
 * ".qzcopy.XXXXXX" beside it, registered with the temporary files for the
 * while it exists, and renamed over it only when complete, so a failed
 * copy leaves dst as it was. Anything else (a file with other links or
 * attributes, another user's file, a file in a directory the caller may
 * not write, a device or FIFO) is written in place and keeps its links,
 * owner, permissions and attributes; a failure part way then leaves it cut
 * short, and is reported as 0. A file the copy made is removed again when
 * it fails, and only while its name still stands for it. */
int copyfile(const char *src, const char *dst);
/* Destination first: appends src to dst (created when missing); 1 on
 * success. A failed append cuts dst back to its original length. */
int appendfile(const char *dst, const char *src);
/* The common worker; 0 on any failure, including read errors, write errors
 * at close, and src and dst naming the same file (by string, or by device
 * and inode). */
int copyfile_helper(const char *src, const char *dst, int append);

/* ---- Extensions ---------------------------------------------------------- */

/* The cached item of list (separated by any of ",;:") equal to the text
 * after the last '.' of path, compared case-sensitively; NULL when there is
 * none, and for a NULL path or list. */
const char *valid_ext(const char *path, const char *list);

/* ---- Intermediate code ----------------------------------------------------- */

/* 1 when the stream starts, from its position, with "Version", a run of
 * bytes that are neither ASCII letters nor NUL, and the intermediate-code
 * marker; at least 42 bytes must be there. Reads at most 60 bytes. */
int fileid_is_p1_fp(FILE *fp);
/* The same for a path with the extension "p1" or "o". */
int fileid_is_p1(const char *path);

/* ---- Object records ---------------------------------------------------------- */

/* Record types of object files: 1 to 23 are accepted, 24 only marks the end
 * of the range. */
typedef uint8_t ObjRecordType;
enum {
  OBJ_TEXT = 1,
  OBJ_PSECT = 2,
  OBJ_RELOC = 3,
  OBJ_SYM = 4,
  OBJ_START = 5,
  OBJ_END = 6,
  OBJ_IDENT = 7,
  OBJ_XPSECT = 8,
  OBJ_SEGMENT = 9,
  OBJ_XSYM = 10,
  OBJ_SIGNAT = 11,
  OBJ_FNINFO = 12,
  OBJ_FNCONF = 13,
  OBJ_SEGSTART = 14,
  OBJ_PSECTLIM = 15,
  OBJ_LISTRELOC = 16,
  OBJ_LR_TEXT = 17,
  OBJ_LR_RELOC = 18,
  OBJ_COND_EXPR = 19,
  OBJ_DABS = 20,
  OBJ_UNKNOWN = 21,
  OBJ_FNALIGN = 22,
  OBJ_PSECTBOUND = 23,
  OBJ_RECRANGE = 24,
};

/* Longest record body. */
#define OBJ_MAX_RECORD 512

/* Type byte of the last record header getrec read (also of a refused one). */
extern ObjRecordType last_record_type;

/* The trace name of a record type ("TEXT" ... "RECRANGE"); "" for 0 and
 * for types above 24. */
const char *obj_record_name(unsigned type);

/* 1 when one well-formed record (3-byte header: u16 LE body length up to
 * 512, type 1-23; then the body) was read. */
int getrec(FILE *fp);
/* 1 when the records from the stream's position reach an END record. */
int fileid_is_obj_fp(FILE *fp);
/* The same for a path with the extension "obj" or "o". */
int fileid_is_obj(const char *path);

/* ---- Libraries ----------------------------------------------------------------- */

/* Cached string read up to a NUL or the end of the file (possibly empty);
 * NULL for a string of 32000 characters or more. */
const char *getString(FILE *fp);
/* For a path with the extension "lib", "lpp" or "a": 3 when its modules
 * include intermediate code and object files, 2 intermediate code only, 1
 * object files only, 0 none or not a library. */
int fileid_is_library(const char *path);

/* ---- ELF and program metadata ------------------------------------------------- */

/* FID_IMAGE | FID_BINARY | FID_KIND_ELF with the machine's own kind bit
 * (machines 204, 83, 118, 8, 40), 0 when the path is not a readable 32-bit
 * ELF file. */
FileKindSet which_elf(const char *path);
int fileid_is_elf(const char *path);
/* 1 when the whole file reads as a program-metadata file. */
int fileid_is_metadata(const char *path);

QZ_END_DECLS

#endif
