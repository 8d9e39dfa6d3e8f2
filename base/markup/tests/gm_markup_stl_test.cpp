/*
 * Tests the cursor, editing and file handling of GMMarkupSTL through its public calls alone. Most
 * cases parse a small shared document, move the cursor and check what the getters return. Edits
 * are checked by loading or parsing the written text into a second document, so that nothing is
 * read back from the first one's memory. Cases that touch the disk use names under the test
 * temporary directory and remove them at the end.
 */
#include "base/markup/gm_markup_stl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// B stands between the two A elements so that a search can skip it, and the second A holds both
// text and children.
const char* kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<Root version="2.0">
  <A n="1">first</A>
  <B/>
  <A n="2">second<Leaf k="x">leaf</Leaf><Leaf k="y"/></A>
</Root>)";

// The process id keeps test processes running at the same time from sharing a file.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

TEST(GMMarkupSTL, WalksElementsInDocumentOrder) {
  GMMarkupSTL doc;
  ASSERT_TRUE(doc.setDoc(kDoc));
  ASSERT_TRUE(doc.findElem());
  EXPECT_EQ(doc.getTagName(), "Root");
  EXPECT_EQ(doc.getAttrib("version"), "2.0");
  // The search starts after Root, which has no sibling element. The failure leaves main on Root,
  // which the intoElem below relies on.
  EXPECT_FALSE(doc.findElem());  // one root only
  ASSERT_TRUE(doc.intoElem());
  ASSERT_TRUE(doc.findElem("A"));
  EXPECT_EQ(doc.getAttrib("n"), "1");
  EXPECT_EQ(doc.getData(), "first");
  ASSERT_TRUE(doc.findElem("A"));  // searches after the current one
  EXPECT_EQ(doc.getAttrib("n"), "2");
  EXPECT_FALSE(doc.findElem("B"));  // B lies behind the cursor now
  EXPECT_EQ(doc.getAttrib("n"), "2");  // a failed find keeps the position

  ASSERT_TRUE(doc.findChildElem("Leaf"));
  EXPECT_EQ(doc.getChildAttrib("k"), "x");
  EXPECT_EQ(doc.getChildData(), "leaf");
  ASSERT_TRUE(doc.findChildElem("Leaf"));
  EXPECT_EQ(doc.getChildAttrib("k"), "y");
  // Even with any name allowed nothing follows the second Leaf, and the child position stays on
  // it.
  EXPECT_FALSE(doc.findChildElem());

  // The second A becomes the parent and its second Leaf the main element, so the two outOfElem
  // calls below climb to A and then to Root.
  ASSERT_TRUE(doc.intoElem());
  EXPECT_EQ(doc.getTagName(), "Leaf");  // the child became the main position
  ASSERT_TRUE(doc.outOfElem());
  EXPECT_EQ(doc.getTagName(), "A");
  ASSERT_TRUE(doc.outOfElem());
  EXPECT_EQ(doc.getTagName(), "Root");
  // Root is now main with no parent, so there is no level left to climb to.
  EXPECT_FALSE(doc.outOfElem());
}

// A fresh document has no elements, so the first calls check a cursor with nothing set; the later
// ones check a set main element that lacks the attribute or child asked for.
TEST(GMMarkupSTL, MissingThingsAreEmptyNotErrors) {
  GMMarkupSTL doc;
  EXPECT_FALSE(doc.findElem());
  EXPECT_FALSE(doc.intoElem());
  EXPECT_EQ(doc.getAttrib("x"), "");
  EXPECT_FALSE(doc.setAttrib("x", "1"));
  ASSERT_TRUE(doc.setDoc(kDoc));
  ASSERT_TRUE(doc.findElem());
  EXPECT_EQ(doc.getAttrib("missing"), "");
  EXPECT_FALSE(doc.hasAttrib("missing"));
  EXPECT_TRUE(doc.hasAttrib("version"));
  EXPECT_EQ(doc.getChildAttrib("n"), "");  // no child position yet
}

