#pragma once

#include "tav/QPCodable.h"

namespace tav {

// The answer to a collection request. It has no fields: it writes no bytes and skips every
// field it reads.
class TAVMapQueryCollectionResponse : public QPCodable {
 public:
  TAVMapQueryCollectionResponse() = default;
  ~TAVMapQueryCollectionResponse() override;

  void writeTo(QPDataWriter& writer) const override;
  // True unless a skip fails or the reader reports an error.
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override { return 0; }
  // The base text alone.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVMapQueryCollectionResponse"; }
};

}  // namespace tav
