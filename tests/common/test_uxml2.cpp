#include "uxml2.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "stringcache.h"
#include "support.h"
#include "vector.h"

namespace {

// The writer is expected to produce exactly this line. It has to end with the line break, because
// the reader wants the first '<' directly after it: even one blank in between gets the document
// refused.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A compact, unambiguous picture of a tree: name, attributes, text and
// children. The reference script below prints the same form.
std::string dump(const XmlElement *e) {
  // Text is printed before the children wherever it stood in the document, and empty text is left
  // out. So "<a> x <b/> y <c>z</c> </a>" gives "(a [x  y] (b) (c [z]))".
  std::string s = "(";
  s += uxml2_elemName(e);
  for (uint32_t i = 0; i < vec_size(e->attributes); i++) {
    auto *a = (XmlAttribute *)vec_elementAt(e->attributes, i);
    s += std::string(" @") + uxml2_attrName(a) + "=[" + uxml2_attrValue(a) + "]";
  }
  if (uxml2_elemText(e)[0] != '\0')
    s += std::string(" [") + uxml2_elemText(e) + "]";
  for (uint32_t i = 0; i < vec_size(e->children); i++)
    s += " " + dump((XmlElement *)vec_elementAt(e->children, i));
  return s + ")";
}

XmlElement *read_string(const std::string &doc) {
  // The size is passed explicitly, so NUL bytes inside the document reach the reader; the refusal
  // tests depend on that.
  FILE *f = fmemopen(const_cast<char *>(doc.data()), doc.size(), "rb");
  // POSIX lets fmemopen fail for a size of zero, so an empty document is read from /dev/null,
  // which is at its end from the first read.
  if (doc.empty())
    f = fopen("/dev/null", "rb");
  EXPECT_NE(f, nullptr);
  // A refused document gives a null root; otherwise the caller has to release the tree with
  // uxml2_elemFreeTree.
  XmlElement *root = uxml2_read(f);
  fclose(f);
  return root;
}

// dump() of the document read, or "NULL".
std::string read_dump(const std::string &doc) {
  XmlElement *root = read_string(doc);
  if (root == nullptr)
    return "NULL";
  std::string s = dump(root);
  uxml2_elemFreeTree(root);
  return s;
}

// Returns what uxml2_write produced for the tree and, if ok is given, stores its result there. The
// tree stays with the caller.
std::string write_string(XmlElement *root, int *ok = nullptr) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  int r = uxml2_write(root, f);
  // open_memstream brings buf and len up to date only on a flush or close, so the stream has to be
  // closed before they are used. The buffer is then the caller's to free.
  fclose(f);
  if (ok != nullptr)
    *ok = r;
  std::string s(buf, len);
  free(buf);
  return s;
}

XmlElement *elem(const char *name, const char *text = "") {
  XmlElement *e = uxml2_elemNew(name);
  uxml2_elemSetText(e, text);
  return e;
}

// Returns the attribute so that a test can compare pointers. It is released together with the
// element's tree unless it is removed from the element first.
XmlAttribute *attr(XmlElement *e, const char *name, const char *value) {
  XmlAttribute *a = uxml2_attrNew(name);
  uxml2_attrSetValue(a, value);
  uxml2_elemAddAttr(e, a);
  return a;
}

}  // namespace

