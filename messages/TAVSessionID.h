#pragma once

#include <cstdint>

#include "tav/QPCodable.h"

namespace tav {

// A 128-bit session identifier as two required unsigned 64-bit halves: field 1 `low`, field 2
// `high`. The collector renews both halves in place on the one object that its queries share.
// No lock: one thread at a time.
class TAVSessionID : public QPCodable {
 public:
  TAVSessionID() = default;
  ~TAVSessionID() override;

  uint64_t low() const { return low_; }
  void setLow(uint64_t low) { low_ = low; }
  uint64_t high() const { return high_; }
  void setHigh(uint64_t high) { high_ = high; }

  void writeTo(QPDataWriter& writer) const override;
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // Always holds "low" and "high" as unsigned 64-bit numbers.
  Ref<Dictionary> dictionaryRepresentation() const override;
  // The base text, then "low: <low>" and "high: <high>" (unsigned decimal), each on a line of its own.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVSessionID"; }

 private:
  uint64_t low_ = 0;
  uint64_t high_ = 0;
};

}  // namespace tav
