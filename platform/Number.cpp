#include "platform/Number.h"

#include <cinttypes>
#include <cstring>

#include "tav/String.h"

namespace tav {

Ref<Number> Number::withInt32(int32_t value) {
  return std::make_shared<Number>(Kind::Int32, value, static_cast<double>(value), static_cast<uint64_t>(static_cast<int64_t>(value)));
}

Ref<Number> Number::withDouble(double value) { return std::make_shared<Number>(Kind::Double, 0, value, 0); }

Ref<Number> Number::withUint64(uint64_t value) {
  return std::make_shared<Number>(Kind::UInt64, static_cast<int32_t>(static_cast<uint32_t>(value)), static_cast<double>(value), value);
}

int32_t Number::int32Value() const {
  if (kind_ != Kind::Double) return i_;
  // Saturating, NaN to 0: never an undefined conversion.
  if (!(d_ == d_)) return 0;
  if (d_ >= 2147483647.0) return INT32_MAX;
  if (d_ <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d_);
}

double Number::doubleValue() const { return d_; }

uint64_t Number::uint64Value() const {
  if (kind_ != Kind::Double) return u_;
  if (!(d_ > 0)) return 0;
  if (d_ >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(d_);
}

bool Number::isEqualToNumber(const Number& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Int32: return i_ == other.i_;
    case Kind::UInt64: return u_ == other.u_;
    case Kind::Double: return std::memcmp(&d_, &other.d_, sizeof d_) == 0;
  }
  return false;
}

Ref<String> Number::description() const {
  switch (kind_) {
    case Kind::Int32: return String::format("%d", i_);
    case Kind::UInt64: return String::format("%" PRIu64, u_);
    case Kind::Double: return String::format("%.17g", d_);
  }
  return String::make("");
}

}  // namespace tav