TEST(Uxml2Tree, StringsAreOwnCopiesAndListsAreCopies) {
  char name[] = "item";
  XmlElement *e = uxml2_elemNew(name);
  // Overwriting the caller's buffer shows that the element kept its own copy of the name.
  name[0] = 'X';
  EXPECT_STREQ(uxml2_elemName(e), "item");
  EXPECT_STREQ(uxml2_elemText(e), "");
  uxml2_elemSetText(e, "abc");
  uxml2_elemSetText(e, uxml2_elemText(e));  // its own text
  EXPECT_STREQ(uxml2_elemText(e), "abc");
  // The argument points into the string being replaced, so the setter has to finish with the old
  // string before releasing it.
  uxml2_elemSetName(e, uxml2_elemName(e));
  EXPECT_STREQ(uxml2_elemName(e), "item");

  XmlAttribute *a = uxml2_attrNew("k");
  EXPECT_STREQ(uxml2_attrValue(a), "");
  uxml2_attrSetValue(a, "v");
  uxml2_attrSetName(a, "key");
  EXPECT_STREQ(uxml2_attrName(a), "key");
  EXPECT_STREQ(uxml2_attrValue(a), "v");

  XmlElement *c1 = uxml2_elemNew("c1"), *c2 = uxml2_elemNew("c2");
  // The return value is the position of the new child, counted from 0.
  EXPECT_EQ(uxml2_elemAddChild(e, c1), 0u);
  EXPECT_EQ(uxml2_elemAddChild(e, c2), 1u);
  EXPECT_EQ(uxml2_elemAddAttr(e, a), 0u);

  Vector *kids = uxml2_elemChildren(e);
  // An assertion that ends the test, because kids is destroyed below; were it the element's own
  // list, the element would be left with a dangling pointer.
  ASSERT_NE(kids, e->children);
  EXPECT_EQ(vec_size(kids), 2u);
  EXPECT_EQ(vec_elementAt(kids, 1), c2);
  Vector *attrs = uxml2_elemAttrs(e);
  EXPECT_EQ(vec_size(attrs), 1u);

  // Removal only detaches the child. c1 stays alive, which is what allows the kids list to put it
  // back further down.
  EXPECT_EQ(uxml2_elemRemoveChild(e, c1), 1);
  EXPECT_EQ(uxml2_elemRemoveChild(e, c1), 0);
  EXPECT_EQ(vec_size(kids), 2u);  // the copy is not affected
  EXPECT_EQ(dump(e), "(item @key=[v] [abc] (c2))");

  // Replacing the lists; handing an element its own list keeps it.
  EXPECT_EQ(uxml2_elemSetChildren(e, kids), 2u);
  EXPECT_EQ(uxml2_elemSetChildren(e, e->children), 2u);
  EXPECT_EQ(dump(e), "(item @key=[v] [abc] (c1) (c2))");
  // Setting an empty list detaches the attribute without freeing it: removing it then finds
  // nothing, and the saved attrs list can bring it back.
  Vector *none = vec_new();
  EXPECT_EQ(uxml2_elemSetAttrs(e, none), 0u);
  EXPECT_EQ(uxml2_elemRemoveAttr(e, a), 0);
  EXPECT_EQ(uxml2_elemSetAttrs(e, attrs), 1u);
  EXPECT_EQ(uxml2_elemRemoveAttr(e, a), 1);
  // The attribute is detached at this point, so freeing the tree would not reach it. The three
  // vectors likewise stay with the test, while c1 and c2 are released with the tree.
  uxml2_attrFree(a);
  vec_destroy(none);
  vec_destroy(kids);
  vec_destroy(attrs);
  uxml2_elemFreeTree(e);
}

TEST(Uxml2Tree, FindAttrFindsTheFirstAndLeavesNoCursor) {
  XmlElement *e = elem("e");
  attr(e, "a", "1");
  XmlAttribute *k1 = attr(e, "k", "first");
  attr(e, "k", "second");
  EXPECT_EQ(uxml2_elemFindAttr(e, "k"), k1);
  EXPECT_EQ(uxml2_elemFindAttr(e, "missing"), nullptr);
  // Checked after a search that stopped at the second of three attributes and one that ran through
  // all of them.
  EXPECT_EQ(e->attributes->iterator, nullptr);
  uxml2_elemFreeTree(e);
}

