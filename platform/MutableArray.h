#pragma once

#include <cstddef>
#include <vector>

#include "tav/Object.h"

namespace tav {

// An ordered list of objects. Slots hold objects; the null placeholder stands for an empty slot.
class MutableArray : public Object {
 public:
  static Ref<MutableArray> make() { return std::make_shared<MutableArray>(); }

  size_t count() const { return items_.size(); }
  // The object at index, or none when index is not below count().
  const Ref<Object>& objectAtIndex(size_t index) const;
  void addObject(Ref<Object> obj) { items_.push_back(std::move(obj)); }
  // Replaces the slot at index; index == count() appends; a larger index changes nothing.
  void setObjectAtIndex(Ref<Object> obj, size_t index);
  void removeAllObjects() { items_.clear(); }
  const std::vector<Ref<Object>>& items() const { return items_; }

  std::string_view className() const override { return "MutableArray"; }
  // "(\n    item,\n    item\n)" with each item's own text form.
  Ref<String> description() const override;

 private:
  std::vector<Ref<Object>> items_;
};

}  // namespace tav
