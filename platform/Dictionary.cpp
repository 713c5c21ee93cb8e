#include "platform/Dictionary.h"

#include <string>

#include "platform/Description.h"
#include "tav/String.h"

namespace tav {

using detail::appendIndented;

Ref<Object> Dictionary::objectForKey(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void Dictionary::setObject(Ref<Object> obj, std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), std::move(obj));
  } else {
    it->second = std::move(obj);
  }
}

void Dictionary::removeObjectForKey(std::string_view key) {
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

Ref<String> Dictionary::description() const {
  std::string text = "{";
  for (const auto& [key, value] : entries_) {
    text.append("\n    ");
    text.append(key);
    text.append(" = ");
    std::string item;
    appendDescription(item, value.get());
    appendIndented(text, item);
    text.push_back(';');
  }
  text.append(entries_.empty() ? "}" : "\n}");
  return std::make_shared<String>(std::move(text));
}

}  // namespace tav