TEST(Uxml2Write, LayoutAndEscaping) {
  // The documented example: a with b (text x) and c (k="v").
  XmlElement *a = elem("a");
  uxml2_elemAddChild(a, elem("b", "x"));
  XmlElement *c = elem("c");
  attr(c, "k", "v");
  uxml2_elemAddChild(a, c);
  EXPECT_EQ(write_string(a), kDecl +
                                 "<a>\n"
                                 "  <b>x</b>\n"
                                 "  <c k=\"v\"/>\n"
                                 "</a>\n");
  uxml2_elemFreeTree(a);

  struct Case {
    const char *what;
    XmlElement *root;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"empty root", elem("r"), "<r/>\n"});
  // The line break before the root's end tag becomes trailing white space when the document is
  // read, and the reader trims it, so the text comes back as "x".
  cases.push_back({"root with text", elem("r", "x"), "<r>x\n</r>\n"});
  {
    // Below the root, an element without attributes keeps its first child
    // on its own line and puts its end tag at the start of a line.
    XmlElement *r = elem("r"), *p = elem("p"), *q = elem("q");
    uxml2_elemAddChild(r, p);
    uxml2_elemAddChild(p, q);
    uxml2_elemAddChild(q, elem("z"));
    cases.push_back({"nested, no attributes", r, "<r>\n  <p>    <q>      <z/>\n</q>\n</p>\n</r>\n"});
  }
  {
    // With attributes the layout changes: the child starts on a line of its own and the end tag is
    // indented. An empty value is still written, as e="".
    XmlElement *r = elem("r"), *p = elem("p", "t");
    attr(p, "k", "v");
    attr(p, "e", "");
    uxml2_elemAddChild(r, p);
    uxml2_elemAddChild(p, elem("q"));
    cases.push_back({"nested with attributes", r, "<r>\n  <p k=\"v\" e=\"\">t\n    <q/>\n  </p>\n</r>\n"});
  }
  {
    // Names are escaped just like text and values. The apostrophe can stay as it is because values
    // are written between double quotes, and the tab is passed through too.
    XmlElement *r = elem("n\"&<>'", "t\"&<>'");
    attr(r, "k\"&<>'", "v\"&<>'\t");
    cases.push_back({"escaping", r,
                     "<n&quot;&amp;&lt;&gt;' k&quot;&amp;&lt;&gt;'=\"v&quot;&amp;&lt;&gt;'\t\">"
                     "t&quot;&amp;&lt;&gt;'\n</n&quot;&amp;&lt;&gt;'>\n"});
  }
  for (auto &tc : cases) {
    int ok = 0;
    EXPECT_EQ(write_string(tc.root, &ok), kDecl + tc.body) << tc.what;
    EXPECT_EQ(ok, 1) << tc.what;
    uxml2_elemFreeTree(tc.root);
  }
}

TEST(Uxml2Write, FailedWritesReportZero) {
  XmlElement *small = elem("r", "x");
  XmlElement *big = elem("r");
  // Each child takes 27 bytes with its indent and line break, about 540,000 in all, far more than
  // a usual stdio buffer. The big tree therefore meets write errors midway, while the small one
  // fits into the buffer.
  for (int i = 0; i < 20000; i++)
    uxml2_elemAddChild(big, elem("child", "some text"));

  // A full disk: the buffered bytes fail only when they are flushed.
  for (XmlElement *root : {small, big}) {
    // Every write to /dev/full fails with "no space left". For the small tree that shows up only
    // if uxml2_write flushes the stream itself before it returns.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(uxml2_write(root, full), 0);
    fclose(full);
  }
  // Unbuffered: the very first write fails.
  FILE *full = fopen("/dev/full", "w");
  // setvbuf has to come before any other operation on the stream.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(uxml2_write(big, full), 0);
  // Giving up partway through the children must not leave a cursor behind in the list.
  EXPECT_EQ(big->children->iterator, nullptr);
  fclose(full);
  // A stream open for reading only.
  qzt::write_file("ro.xml", "");
  FILE *ro = fopen("ro.xml", "r");
  EXPECT_EQ(uxml2_write(small, ro), 0);
  fclose(ro);
  // A real file works and is complete without an explicit flush by the caller.
  FILE *f = fopen("ok.xml", "w");
  EXPECT_EQ(uxml2_write(small, f), 1);
  // Read while f is still open, so the bytes can only be there if uxml2_write flushed them.
  EXPECT_EQ(qzt::read_file("ok.xml"), kDecl + "<r>x\n</r>\n");
  fclose(f);
  uxml2_elemFreeTree(small);
  uxml2_elemFreeTree(big);
}

