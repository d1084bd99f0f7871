/* A libz.so.1 that is not zlib: a few of zlib's names and none of the rest,
 * as an incomplete or foreign build of the library may have. A program
 * that finds it first on the library path must pass it over for one that
 * has every call it needs. */
unsigned long crc32(unsigned long crc, const unsigned char *buf, unsigned len);
int deflateEnd(void *strm);

unsigned long crc32(unsigned long crc, const unsigned char *buf, unsigned len) {
  (void)buf;
  (void)len;
  return crc;
}

int deflateEnd(void *strm) {
  (void)strm;
  return -2;
}
