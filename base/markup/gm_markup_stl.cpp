/*
 * Walks and edits an XML document held by tinyxml2 through a cursor of three raw element pointers:
 * parent, main and child. Searches and insertions work from the current main or child element, or
 * from the level as a whole when that pointer is null. Moving main within a level drops the child,
 * while going into or out of an element shifts the pointers by one level. The document owns the
 * nodes, so the cursor is reset before a new text is parsed and moved off an element before that
 * element is deleted.
 */
#include "base/markup/gm_markup_stl.h"

#include <tinyxml2.h>

#include <cstdio>
#include <unistd.h>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Invariant: main, when set, is a direct child of level(), and child, when set, is a direct child
// of main. So child is never set without main.
struct GMMarkupSTL::Impl {
  XMLDocument doc;
  XMLElement* parent = nullptr;  // null: the document level
  XMLElement* main = nullptr;
  XMLElement* child = nullptr;

  XMLNode* level() { return parent ? static_cast<XMLNode*>(parent) : static_cast<XMLNode*>(&doc); }

  void reset() { parent = main = child = nullptr; }
};

namespace {

// Without `after` the search begins at the level's first element, otherwise at the sibling
// following `after`, so repeated calls move past earlier matches. A null name matches any element.
XMLElement* next_matching(XMLNode* level, XMLElement* after, const char* name) {
  if (level == nullptr) return nullptr;
  return after ? after->NextSiblingElement(name) : level->FirstChildElement(name);
}

XMLElement* previous_element(XMLElement* element) {
  return element->PreviousSiblingElement();
}

// GetText looks only at the start of the element: text that follows a child element is not found
// and comes back empty.
std::string text_of(const XMLElement* element) {
  if (element == nullptr) return {};
  const char* text = element->GetText();
  return text ? text : "";
}

// A missing attribute and one with an empty value give the same result here; hasAttrib tells them
// apart.
std::string attribute_of(const XMLElement* element, const char* name) {
  if (element == nullptr || name == nullptr) return {};
  const char* value = element->Attribute(name);
  return value ? value : "";
}

// Inserts a new element named `name` under `level` after `after` (at the
// end when null); returns it, or null.
XMLElement* insert_element(XMLDocument& doc, XMLNode* level, XMLElement* after, const char* name,
                           const std::string& data) {
  if (name == nullptr || *name == '\0') return nullptr;
  XMLElement* element = doc.NewElement(name);
  if (!data.empty()) element->SetText(data.c_str());
  // `after` must be a direct child of `level`, otherwise InsertAfterChild returns null. The cursor
  // invariant ensures this for both callers.
  XMLNode* placed = after ? level->InsertAfterChild(after, element) : level->InsertEndChild(element);
  return placed ? placed->ToElement() : nullptr;
}

}  // namespace

GMMarkupSTL::GMMarkupSTL() : impl_(std::make_unique<Impl>()) {}
GMMarkupSTL::~GMMarkupSTL() = default;

bool GMMarkupSTL::load(const std::string& path) {
  // The pointers refer to nodes that LoadFile deletes, so they are cleared first, whether or not
  // the load succeeds.
  impl_->reset();
  error_.clear();
  if (impl_->doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    // The error text is copied before Clear, which resets it along with the nodes.
    error_ = path + ": " + (impl_->doc.ErrorStr() ? impl_->doc.ErrorStr() : "cannot load");
    impl_->doc.Clear();
    return false;
  }
  return true;
}

bool GMMarkupSTL::setDoc(std::string_view text) {
  impl_->reset();
  error_.clear();
  // The size is passed because a string_view need not end in a terminator.
  if (impl_->doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    error_ = impl_->doc.ErrorStr() ? impl_->doc.ErrorStr() : "cannot parse";
    impl_->doc.Clear();
    return false;
  }
  return true;
}

