#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shahash.h"
#include "stringcache.h"
#include "support.h"

namespace {

// Lengths checked against the references: every length up to 200, both
// sides of the block and read-buffer sizes, and 1 MiB.
std::vector<size_t> test_lengths() {
  std::vector<size_t> v;
  for (size_t n = 0; n <= 200; n++)
    v.push_back(n);
  for (size_t n : {255, 256, 257, 511, 512, 513, 4095, 4096, 4097, 16383, 16384, 16385, 32769, 1 << 20})
    v.push_back(n);
  return v;
}

std::string test_data(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (char)(x >> 24);
  }
  return s;
}

struct Ref {
  std::string sha1, sha256;
};

// hashlib's digests of the first n bytes of the file, for each length.
std::map<size_t, Ref> hashlib_refs(const std::string &path, const std::vector<size_t> &lengths) {
  std::string list;
  for (size_t n : lengths)
    list += std::to_string(n) + ",";
  std::string out = qzt::shell(
      "python3 -c 'import hashlib,sys\n"
      "d=open(sys.argv[1],\"rb\").read()\n"
      "for n in sys.argv[2].split(\",\")[:-1]:\n"
      "  n=int(n); print(n, hashlib.sha1(d[:n]).hexdigest(), hashlib.sha256(d[:n]).hexdigest())' " +
      path + " " + list);
  std::map<size_t, Ref> refs;
  std::istringstream in(out);
  size_t n;
  Ref r;
  while (in >> n >> r.sha1 >> r.sha256)
    refs[n] = r;
  return refs;
}

std::string hex(const uint8_t *d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha1_of(const std::string &data) {
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data.data(), data.size());
  uint8_t d[20];
  sha1_final(&ctx, d);
  return hex(d, 20);
}

std::string sha256_of(const std::string &data) {
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.data(), data.size());
  uint8_t d[32];
  sha256_final(&ctx, d);
  return hex(d, 32);
}

// The same bytes fed in pieces of varying sizes, zero included.
template <typename Ctx>
std::string in_pieces(const std::string &data, void (*init)(Ctx *),
                      void (*update)(Ctx *, const void *, uint64_t), void (*final)(Ctx *, uint8_t *),
                      size_t digest_size) {
  static const size_t sizes[] = {0, 1, 63, 0, 64, 65, 7, 128, 3, 200, 56, 5000, 17000};
  Ctx ctx;
  init(&ctx);
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); i++) {
    size_t n = std::min(sizes[i % (sizeof sizes / sizeof sizes[0])], data.size() - pos);
    update(&ctx, data.data() + pos, n);
    pos += n;
  }
  update(&ctx, data.data(), 0);
  update(&ctx, nullptr, 0);  // no bytes at all, whatever the block holds
  uint8_t d[32];
  final(&ctx, d);
  return hex(d, digest_size);
}

std::string tool_digest(const std::string &tool, const std::string &path) {
  std::string out = qzt::shell(tool + " " + path);
  return out.substr(0, out.find(' '));
}

}  // namespace

// Every digest test runs on both block transforms: the portable one and,
// where the processor has them, the SHA instructions.
class ShaPath : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    bool portable = GetParam();
    sha1_usePortable(portable);
    sha256_usePortable(portable);
    if (!portable && !sha256_accelerated())
      GTEST_SKIP() << "no SHA instructions on this processor";
    ASSERT_EQ(sha1_accelerated(), !portable);
    ASSERT_EQ(sha256_accelerated(), !portable);
  }
};

INSTANTIATE_TEST_SUITE_P(Transforms, ShaPath, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "Portable" : "Instructions");
                         });