TEST(Uxml2Read, AcceptedDocuments) {
  struct Case {
    std::string doc;  // after the declaration line
    std::string tree;
  };
  // Two rows traced. In "&#60;&foo;&;&LT;" none of the four is one of the five known entities,
  // since numeric references are not decoded and case matters, so four '~' result. In "<!-<b/>"
  // the bytes "!-<" after the '<' do not make "!--", so they are taken again as the start of a
  // name, giving an element called "!-<b".
  const std::vector<Case> cases = {
      {"<a>\n  <b>x</b>\n  <c k=\"v\"/>\n</a>\n", "(a (b [x]) (c @k=[v]))"},
      {"<a/>", "(a)"},
      {"<a></a>", "(a)"},
      {"<a>\t x  \n</a>", "(a [x])"},
      // Text is all character data in order, trimmed at both ends only.
      {"<a> x <b/> y <c>z</c> </a>", "(a [x  y] (b) (c [z]))"},
      // Entities: the five, anything else '~'; a run of ten without ';'
      // gives '~' and the bytes after the tenth are text again.
      {"<a>&lt;&gt;&amp;&quot;&apos;</a>", "(a [<>&\"'])"},
      {"<a>&#60;&foo;&;&LT;</a>", "(a [~~~~])"},
      {"<a>&abcdefghijKLM</a>", "(a [~KLM])"},
      {"<a>&lt;b/&gt;</a>", "(a [<b/>])"},  // decoded markup is data
      {"<a k=\"&lt;&quot;\"/>", "(a @k=[<\"])"},
      // Attributes: both quotes, the other quote as data, no blank needed
      // between them, bare names, duplicates kept in order.
      {"<a k='say \"hi\"' j=\"it's\"/>", "(a @k=[say \"hi\"] @j=[it's])"},
      {"<a k=\"1\"j='2'/>", "(a @k=[1] @j=[2])"},
      {"<a k j l=\"\"/>", "(a @k=[] @j=[] @l=[])"},
      {"<a k=\"1\" k=\"2\"/>", "(a @k=[1] @k=[2])"},
      {"<a\n\tk=\"1\"\n/>", "(a @k=[1])"},
      {"<a k=\"x\ty\nz\"/>", "(a @k=[x\ty\nz])"},
      // Comments anywhere the reader looks at a '<'.
      {"<!-- lead --><a/>", "(a)"},
      {"<a>x<!-- c -->y</a>", "(a [xy])"},
      {"<a <!-- c -->k=\"v\"/>", "(a @k=[v])"},
      {"<a k=\"1<!-- c -->2\"/>", "(a @k=[12])"},
      {"<a>x<!-- c --->y-->z</a>", "(a [xz])"},  // "--->" does not close
      {"<a>x<!---->y</a>", "(a [xy])"},
      {"<a><!-- - -- ---- --></a>", "(a)"},
      // The character after a comment is not tested for another comment.
      {"<a><!-- c --><!--/></a>", "(a (!--))"},
      // What follows '<' and is not "!--" is read again: up to three bytes.
      {"<a><!x/></a>", "(a (!x))"},
      {"<a><!-/></a>", "(a (!-))"},
      {"<a><!-x/></a>", "(a (!-x))"},
      {"<a><!-<b/></a>", "(a (!-<b))"},
      // End tags may have blanks before their name, not before '>'.
      {"<a></ a>", "(a)"},
      {"<a>\xc3\xa9\xe6\xbc\xa2</a>", "(a [\xc3\xa9\xe6\xbc\xa2])"},
      {"<a>x</a>trailing garbage <", "(a [x])"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(read_dump(kDecl + tc.doc), tc.tree) << tc.doc;

  // The declaration line: only its first 17 bytes matter, and only 255
  // bytes of it are the line, the rest is the document.
  EXPECT_EQ(read_dump("<?xml version=\"1.1\" whatever\n<a/>"), "(a)");
  // Exactly the 17 bytes that are compared, with the line break right behind them.
  EXPECT_EQ(read_dump("<?xml version=\"1.\n<a/>"), "(a)");
  std::string decl = "<?xml version=\"1.0\"";
  // The line is padded to exactly 255 bytes: 19 of declaration and 236 blanks. The root may then
  // follow without a line break. One more byte, be it a blank or a line break, already belongs to
  // the document and stands where the root's '<' has to be.
  std::string longline = decl + std::string(255 - decl.size(), ' ');
  EXPECT_EQ(read_dump(longline + "<a/>"), "(a)");
  EXPECT_EQ(read_dump(longline + " <a/>"), "NULL");
  EXPECT_EQ(read_dump(longline + "\n<a/>"), "NULL");
}

TEST(Uxml2Read, RefusedDocuments) {
  // Built with a length, because a NUL inside a plain literal would end the string there.
  const std::string nul(1, '\0');
  // Several of these fail because unsupported markup is taken for an element. After the comment
  // "one", the '<' is not tested for another comment, so "<!-- two -->" opens an element "!--"
  // with the bare attributes "two" and "--", and "</a>" does not match it. CDATA sections and
  // processing instructions end the same way, and a DOCTYPE becomes a root that is not closed.
  const std::vector<std::string> cases = {
      "",
      "<a/>",
      "<?xml version=\"2.0\"?>\n<a/>",
      "<?xml version=\"1.0\"?><a/>",  // the root on the declaration's line
      kDecl,
      kDecl + " <a/>",
      kDecl + "\n<a/>",
      kDecl + "x<a/>",
      kDecl + "<>",
      kDecl + "</a>",
      kDecl + "<a k = \"v\"/>",
      kDecl + "<a k= \"v\"/>",
      kDecl + "<a =\"v\"/>",
      kDecl + "<a k=v/>",
      kDecl + "<a / >",
      kDecl + "<a/ >",
      kDecl + "<a",
      kDecl + "<a k=\"v\"",
      kDecl + "<a k=\"v/>",
      kDecl + "<a>text",
      kDecl + "<a>&lt",
      kDecl + "<a><b></a>",
      kDecl + "<a></b>",
      kDecl + "<a></a >",
      kDecl + "<a></aa>",
      kDecl + "<a><!-- one --><!-- two --></a>",
      kDecl + "<a><!-- unterminated </a>",
      kDecl + "<a><![CDATA[x]]></a>",
      kDecl + "<a><?pi x?></a>",
      kDecl + "<!DOCTYPE a>\n<a/>",
      // A NUL byte anywhere the reader looks.
      "<?xml version=\"1.0\"?>" + nul + "\n<a/>",
      kDecl + "<a>x" + nul + "y</a>",
      kDecl + "<a" + nul + "b/>",
      kDecl + "<a k=\"" + nul + "\"/>",
      kDecl + "<a><!-- " + nul + " --></a>",
      kDecl + "<a>&a" + nul + ";</a>",
      kDecl + "<a><" + nul + "</a>",
      kDecl + "<a><!" + nul + "</a>",
  };
  for (const auto &doc : cases)
    EXPECT_EQ(read_dump(doc), "NULL") << doc;
}

TEST(Uxml2Read, NestingAndTokenLimits) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++)
      s += "<e>";
    for (int i = 0; i < depth; i++)
      s += "</e>";
    return kDecl + s;
  };
  XmlElement *root = read_string(nested(256));
  ASSERT_NE(root, nullptr);
  int depth = 1;
  for (XmlElement *e = root; vec_size(e->children) == 1; e = (XmlElement *)vec_elementAt(e->children, 0))
    depth++;
  EXPECT_EQ(depth, 256);
  uxml2_elemFreeTree(root);
  EXPECT_EQ(read_dump(nested(257)), "NULL");
  EXPECT_EQ(read_dump(nested(100000)), "NULL");

  const size_t mib = 1024 * 1024;
  const std::string at(mib, 'n'), over(mib + 1, 'n');
  struct Case {
    std::string doc;
    size_t expected;  // longest string of the tree read; 0: refused
  };
  const std::vector<Case> cases = {
      {"<" + at + "/>", mib},
      {"<" + over + "/>", 0},
      {"<a " + at + "=\"\"/>", mib},
      {"<a " + over + "=\"\"/>", 0},
      {"<a k=\"" + at + "\"/>", mib},
      {"<a k=\"" + over + "\"/>", 0},
      {"<a>" + at + "</a>", mib},
      {"<a>" + over + "</a>", 0},
      {"<a>" + std::string(4 * mib, ' ') + "x</a>", 1},  // leading blanks do not count
      {"<a>" + std::string(mib / 2, 'x') + "<b/>" + std::string(mib / 2, 'x') + "</a>", mib},
      {"<a>" + std::string(mib / 2, 'x') + "<b/>" + std::string(mib / 2 + 1, 'x') + "</a>", 0},
      // Only the text kept counts: white space at its ends does not, white
      // space inside it does.
      {"<a>x" + std::string(2 * mib, ' ') + "</a>", 1},
      {"<a>" + at + std::string(2 * mib, '\n') + "</a>", mib},
      {"<a>" + std::string(2 * mib, ' ') + at + std::string(2 * mib, '\t') + "</a>", mib},
      {"<a>x" + std::string(mib - 2, ' ') + "y</a>", mib},
      {"<a>x" + std::string(mib - 1, ' ') + "y</a>", 0},
      {"<a>x" + std::string(2 * mib, ' ') + "y</a>", 0},
      {"<a>x" + std::string(2 * mib, ' ') + "<b/>" + std::string(2 * mib, ' ') + "<b/> </a>", 1},
      {"<a>x" + std::string(2 * mib, ' ') + "<b/>" + std::string(2 * mib, ' ') + "y</a>", 0},
      {"<a>x" + std::string(2 * mib, ' ') + "<!-- c -->" + std::string(2 * mib, ' ') + "</a>", 1},
      {"<a>x" + std::string(2 * mib, ' ') + "&lt;</a>", 0},
  };
  for (const auto &tc : cases) {
    XmlElement *e = read_string(kDecl + tc.doc);
    if (tc.expected == 0) {
      EXPECT_EQ(e, nullptr) << tc.doc.substr(0, 40);
      continue;
    }
    ASSERT_NE(e, nullptr) << tc.doc.substr(0, 40);
    size_t got = std::max(strlen(uxml2_elemName(e)), strlen(uxml2_elemText(e)));
    for (uint32_t i = 0; i < vec_size(e->attributes); i++) {
      auto *a = (XmlAttribute *)vec_elementAt(e->attributes, i);
      got = std::max({got, strlen(uxml2_attrName(a)), strlen(uxml2_attrValue(a))});
    }
    EXPECT_EQ(got, tc.expected) << tc.doc.substr(0, 40);
    uxml2_elemFreeTree(e);
  }
}

