// GMMarkupSTL: an XML document with an element cursor, the one XML reader
// and writer of the configuration files ("Log.xml", "evmodel.xml",
// "block_agent.cfg", "rec_feed_2.cfg", "player_update.cfg").
//
// The cursor has three positions: the parent element (the level being
// walked; none means the document level), the main element (the current
// element at that level) and the child element (the current child of the
// main element). Searches walk forward from the current position, so
// elements are found in document order, each after the previous one:
//
//   doc.findElem();                // the root element
//   doc.intoElem();                // its children are now the level
//   doc.findElem("Filter");        // first Filter after the start
//   doc.findChildElem("ITEM");     // first ITEM child of Filter
//
// Texts are UTF-8 in and out. Not thread-safe: one document belongs to one
// thread at a time. No call throws; failures are returned as false or an
// empty text, and lastError() tells why a load, parse or save failed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class GMMarkupSTL {
 public:
  GMMarkupSTL();
  ~GMMarkupSTL();
  GMMarkupSTL(const GMMarkupSTL&) = delete;
  GMMarkupSTL& operator=(const GMMarkupSTL&) = delete;

  // Reads and parses a file. On success the cursor is at the start of the
  // document; on failure the document is empty and lastError() is set.
  bool load(const std::string& path);

  // Parses a text, with the same outcome as load.
  bool setDoc(std::string_view text);

  // Writes the document to `path` through a temporary file in the same
  // directory that replaces the old file only once it is complete, so a
  // failed save leaves the old file as it was. The cursor is not moved.
  bool save(const std::string& path) const;

  // The document as text.
  std::string getDoc() const;

  const std::string& lastError() const { return error_; }

  // Cursor back to the start of the document (no parent, main or child).
  void resetPos();
  // Main position back to the start of the current level (child cleared).
  void resetMainPos();
  // Child position back to the start of the main element's children.
  void resetChildPos();

  // Finds the next element of the current level after the main position
  // whose name is `name` (any name when null) and makes it the main
  // element. False, with the cursor unchanged, when there is none.
  bool findElem(const char* name = nullptr);

  // The same among the children of the main element, after the child
  // position; false when there is no main element or no such child.
  bool findChildElem(const char* name = nullptr);

  // Descends: the main element becomes the parent, the child becomes the
  // main position. False when there is no main element.
  bool intoElem();

  // Ascends: the parent becomes the main element, the old main element the
  // child position. False at the document level.
  bool outOfElem();

  // Name, text and attributes of the main element; empty when there is no
  // main element or no such attribute.
  std::string getTagName() const;
  std::string getData() const;
  std::string getAttrib(const char* name) const;
  bool hasAttrib(const char* name) const;

  // Name, text and attributes of the child element.
  std::string getChildTagName() const;
  std::string getChildData() const;
  std::string getChildAttrib(const char* name) const;

  // Set an attribute of the main / child element; false when there is none.
  bool setAttrib(const char* name, const std::string& value);
  bool setChildAttrib(const char* name, const std::string& value);

  // Adds an element after the main position at the current level (at the
  // end of the level when there is no main position) and makes it the main
  // element. At the document level only one root element may exist.
  bool addElem(const char* name, const std::string& data = {});

  // Adds a child of the main element after the child position (at the end
  // when there is none) and makes it the child element.
  bool addChildElem(const char* name, const std::string& data = {});

  // Removes the main / child element with everything inside it; the
  // position moves to the element before it (none when it was the first).
  bool removeElem();
  bool removeChildElem();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};