bool GMMarkupSTL::save(const std::string& path) const {
  std::string temporary = path + ".saving";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = impl_->doc.SaveFile(file) == tinyxml2::XML_SUCCESS;
  // Each step runs even when an earlier one failed, so the file is closed in every case; `ok`
  // stays false once it is false.
  ok = (std::fflush(file) == 0) && ok;
  // fsync comes before the rename so that the new name does not reach the disk ahead of the data.
  ok = (fsync(fileno(file)) == 0) && ok;
  ok = (std::fclose(file) == 0) && ok;
  if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

std::string GMMarkupSTL::getDoc() const {
  tinyxml2::XMLPrinter printer;
  impl_->doc.Print(&printer);
  // CStrSize counts the terminator: a text of 10 characters reports 11, and 10 are copied.
  return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

void GMMarkupSTL::resetPos() { impl_->reset(); }

void GMMarkupSTL::resetMainPos() {
  impl_->main = nullptr;
  impl_->child = nullptr;
}

void GMMarkupSTL::resetChildPos() { impl_->child = nullptr; }

bool GMMarkupSTL::findElem(const char* name) {
  XMLElement* found = next_matching(impl_->level(), impl_->main, name);
  if (found == nullptr) return false;
  impl_->main = found;
  impl_->child = nullptr;
  return true;
}

bool GMMarkupSTL::findChildElem(const char* name) {
  if (impl_->main == nullptr) return false;
  XMLElement* found = next_matching(impl_->main, impl_->child, name);
  if (found == nullptr) return false;
  impl_->child = found;
  return true;
}

bool GMMarkupSTL::intoElem() {
  if (impl_->main == nullptr) return false;
  impl_->parent = impl_->main;
  // The child carries over as main, so the next findElem continues after it; with no child, it
  // starts at the first element inside.
  impl_->main = impl_->child;
  impl_->child = nullptr;
  return true;
}

bool GMMarkupSTL::outOfElem() {
  if (impl_->parent == nullptr) return false;
  impl_->child = impl_->main;
  impl_->main = impl_->parent;
  // The root's parent node is the document, for which ToElement returns null: the cursor is then
  // back at the document level.
  XMLNode* up = impl_->parent->Parent();
  impl_->parent = up ? up->ToElement() : nullptr;
  return true;
}

std::string GMMarkupSTL::getTagName() const { return impl_->main ? impl_->main->Name() : ""; }
std::string GMMarkupSTL::getData() const { return text_of(impl_->main); }
std::string GMMarkupSTL::getAttrib(const char* name) const { return attribute_of(impl_->main, name); }

bool GMMarkupSTL::hasAttrib(const char* name) const {
  return impl_->main != nullptr && name != nullptr && impl_->main->Attribute(name) != nullptr;
}

std::string GMMarkupSTL::getChildTagName() const { return impl_->child ? impl_->child->Name() : ""; }
std::string GMMarkupSTL::getChildData() const { return text_of(impl_->child); }
std::string GMMarkupSTL::getChildAttrib(const char* name) const { return attribute_of(impl_->child, name); }

bool GMMarkupSTL::setAttrib(const char* name, const std::string& value) {
  if (impl_->main == nullptr || name == nullptr || *name == '\0') return false;
  impl_->main->SetAttribute(name, value.c_str());
  return true;
}

bool GMMarkupSTL::setChildAttrib(const char* name, const std::string& value) {
  if (impl_->child == nullptr || name == nullptr || *name == '\0') return false;
  impl_->child->SetAttribute(name, value.c_str());
  return true;
}

bool GMMarkupSTL::addElem(const char* name, const std::string& data) {
  if (impl_->parent == nullptr && impl_->doc.RootElement() != nullptr) return false;
  // At the document level main is null here, as no root exists yet, so the new root goes in at the
  // end, after any declaration.
  XMLElement* added = insert_element(impl_->doc, impl_->level(), impl_->main, name, data);
  if (added == nullptr) return false;
  impl_->main = added;
  impl_->child = nullptr;
  return true;
}

bool GMMarkupSTL::addChildElem(const char* name, const std::string& data) {
  if (impl_->main == nullptr) return false;
  XMLElement* added = insert_element(impl_->doc, impl_->main, impl_->child, name, data);
  if (added == nullptr) return false;
  impl_->child = added;
  return true;
}

bool GMMarkupSTL::removeElem() {
  XMLElement* element = impl_->main;
  if (element == nullptr) return false;
  // The previous sibling must be read before DeleteChild frees the element. Removing the first
  // element leaves main null, so the next findElem starts at the beginning of the level.
  impl_->main = previous_element(element);
  impl_->child = nullptr;
  impl_->level()->DeleteChild(element);
  return true;
}

bool GMMarkupSTL::removeChildElem() {
  XMLElement* element = impl_->child;
  if (element == nullptr) return false;
  impl_->child = previous_element(element);
  // No check of main is needed, since a set child implies a set main.
  impl_->main->DeleteChild(element);
  return true;
}
