#include "platform/MutableArray.h"

#include <string>

#include "platform/Description.h"
#include "tav/String.h"

namespace tav {

using detail::appendIndented;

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

}  // namespace tav