// White space inside the text is kept byte for byte, also where it is held
// back across children, comments and the limit's edge.
TEST(Uxml2Read, WhiteSpaceInsideTheTextIsKeptExactly) {
  const size_t mib = 1024 * 1024;
  std::string w;
  while (w.size() < mib / 2 - 1)
    w += " \t\n\v\f\r";
  w.resize(mib / 2 - 1);
  struct Case {
    std::string content, text;
  } cases[] = {
      {"x" + w + "<b/>" + w + "y" + w, "x" + w + w + "y"},  // exactly at the limit
      {w + "x" + w + "<!-- c -->" + w + "y", "x" + w + w + "y"},
      {"x \t<b> in </b>\n y", "x \t\n y"},
  };
  for (const Case &c : cases) {
    XmlElement *e = read_string(kDecl + "<a>" + c.content + "</a>");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(uxml2_elemText(e) == c.text) << c.content.substr(0, 40);
    uxml2_elemFreeTree(e);
  }
}

// Trees whose layout alone passes the token limit: what the writer writes
// reads back to the same tree and is written again to the same bytes.
TEST(Uxml2RoundTrip, LayoutOfManyChildrenReadsBack) {
  auto wide_root = [] {
    // 349,525 lines "  <c/>\n" put 3 bytes of white space each after "x".
    XmlElement *root = elem("root", "x");
    for (int i = 0; i < 349525; i++)
      uxml2_elemAddChild(root, elem("c"));
    return root;
  };
  auto wide_child = [] {
    // Below an element with an attribute, "    <g/>\n" puts 5 bytes each.
    XmlElement *root = elem("root");
    XmlElement *b = elem("b", "t");
    attr(b, "k", "v");
    uxml2_elemAddChild(root, b);
    for (int i = 0; i < 220000; i++)
      uxml2_elemAddChild(b, elem("g"));
    uxml2_elemAddChild(root, elem("after", "y"));
    return root;
  };
  for (XmlElement *(*make)() : {+wide_root, +wide_child}) {
    XmlElement *tree = make();
    int ok = 0;
    std::string first = write_string(tree, &ok);
    ASSERT_EQ(ok, 1);
    XmlElement *back = read_string(first);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(dump(back) == dump(tree));
    EXPECT_TRUE(write_string(back) == first);
    uxml2_elemFreeTree(back);
    uxml2_elemFreeTree(tree);
  }
}

