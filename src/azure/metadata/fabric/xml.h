// A small element tree over expat, enough for the wire server's documents.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kx::azure::metadata::fabric {

struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<std::unique_ptr<XmlElement>> children;

  // First child with that name, or null.
  const XmlElement* Child(std::string_view n) const;
  std::vector<const XmlElement*> Children(std::string_view n) const;
  std::string Attr(std::string_view n) const;
};

// The document's root element.
Result<std::unique_ptr<XmlElement>> ParseXml(std::string_view doc);

}  // namespace kx::azure::metadata::fabric
