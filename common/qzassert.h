/* Shared declarations for every module of the support library: C linkage
 * markers, the printf-format attribute and the always-on assertion.
 *
 * The always-on assertion is for programming errors in the containers, the
 * string cache and the OS layer. Unlike <cassert> it stays in release builds
 * (NDEBUG does not remove it) and never reads the debug facility's mode. */
#ifndef QZ_QZASSERT_H
#define QZ_QZASSERT_H

#ifdef __cplusplus
#define QZ_BEGIN_DECLS extern "C" {
#define QZ_END_DECLS }
#else
#define QZ_BEGIN_DECLS
#define QZ_END_DECLS
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QZ_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define QZ_NORETURN __attribute__((noreturn))
#else
#define QZ_PRINTF(fmt, first)
#define QZ_NORETURN
#endif

QZ_BEGIN_DECLS

/* Writes "Assertion failed: (expr), function func, file file, line line."
 * to standard error and aborts. */
QZ_NORETURN void qz_assert_fail(const char *expr, const char *func, const char *file, int line);

QZ_END_DECLS

/* QZ_ASSERT(e) reports the expression as written; QZ_ASSERT_TEXT(e, text)
 * reports a given text, for sites whose reported expression is fixed. */
#define QZ_ASSERT(e) ((e) ? (void)0 : qz_assert_fail(#e, __func__, __FILE__, __LINE__))
#define QZ_ASSERT_TEXT(e, text) ((e) ? (void)0 : qz_assert_fail(text, __func__, __FILE__, __LINE__))

#endif