TEST_P(ShaPath, MemoryDigestsMatchHashlibWholeAndInPieces) {
  std::vector<size_t> lengths = test_lengths();
  std::string data = test_data(lengths.back());
  qzt::write_file("data.bin", data);
  std::map<size_t, Ref> refs = hashlib_refs("data.bin", lengths);
  ASSERT_EQ(refs.size(), lengths.size());
  for (size_t n : lengths) {
    std::string msg = data.substr(0, n);
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(sha1_of(msg), refs[n].sha1);
    EXPECT_EQ(sha256_of(msg), refs[n].sha256);
    EXPECT_EQ(in_pieces<Sha1Context>(msg, sha1_init, sha1_update, sha1_final, 20), refs[n].sha1);
    EXPECT_EQ(in_pieces<Sha256Context>(msg, sha256_init, sha256_update, sha256_final, 32), refs[n].sha256);
  }
}

TEST_P(ShaPath, FileDigestsMatchSha1sumAndSha256sum) {
  std::string data = test_data((1 << 20) + 3);
  for (size_t n : {0, 55, 56, 63, 64, 65, 16384, 16385, (1 << 20) + 3}) {
    std::string path = "f" + std::to_string(n);
    qzt::write_file(path, data.substr(0, n));
    SCOPED_TRACE(path);
    std::string want1 = tool_digest("sha1sum", path), want256 = tool_digest("sha256sum", path);
    ASSERT_EQ(want256.size(), 64u);
    EXPECT_STREQ(sha1_fileHex(path.c_str()), want1.c_str());
    EXPECT_STREQ(sha256_fileHex(path.c_str()), want256.c_str());
    uint8_t *d1 = sha1_file(path.c_str()), *d256 = sha256_file(path.c_str());
    EXPECT_EQ(hex(d1, 20), want1);
    EXPECT_EQ(hex(d256, 32), want256);
    free(d1);
    free(d256);
  }
}

// The context record's fields carry the meanings other code may rely on,
// and the public transform is the standard's compression: one hand-padded
// block of "abc" gives its digest.
TEST_P(ShaPath, ContextFieldsAndOneTransformOfAPaddedBlock) {
  Sha1Context c1;
  sha1_init(&c1);
  const uint32_t k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
  EXPECT_EQ(memcmp(c1.k, k, sizeof k), 0);
  EXPECT_EQ(c1.state[0], 0x67452301u);
  std::string data = test_data(130);
  sha1_update(&c1, data.data(), data.size());
  EXPECT_EQ(c1.datalen, 2u);
  EXPECT_EQ(c1.bitlen, 1024u);

  Sha256Context c256;
  sha256_init(&c256);
  sha256_update(&c256, data.data(), 63);
  EXPECT_EQ(c256.datalen, 63u);
  EXPECT_EQ(c256.bitlen, 0u);
  sha256_update(&c256, data.data() + 63, 67);
  EXPECT_EQ(c256.datalen, 2u);
  EXPECT_EQ(c256.bitlen, 1024u);

  uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // message length in bits
  sha1_init(&c1);
  sha256_init(&c256);
  sha1_transform(&c1, block);
  sha256_transform(&c256, block);
  uint8_t d[32];
  for (int w = 0; w < 8; w++)
    for (int b = 0; b < 4; b++)
      d[4 * w + b] = (uint8_t)((w < 5 ? c1.state[w] : 0) >> (24 - 8 * b));
  std::string want = qzt::shell("printf abc | sha1sum");
  EXPECT_EQ(hex(d, 20), want.substr(0, 40));
  for (int w = 0; w < 8; w++)
    for (int b = 0; b < 4; b++)
      d[4 * w + b] = (uint8_t)(c256.state[w] >> (24 - 8 * b));
  want = qzt::shell("printf abc | sha256sum");
  EXPECT_EQ(hex(d, 32), want.substr(0, 64));

  // SHA-1 compressions take their round constants from the context, on
  // either transform: other constants give the portable result with them.
  Sha1Context odd, odd_portable;
  sha1_init(&odd);
  odd.k[2] ^= 0x100;
  odd_portable = odd;
  sha1_transform(&odd, block);
  sha1_usePortable(1);
  sha1_transform(&odd_portable, block);
  sha1_usePortable(GetParam());
  EXPECT_NE(memcmp(odd.state, c1.state, sizeof odd.state), 0);
  EXPECT_EQ(memcmp(odd.state, odd_portable.state, sizeof odd.state), 0);
}