TEST(Uxml2Read, StreamIsLeftAfterTheRootEndTag) {
  qzt::write_file("doc.xml", kDecl + "<!-- c --><a><b/></a>REST");
  FILE *f = fopen("doc.xml", "rb");
  XmlElement *root = uxml2_read(f);
  ASSERT_NE(root, nullptr);
  char rest[8] = {0};
  // Asks for 7 bytes and must get 4, so nothing beyond the root's end tag was consumed. The eighth
  // byte stays zero and ends the string.
  EXPECT_EQ(fread(rest, 1, sizeof rest - 1, f), 4u);
  EXPECT_STREQ(rest, "REST");
  fclose(f);
  uxml2_elemFreeTree(root);

  // A pipe cannot be rewound: the look-ahead after '<' is the reader's own.
  FILE *p = popen("printf '<?xml version=\"1.0\"?>\\n<a><!-x/><!y/></a>'", "r");
  // "<!-x/>" makes the reader look three bytes past the '<', while ungetc guarantees only one byte
  // of push-back.
  root = uxml2_read(p);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(dump(root), "(a (!-x) (!y))");
  pclose(p);
  uxml2_elemFreeTree(root);
}

namespace {

std::string random_text(std::mt19937 &rng, bool value) {
  // "&amp;" and "<!--x-->" are included as plain data: they must be escaped on writing and come
  // back literally, not as an ampersand or a comment.
  static const std::vector<std::string> pieces = {"a", "b", "Z",  "0",  " ",  "\"",    "&",
                                                  "<", ">", "'",  "é",  "漢", "&amp;", "<!--x-->",
                                                  "=", "/", "\t", "\n", ";",  "?",     "]]>"};
  std::string s;
  int n = (int)(rng() % 12);
  for (int i = 0; i < n; i++) {
    const std::string &p = pieces[rng() % pieces.size()];
    // Parsers normalise blanks in attribute values; keep those plain.
    if (value && (p == "\t" || p == "\n"))
      continue;
    s += p;
  }
  if (!value) {
    // The reader trims text at both ends, so the generated text is trimmed beforehand; otherwise
    // the tree read back would differ. Text made only of blanks becomes empty.
    const char *ws = " \t\n\v\f\r";
    size_t b = s.find_first_not_of(ws), e = s.find_last_not_of(ws);
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }
  return s;
}

std::string random_name(std::mt19937 &rng) {
  // XML does not let a name start with a digit, '.' or '-', so those appear only among the later
  // characters. The "- 1" below keeps the literal's closing NUL out of the choice.
  static const char first[] = "abcxyzABC_";
  static const char rest[] = "abcxyz019_.-";
  std::string s(1, first[rng() % (sizeof first - 1)]);
  int n = (int)(rng() % 6);
  for (int i = 0; i < n; i++)
    s += rest[rng() % (sizeof rest - 1)];
  return s;
}

XmlElement *random_tree(std::mt19937 &rng, int depth) {
  XmlElement *e = uxml2_elemNew(random_name(rng).c_str());
  if (rng() % 3 != 0)
    uxml2_elemSetText(e, random_text(rng, false).c_str());
  int nattrs = (int)(rng() % 4);
  // At most three attributes, and each name ends in its index, 0 to 2, so two names differ at
  // least in the last character.
  for (int i = 0; i < nattrs; i++) {
    // Attribute names are unique within an element for the references.
    std::string name = random_name(rng) + std::to_string(i);
    attr(e, name.c_str(), random_text(rng, true).c_str());
  }
  // Elements at depth 5 get no children, so a tree has at most six levels, far below the reader's
  // limit of 256.
  int nkids = depth > 4 ? 0 : (int)(rng() % 4);
  for (int i = 0; i < nkids; i++)
    uxml2_elemAddChild(e, random_tree(rng, depth + 1));
  return e;
}

// ElementTree keeps text that follows a child in that child's tail, so the tails are joined to the
// parent's own text to match a reader that has one text per element. The result is written as
// UTF-8 bytes so that it does not depend on the locale.
const char *kReferenceDump = R"PY(
import sys, xml.etree.ElementTree as ET
WS = " \t\n\v\f\r"
def dump(e):
    s = "(" + e.tag
    for k, v in e.attrib.items():
        s += " @" + k + "=[" + v + "]"
    text = ((e.text or "") + "".join(c.tail or "" for c in e)).strip(WS)
    if text:
        s += " [" + text + "]"
    for c in e:
        s += " " + dump(c)
    return s + ")"
for path in sys.argv[1:]:
    sys.stdout.buffer.write((dump(ET.parse(path).getroot()) + "\n").encode("utf-8"))
)PY";

}  // namespace

