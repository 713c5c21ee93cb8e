#include <string>

#include "platform/Description.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "tav/String.h"

namespace tav {
namespace {

// Appends text with every line after the first indented by four blanks.
void appendIndented(std::string& out, const std::string& text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace

const Ref<Object>& MutableArray::objectAtIndex(size_t index) const {
  static const Ref<Object> kNone;
  return index < items_.size() ? items_[index] : kNone;
}

void MutableArray::setObjectAtIndex(Ref<Object> obj, size_t index) {
  if (index < items_.size()) {
    items_[index] = std::move(obj);
  } else if (index == items_.size()) {
    items_.push_back(std::move(obj));
  }
}

Ref<String> MutableArray::description() const {
  std::string text = "(";
  for (size_t i = 0; i < items_.size(); ++i) {
    text.append(i == 0 ? "\n    " : ",\n    ");
    std::string item;
    appendDescription(item, items_[i].get());
    appendIndented(text, item);
  }
  text.append(items_.empty() ? ")" : "\n)");
  return std::make_shared<String>(std::move(text));
}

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