// The choice follows the processor (its flags as the kernel reports them).
TEST(ShaTransformChoice, InstructionsChosenWhenTheProcessorHasThem) {
  bool want = false;
#if defined(__x86_64__) && !defined(QZ_SHA_PORTABLE_ONLY)
  std::string flags = qzt::shell("grep -m1 '^flags' /proc/cpuinfo 2>/dev/null");
  for (char &c : flags)
    if (c == '\n' || c == '\t')
      c = ' ';
  flags += " ";
  want = true;
  for (const char *f : {" sha_ni ", " ssse3 ", " sse4_1 "})
    want = want && flags.find(f) != std::string::npos;
#endif
  EXPECT_EQ(sha1_accelerated(), want);
  EXPECT_EQ(sha256_accelerated(), want);
}

TEST(ShaHex, RendersLowerCaseAndParsesBothCases) {
  std::string data = test_data(100);
  uint8_t d[32];
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.data(), data.size());
  sha256_final(&ctx, d);
  const char *text = sha256_toHex(d);
  EXPECT_EQ(std::string(text), hex(d, 32));
  uint8_t copy[32];
  memcpy(copy, d, 32);
  EXPECT_EQ(sha256_toHex(copy), text);  // the same cached text

  std::string upper = text;
  for (char &c : upper)
    c = (char)toupper((unsigned char)c);
  for (const std::string &s : {std::string(text), upper}) {
    uint8_t *back = sha256_fromHex(s.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back, d, 32), 0) << s;
    free(back);
  }

  uint8_t d1[20];
  memcpy(d1, d, 20);
  const char *text1 = sha1_toHex(d1);
  EXPECT_EQ(std::string(text1), hex(d1, 20));
  uint8_t *back1 = sha1_fromHex(text1);
  EXPECT_EQ(memcmp(back1, d1, 20), 0);
  free(back1);
}

// Characters are not validated: each gives the low four bits of its code,
// after 9 is added from 'A' on.
TEST(ShaHex, NonHexCharactersFollowTheValueRule) {
  const struct {
    char c;
    unsigned value;
  } cases[] = {{'G', 0}, {'g', 0}, {'z', 3}, {':', 10}, {' ', 0}, {'F', 15}, {'f', 15}, {'9', 9}, {'0', 0}};
  for (const auto &t : cases) {
    std::string s(40, '0');
    s[0] = t.c;
    s[3] = t.c;
    uint8_t *d = sha1_fromHex(s.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], t.value << 4) << t.c;
    EXPECT_EQ(d[1], t.value) << t.c;
    free(d);
  }
}

// A short text is refused without reading past its end (the texts sit in
// blocks of exactly their size, so the sanitizer build sees any over-read).
TEST(ShaHex, ShortTextsGiveNullAndAreNotReadPastTheirEnd) {
  auto heap_text = [](size_t n) {
    char *s = (char *)malloc(n + 1);
    memset(s, 'a', n);
    s[n] = '\0';
    return s;
  };
  EXPECT_EQ(sha1_fromHex(nullptr), nullptr);
  EXPECT_EQ(sha256_fromHex(nullptr), nullptr);
  for (size_t n : {0, 3, 39, 40, 63, 64}) {
    char *s = heap_text(n);
    uint8_t *d1 = sha1_fromHex(s), *d256 = sha256_fromHex(s);
    EXPECT_EQ(d1 != nullptr, n >= 40) << n;
    EXPECT_EQ(d256 != nullptr, n >= 64) << n;
    if (d1 != nullptr) {
      EXPECT_EQ(d1[19], 0xaa);
    }
    if (d256 != nullptr) {
      EXPECT_EQ(d256[31], 0xaa);
    }
    free(d1);
    free(d256);
    free(s);
  }
}