TEST(Uxml2RoundTrip, RandomTreesAgainstReferences) {
  std::mt19937 rng(20240607);
  const int n = 200;
  std::string files, expected;
  for (int i = 0; i < n; i++) {
    XmlElement *tree = random_tree(rng, 0);
    int ok = 0;
    std::string first = write_string(tree, &ok);
    ASSERT_EQ(ok, 1);
    std::string name = "t" + std::to_string(i) + ".xml";
    qzt::write_file(name, first);
    files += " " + name;
    expected += dump(tree) + "\n";

    // Read back: the same tree, and written again the same bytes.
    XmlElement *back = read_string(first);
    ASSERT_NE(back, nullptr) << first;
    EXPECT_EQ(dump(back), dump(tree)) << first;
    EXPECT_EQ(write_string(back), first);
    uxml2_elemFreeTree(back);
    uxml2_elemFreeTree(tree);
  }
  qzt::write_file("ref.py", kReferenceDump);

  int status = -1;
  std::string lint = qzt::shell("xmllint --noout" + files + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lint, "");
  std::string got = qzt::shell("python3 ref.py" + files, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, expected);
}

TEST(Uxml2Tree, StringCopiesThatCannotBeAllocatedStopTheRun) {
#ifdef QZT_ASAN
  GTEST_SKIP() << "address-space limits do not work with the sanitizer's shadow memory";
#else
  const size_t big = 256u * 1024 * 1024;
  std::string text(big, 'x');
  XmlElement *e = uxml2_elemNew("e");
  EXPECT_EXIT(
      {
        // Leave room for what the process already maps, not for the copy.
        if (qzt::limit_address_space(64u * 1024 * 1024) != 0)
          exit(4);
        uxml2_elemSetText(e, text.c_str());
        exit(0);
      },
      testing::ExitedWithCode(1), "out of memory");
  uxml2_elemFreeTree(e);
#endif
}

