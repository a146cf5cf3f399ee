/*
 * Builds an owned element tree from one XML document with expat's callbacks. Start creates each
 * element and attaches it to the innermost open one, Text appends character data to that element,
 * and End closes it. A Builder carries the stack between callbacks. Lookups by name match only
 * local names, because namespace prefixes are stripped on the way in.
 */
#include "azure/metadata/fabric/xml.h"

#include <expat.h>

#include "base/errorf.h"

namespace kx::azure::metadata::fabric {

// Linear scan; ties go to the earliest child in document order.
const XmlElement* XmlElement::Child(std::string_view n) const {
  for (const auto& c : children) {
    if (c->name == n) return c.get();
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::Children(std::string_view n) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c->name == n) out.push_back(c.get());
  }
  return out;
}

// An absent attribute and an empty one both give "".
std::string XmlElement::Attr(std::string_view n) const {
  auto it = attrs.find(std::string(n));
  return it == attrs.end() ? std::string() : it->second;
}

namespace {

struct Builder {
  // Owns the whole tree; stack holds non-owning pointers to the open elements, innermost last.
  std::unique_ptr<XmlElement> root;
  std::vector<XmlElement*> stack;
  int depth_limit = 256;
};

// Namespaced names come as "uri|local" (separator '|'); keep the local part.
std::string Local(const char* n) {
  std::string_view s(n);
  size_t bar = s.rfind('|');
  return std::string(bar == std::string_view::npos ? s : s.substr(bar + 1));
}

void XMLCALL Start(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(ud);
  auto e = std::make_unique<XmlElement>();
  e->name = Local(name);
  // expat passes attributes as a null-terminated list of name/value pairs.
  for (int i = 0; attrs[i]; i += 2) e->attrs[Local(attrs[i])] = attrs[i + 1];
  XmlElement* raw = e.get();
  if (b->stack.empty()) {
    // The first element becomes the root; every later one is attached to its parent on the stack.
    b->root = std::move(e);
  } else {
    b->stack.back()->children.push_back(std::move(e));
  }
  b->stack.push_back(raw);
}

void XMLCALL End(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->stack.pop_back(); }

void XMLCALL Text(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  // Text is concatenated across callbacks, whitespace included, and text split by child elements
  // is joined into the parent's single string.
  if (!b->stack.empty()) b->stack.back()->text.append(s, len);
}

}  // namespace

Result<std::unique_ptr<XmlElement>> ParseXml(std::string_view doc) {
  // The '|' separator makes expat report namespaced names as "uri|local", which Local relies on.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreateNS(nullptr, '|'), XML_ParserFree);
  if (!p) return Error("xml: cannot create parser");
  Builder b;
  XML_SetUserData(p.get(), &b);
  XML_SetElementHandler(p.get(), Start, End);
  XML_SetCharacterDataHandler(p.get(), Text);
  // The whole document is parsed in one final call.
  if (XML_Parse(p.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) {
    return Errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p.get()),
                  XML_ErrorString(XML_GetErrorCode(p.get())));
  }
  // A parse that completes without any start element yields "EOF".
  if (!b.root) return Error("EOF");
  return std::move(b.root);
}

}  // namespace kx::azure::metadata::fabric