// The stream digest reads the descriptor from its position, after what
// stdio has already buffered.
TEST(ShaStream, ReadsTheDescriptorFromItsCurrentPosition) {
  std::string data = test_data(50000);
  qzt::write_file("s.bin", data);
  FILE *f = fopen("s.bin", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fgetc(f), (unsigned char)data[0]);
  off_t pos = lseek(fileno(f), 0, SEEK_CUR);
  ASSERT_GT(pos, 0);
  uint8_t *d = sha256_stream(f);
  EXPECT_EQ(hex(d, 32), sha256_of(data.substr(pos)));
  free(d);
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  d = sha1_stream(f);
  EXPECT_EQ(hex(d, 20), sha1_of(data));
  free(d);
  fclose(f);
}

TEST(ShaStream, ReadErrorGivesNullNotAPartialDigest) {
  int wfd = open("w.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(wfd, 0);
  FILE *write_only = fdopen(wfd, "w");
  FILE *directory = fopen(".", "rb");
  ASSERT_NE(write_only, nullptr);
  ASSERT_NE(directory, nullptr);
  for (FILE *f : {write_only, directory}) {
    EXPECT_EQ(sha1_stream(f), nullptr);
    EXPECT_EQ(sha256_stream(f), nullptr);
    fclose(f);
  }
}

// A FIFO without a writer would block the open or the first read for ever;
// devices and directories are not files to digest either.
TEST(ShaFile, OnlyRegularFilesAreDigested) {
  alarm(60);  // a hang ends the test instead of waiting for the timeout
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(symlink("fifo", "link-to-fifo"), 0);
  for (const char *path : {"fifo", "link-to-fifo", "/dev/null", "/dev/zero", "dir"}) {
    EXPECT_EQ(sha1_file(path), nullptr) << path;
    EXPECT_EQ(sha256_file(path), nullptr) << path;
    EXPECT_EQ(sha1_fileHex(path), nullptr) << path;
    EXPECT_EQ(sha256_fileHex(path), nullptr) << path;
  }
  alarm(0);
  // A link to a regular file is followed.
  qzt::write_file("plain", "abc");
  ASSERT_EQ(symlink("plain", "link-to-plain"), 0);
  EXPECT_STREQ(sha256_fileHex("link-to-plain"), tool_digest("sha256sum", "plain").c_str());
}

static void say_exit_handler_ran() {
  fputs("exit handler ran\n", stderr);
}

static void say_cleanup_ran(int) {
  fputs("cleanup ran\n", stderr);
}

// The stop goes through exit (so exit handlers such as the temporary-file
// registry's run) and never through cleanup.
TEST(ShaFileDeathTest, UnopenablePathStopsWithStatusOne) {
  const char *want = "^!! Cannot open file \"no/such file\"\nexit handler ran\n$";
  auto arm = [] {
    atexit(say_exit_handler_ran);
    qzt::cleanup_hook = say_cleanup_ran;
  };
  EXPECT_EXIT((arm(), sha256_fileHex("no/such file")), testing::ExitedWithCode(1), want);
  EXPECT_EXIT((arm(), sha1_fileHex("no/such file")), testing::ExitedWithCode(1), want);
  EXPECT_EXIT((arm(), sha256_file("no/such file")), testing::ExitedWithCode(1), want);
  EXPECT_EXIT((arm(), sha1_file("no/such file")), testing::ExitedWithCode(1), want);
  EXPECT_EXIT((arm(), shahash_cannotOpen("no/such file")), testing::ExitedWithCode(1), want);
}

TEST(ShaHash, ManifestNameIsTheCachedKpvTimeXml) {
  time_t before = time(nullptr);
  const char *name = shahash_manifestName();
  time_t after = time(nullptr);
  long long t = -1;
  char tail = 0;
  ASSERT_EQ(sscanf(name, "kpv%lld.xm%c", &t, &tail), 2) << name;
  EXPECT_EQ(std::string(name), "kpv" + std::to_string(t) + ".xml");
  EXPECT_GE(t, (long long)before);
  EXPECT_LE(t, (long long)after);
  EXPECT_EQ(cache_string(name), name);
  EXPECT_EQ(sha_zero(), 0);
}
