// Provisional: every entry point exists so that the library links; the
// real module follows shortly.
#include "alert.h"

#include <stdlib.h>

extern "C" {
void alert_init(void) {}
int valert_msg(uint32_t number, va_list ap) {
  (void)ap;
  fprintf(stderr, "(%u) message\n", number);
  return 1;
}
int alert_msg(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int r = valert_msg(number, ap);
  va_end(ap);
  return r;
}
int valert_msg_noline(uint32_t number, va_list ap) { return valert_msg(number, ap); }
int alert_msg_noline(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int r = valert_msg(number, ap);
  va_end(ap);
  return r;
}
int alert_msg_noloc(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int r = valert_msg(number, ap);
  va_end(ap);
  return r;
}
int valert_once(uint32_t number, va_list ap) { return valert_msg(number, ap); }
int alert_once(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int r = valert_msg(number, ap);
  va_end(ap);
  return r;
}
int valert_once_noline(uint32_t number, va_list ap) { return valert_msg(number, ap); }
int alert_once_noline(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int r = valert_msg(number, ap);
  va_end(ap);
  return r;
}
int alert_text(uint32_t, const char *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 1;
}
int alert_text_nonum(const char *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 1;
}
int valert_raw(const char *fmt, va_list ap) { return vfprintf(stderr, fmt, ap); }
void alert_raw(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
void alert_cont(int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}
MessageRecord *alert_lookup(uint32_t number) {
  MessageRecord *r = (MessageRecord *)calloc(1, sizeof *r);
  r->type = MT_ERROR;
  r->number = number;
  r->text = "An error, warning or message was generated, but no description is available";
  return r;
}
uint32_t set_maxerrors(uint32_t) { return 20; }
int32_t alert_set_threshold(int32_t) { return 0; }
void alert_set_warnerrors(int) {}
int alert_failed(void) { return 0; }
void alert_set_location(const char *, const uint32_t *, const int32_t *, const int32_t *) {}
void alert_set_format_mode(int) {}
const char *alert_set_formats(const char *, const char *, const char *) { return "%s"; }
const char *alert_force_formats(const char *, const char *, const char *) { return "%s"; }
const char *alert_err_format(void) { return "%s"; }
const char *alert_warn_format(void) { return "%s"; }
const char *alert_msg_format(void) { return "%s"; }
void alert_set_output(AlertOutputFunc) {}
AlertOutputFunc alert_get_output(void) { return NULL; }
void alert_set_prehook(AlertPreHook) {}
AlertPreHook alert_get_prehook(void) { return NULL; }
void alert_override(uint32_t, AlertOverride) {}
AlertOverride alert_get_override(uint32_t) { return 0; }
void alert_suppress(const char *) {}
void parse_msg_file(FILE *, Vector *, Vector *) {}
Vector *load_msg_file(const char *) { return NULL; }
const char *default_msg_file(void) { return NULL; }
uint32_t findMsgFiles(const char *, uint32_t, Vector *) { return 0; }
uint64_t getMsgFileVersion(const char *) { return 0; }
int msg_file_cmp(const void *, const void *) { return 0; }
const char *msg_filename(uint32_t) { return NULL; }
int open_edf(const char *) { return 0; }
int open_edf_dir(const char *) { return 0; }
int alert_set_language(uint32_t) { return 1; }
const char *alert_msg_file(void) { return NULL; }
int alert_table_covers(uint64_t) { return 0; }
uint32_t lang_id(const char *) { return 255; }
const char *lang_code(uint32_t) { return "en"; }
uint32_t lang_system(void) { return 9; }
}