#ifndef QZT_ASAN
namespace {

// A stream of the head, then `left` blanks, then the tail.
struct Blanks {
  std::string head;
  size_t left;
  std::string tail;
};

ssize_t read_blanks(void *cookie, char *buf, size_t size) {
  Blanks *b = (Blanks *)cookie;
  size_t n = std::min(size, b->head.size());
  memcpy(buf, b->head.data(), n);
  b->head.erase(0, n);
  size_t k = std::min(size - n, b->left);
  memset(buf + n, ' ', k);
  b->left -= k;
  n += k;
  if (b->left == 0) {
    k = std::min(size - n, b->tail.size());
    memcpy(buf + n, b->tail.data(), k);
    b->tail.erase(0, k);
    n += k;
  }
  return (ssize_t)n;
}

// Reads the document of 64 MiB of blanks between a text and a child with
// 64 MiB of address space to spare: holding every blank would take 512 MiB
// of buffer slots. Exit status 0 when the tree came out right.
[[noreturn]] void read_blank_run_in_little_memory() {
  Blanks b = {kDecl + "<a>x", 64u * 1024 * 1024, "<b>y</b>" + std::string(1000, ' ') + "</a>"};
  cookie_io_functions_t io = {};
  io.read = read_blanks;
  FILE *f = fopencookie(&b, "r", io);
  if (f == nullptr)
    exit(3);
  if (qzt::limit_address_space(64u * 1024 * 1024) != 0)
    exit(4);
  XmlElement *root = uxml2_read(f);
  exit(root != nullptr && dump(root) == "(a [x] (b [y]))" ? 0 : 5);
}

}  // namespace
#endif

// The reader holds at most the limit's worth of a blank run, so a long run
// costs no memory beyond that.
TEST(Uxml2Read, LongBlankRunsAreNotHeld) {
#ifdef QZT_ASAN
  GTEST_SKIP() << "address-space limits do not work with the sanitizer's shadow memory";
#else
  EXPECT_EXIT(read_blank_run_in_little_memory(), testing::ExitedWithCode(0), "");
#endif
}
