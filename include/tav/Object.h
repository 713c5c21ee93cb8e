#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tav/Export.h"

namespace tav {

// Objects are reference counted and shared. A Ref returned by a getter is the caller's own
// reference; "none" is nullptr; "the very object" is pointer identity.
template <class T>
using Ref = std::shared_ptr<T>;

class String;

// Root of every platform object.
class TAV_EXPORT Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // The name under which the class is known to class lookup.
  virtual std::string_view className() const;
  // The object's text form. The root's form is "<ClassName: 0xADDRESS>".
  virtual Ref<String> description() const;
};

// The text that stands for an absent object wherever a text form shows one.
inline constexpr std::string_view kAbsentObjectText = "(null)";

// Appends the text form of obj, or the absent-object text when obj is none.
void appendDescription(std::string& out, const Object* obj);

// A thread-safe holder of one Ref: readers get a reference of their own that stays valid
// whatever a concurrent store does.
template <class T>
class AtomicRef {
 public:
  Ref<T> load() const noexcept { return std::atomic_load(&ref_); }
  void store(Ref<T> value) noexcept { std::atomic_store(&ref_, std::move(value)); }
  // Publishes value when the slot is empty; answers the published value either way.
  Ref<T> publishIfEmpty(Ref<T> value) noexcept {
    Ref<T> expected;
    if (std::atomic_compare_exchange_strong(&ref_, &expected, value)) return value;
    return expected;
  }

 private:
  Ref<T> ref_;
};

}  // namespace tav