TEST(GMMarkupSTL, RejectsBrokenInput) {
  const char* broken[] = {"", "<a>", "<a></b>", "not xml", "<a x=1/>"};
  for (const char* text : broken) {
    GMMarkupSTL doc;
    EXPECT_FALSE(doc.setDoc(text)) << text;
    EXPECT_FALSE(doc.lastError().empty()) << text;
    // A failed parse leaves no partial tree behind, so even an element read before the error
    // cannot be found.
    EXPECT_FALSE(doc.findElem()) << text;
  }
  GMMarkupSTL doc;
  EXPECT_FALSE(doc.load("/nonexistent/dir/file.xml"));
  EXPECT_FALSE(doc.lastError().empty());
}

TEST(GMMarkupSTL, EditsAndSavesInPlace) {
  GMMarkupSTL doc;
  ASSERT_TRUE(doc.setDoc(kDoc));
  ASSERT_TRUE(doc.findElem());
  ASSERT_TRUE(doc.intoElem());
  ASSERT_TRUE(doc.findElem("A"));
  ASSERT_TRUE(doc.findElem("A"));
  // Remove every Leaf child, then add two new ones in order.
  doc.resetChildPos();
  while (doc.findChildElem("Leaf")) ASSERT_TRUE(doc.removeChildElem());
  // With all Leaf children gone the child position is null, so this one goes in at the end; the
  // next is placed after it, which fixes their order.
  ASSERT_TRUE(doc.addChildElem("Leaf"));
  // This is 2^64 - 1, the largest unsigned 64-bit value; attributes are kept as text, so it comes
  // back digit for digit.
  ASSERT_TRUE(doc.setChildAttrib("k", "18446744073709551615"));
  ASSERT_TRUE(doc.addChildElem("Leaf", "中文"));
  ASSERT_TRUE(doc.setAttrib("n", "3"));

  std::string path = temp_path("markup_save");
  ASSERT_TRUE(doc.save(path));
  GMMarkupSTL again;
  ASSERT_TRUE(again.load(path));
  ASSERT_TRUE(again.findElem());
  ASSERT_TRUE(again.intoElem());
  // Stepping to B first passes the first A, so the next search lands on the edited one.
  ASSERT_TRUE(again.findElem("B"));
  ASSERT_TRUE(again.findElem("A"));
  EXPECT_EQ(again.getAttrib("n"), "3");
  ASSERT_TRUE(again.findChildElem("Leaf"));
  EXPECT_EQ(again.getChildAttrib("k"), "18446744073709551615");
  ASSERT_TRUE(again.findChildElem("Leaf"));
  EXPECT_EQ(again.getChildData(), "中文");
  EXPECT_FALSE(again.findChildElem("Leaf"));
  std::remove(path.c_str());
}

TEST(GMMarkupSTL, FailedSaveKeepsTheOldFile) {
  GMMarkupSTL doc;
  ASSERT_TRUE(doc.setDoc("<a/>"));
  EXPECT_FALSE(doc.save("/nonexistent/dir/file.xml"));
  std::string path = temp_path("markup_keep");
  { std::ofstream(path) << "<old/>"; }
  // A directory in the way of the temporary file makes the save fail.
  std::string blocker = path + ".saving";
  // fopen cannot open a directory for writing, so save returns before it touches `path`.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  EXPECT_FALSE(doc.save(path));
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "<old/>");
  rmdir(blocker.c_str());
  std::remove(path.c_str());
}

TEST(GMMarkupSTL, BuildsADocumentFromNothing) {
  GMMarkupSTL doc;
  ASSERT_TRUE(doc.addElem("Root"));
  EXPECT_FALSE(doc.addElem("Second"));  // one root only
  ASSERT_TRUE(doc.setAttrib("version", "2.0"));
  ASSERT_TRUE(doc.intoElem());
  ASSERT_TRUE(doc.addElem("X", "1"));
  ASSERT_TRUE(doc.addElem("Y", "2"));
  // Y is removed and main falls back to the element before it, X.
  ASSERT_TRUE(doc.removeElem());  // back on X
  EXPECT_EQ(doc.getTagName(), "X");
  GMMarkupSTL again;
  ASSERT_TRUE(again.setDoc(doc.getDoc()));
  ASSERT_TRUE(again.findElem("Root"));
  ASSERT_TRUE(again.findChildElem());
  EXPECT_EQ(again.getChildTagName(), "X");
  // X is the only child left, which shows that the removed Y was not written out.
  EXPECT_FALSE(again.findChildElem());
}

}  // namespace
