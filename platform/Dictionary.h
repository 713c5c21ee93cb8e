#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tav/Object.h"

namespace tav {

// A mutable map from text keys to objects, kept in key order.
class Dictionary : public Object {
 public:
  static Ref<Dictionary> make() { return std::make_shared<Dictionary>(); }

  size_t count() const { return entries_.size(); }
  // The object under key, or none.
  Ref<Object> objectForKey(std::string_view key) const;
  template <class T>
  Ref<T> get(std::string_view key) const {
    return std::dynamic_pointer_cast<T>(objectForKey(key));
  }
  void setObject(Ref<Object> obj, std::string_view key);
  void removeObjectForKey(std::string_view key);
  const std::map<std::string, Ref<Object>, std::less<>>& entries() const { return entries_; }

  std::string_view className() const override { return "Dictionary"; }
  // "{\n    key = value;\n}" with nested objects indented.
  Ref<String> description() const override;

 private:
  std::map<std::string, Ref<Object>, std::less<>> entries_;
};

}  // namespace tav
