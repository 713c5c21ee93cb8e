#pragma once

#include <cstdint>

#include "tav/Object.h"

namespace tav {

// A number that remembers the kind it was made from.
class Number : public Object {
 public:
  enum class Kind { Int32, Double, UInt64 };

  static Ref<Number> withInt32(int32_t value);
  static Ref<Number> withDouble(double value);
  static Ref<Number> withUint64(uint64_t value);

  Kind kind() const { return kind_; }
  int32_t int32Value() const;
  double doubleValue() const;
  uint64_t uint64Value() const;
  // Same kind and same value (doubles compared bit for bit, so NaN equals the same NaN).
  bool isEqualToNumber(const Number& other) const;

  std::string_view className() const override { return "Number"; }
  // Signed decimal, unsigned decimal, or the shortest text that reads back as the double.
  Ref<String> description() const override;

  Number(Kind kind, int32_t i, double d, uint64_t u) : kind_(kind), i_(i), d_(d), u_(u) {}

 private:
  Kind kind_;
  int32_t i_;
  double d_;
  uint64_t u_;
};

}  // namespace tav
