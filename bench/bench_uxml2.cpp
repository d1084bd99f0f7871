// Reading and writing a 10 MB document, beside an independent parser
// (xmllint --noout) on the same file.
//
// Growth of a read with the number of children, at n and 4n (compare the
// two times; linear work grows about 4 times): a root with the text "x" and
// n children <c k="i">v</c>, as uxml2_write lays it out (Ordinary), and the
// same elements each followed by a run of 40 blanks and a newline
// (BlankRuns), so that the layout between the children outweighs what the
// tree keeps.
//
// Build with -DQZ_BENCH=ON in a Release tree and run by hand:
//   build/rel/bench/bench_uxml2
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "uxml2.h"
#include "vector.h"

namespace {

// A new empty file under /tmp, removed when the program ends.
std::string temp_file() {
  static std::vector<std::string> made;
  char tmpl[] = "/tmp/qz-bench-uxml2-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0)
    abort();
  close(fd);
  if (made.empty())
    atexit([] {
      for (const std::string &p : made)
        unlink(p.c_str());
    });
  made.push_back(tmpl);
  return tmpl;
}

// Builds one large XML tree, saves it to a temporary file, and times reading, writing and copying
// it beside xmllint runs on that file. The first call to document() does the building, outside any
// timed loop; later calls return the same object. Read benchmarks parse the file and free the
// resulting tree, while the write benchmark serialises the tree kept in memory. Throughput is
// based on the size of the saved file throughout.
struct Document {
  std::string path;
  size_t bytes = 0;
  XmlElement *tree = nullptr;
};

// A manifest-like document: many file records with attributes, some
// elements with escaped text, a little nesting.
Document &document() {
  static Document doc;
  if (doc.tree != nullptr)
    return doc;
  doc.path = temp_file();

  XmlElement *root = uxml2_elemNew("manifest");
  XmlAttribute *version = uxml2_attrNew("version");
  uxml2_attrSetValue(version, "1");
  uxml2_elemAddAttr(root, version);
  XmlElement *dir = nullptr;
  char buf[256];
  for (unsigned i = 0; i < 70000; i++) {
    if (i % 100 == 0) {
      dir = uxml2_elemNew("directory");
      XmlAttribute *name = uxml2_attrNew("name");
      snprintf(buf, sizeof buf, "src/module_%u", i / 100);
      uxml2_attrSetValue(name, buf);
      uxml2_elemAddAttr(dir, name);
      uxml2_elemAddChild(root, dir);
    }
    XmlElement *file = uxml2_elemNew("file");
    const char *keys[] = {"path", "sha256", "size"};
    char values[3][128];
    snprintf(values[0], sizeof values[0], "src/module_%u/file_%06u.c", i / 100, i);
    snprintf(values[1], sizeof values[1], "%016x%016x%016x%016x", i * 2654435761u, ~i, i ^ 0x5bd1e995u,
             i * 40503u);
    snprintf(values[2], sizeof values[2], "%u", (i * 7919u) % 1000000u);
    for (int k = 0; k < 3; k++) {
      XmlAttribute *a = uxml2_attrNew(keys[k]);
      uxml2_attrSetValue(a, values[k]);
      uxml2_elemAddAttr(file, a);
    }
    if (i % 10 == 0) {
      snprintf(buf, sizeof buf, "checked <%u> & \"kept\" for release %u", i, i / 1000);
      uxml2_elemSetText(file, buf);
    }
    uxml2_elemAddChild(dir, file);
  }
  FILE *f = fopen(doc.path.c_str(), "w");
  if (f == nullptr || uxml2_write(root, f) != 1)
    abort();
  doc.bytes = (size_t)ftell(f);
  fclose(f);
  doc.tree = root;
  return doc;
}

// Opening the file and freeing the tree are timed along with the parse.
void BM_Uxml2Read(benchmark::State &state) {
  Document &doc = document();
  for (auto _ : state) {
    FILE *f = fopen(doc.path.c_str(), "rb");
    XmlElement *root = uxml2_read(f);
    fclose(f);
    if (root == nullptr)
      state.SkipWithError("document not read");
    else
      uxml2_elemFreeTree(root);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * doc.bytes));
}

void BM_Uxml2Write(benchmark::State &state) {
  Document &doc = document();
  // A separate output name keeps the shared input intact for the other benchmarks.
  std::string out = doc.path + ".out";
  for (auto _ : state) {
    FILE *f = fopen(out.c_str(), "w");
    if (uxml2_write(doc.tree, f) != 1)
      state.SkipWithError("document not written");
    fclose(f);
  }
  unlink(out.c_str());
  state.SetBytesProcessed((int64_t)(state.iterations() * doc.bytes));
}

// Each round starts a shell and a new xmllint process, so their startup is part of the time.
void BM_XmllintNoout(benchmark::State &state) {
  Document &doc = document();
  std::string cmd = "xmllint --noout " + doc.path;
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0)
      state.SkipWithError("xmllint failed");
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * doc.bytes));
}

// Read and written again, beside xmllint parsing and serialising the file.
void BM_Uxml2ReadWrite(benchmark::State &state) {
  Document &doc = document();
  std::string out = doc.path + ".out";
  for (auto _ : state) {
    FILE *f = fopen(doc.path.c_str(), "rb");
    XmlElement *root = uxml2_read(f);
    fclose(f);
    FILE *o = fopen(out.c_str(), "w");
    // The null test comes first so that a failed read is not passed to the writer.
    if (root == nullptr || uxml2_write(root, o) != 1)
      state.SkipWithError("document not copied");
    fclose(o);
    if (root != nullptr)
      uxml2_elemFreeTree(root);
  }
  unlink(out.c_str());
  // The document's size is counted once per round, though it is both read and written.
  state.SetBytesProcessed((int64_t)(state.iterations() * doc.bytes));
}

void BM_XmllintReadWrite(benchmark::State &state) {
  Document &doc = document();
  std::string out = doc.path + ".lint";
  std::string cmd = "xmllint --output " + out + " " + doc.path;
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0)
      state.SkipWithError("xmllint failed");
  }
  unlink(out.c_str());
  state.SetBytesProcessed((int64_t)(state.iterations() * doc.bytes));
}

// A file of the growth documents, made once per kind and size.
const std::string &growth_file(bool blank_runs, size_t n) {
  static std::map<std::pair<bool, size_t>, std::string> made;
  std::string &path = made[{blank_runs, n}];
  if (!path.empty())
    return path;
  path = temp_file();
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr)
    abort();
  XmlElement *root = uxml2_elemNew("root");
  uxml2_elemSetText(root, "x");
  char buf[32];
  for (size_t i = 0; i < n; i++) {
    XmlElement *c = uxml2_elemNew("c");
    XmlAttribute *k = uxml2_attrNew("k");
    snprintf(buf, sizeof buf, "%zu", i);
    uxml2_attrSetValue(k, buf);
    uxml2_elemAddAttr(c, k);
    uxml2_elemSetText(c, "v");
    uxml2_elemAddChild(root, c);
  }
  if (!blank_runs) {
    if (uxml2_write(root, f) != 1)
      abort();
  } else {
    fputs("<?xml version=\"1.0\"?>\n<root>x\n", f);
    for (size_t i = 0; i < n; i++)
      fprintf(f, "<c k=\"%zu\">v</c>%40s\n", i, "");
    fputs("</root>\n", f);
  }
  fclose(f);
  uxml2_elemFreeTree(root);
  return path;
}

void read_growth(benchmark::State &state, bool blank_runs) {
  size_t n = (size_t)state.range(0);
  const std::string &path = growth_file(blank_runs, n);
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "rb");
    XmlElement *root = uxml2_read(f);
    fclose(f);
    if (root == nullptr || vec_size(root->children) != n) {
      state.SkipWithError("document refused");
      break;
    }
    uxml2_elemFreeTree(root);
  }
}

void BM_Uxml2ReadChildren_Ordinary(benchmark::State &state) {
  read_growth(state, false);
}

void BM_Uxml2ReadChildren_BlankRuns(benchmark::State &state) {
  read_growth(state, true);
}

}  // namespace

BENCHMARK(BM_Uxml2ReadChildren_Ordinary)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uxml2ReadChildren_BlankRuns)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uxml2Read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uxml2Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XmllintNoout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uxml2ReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XmllintReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
