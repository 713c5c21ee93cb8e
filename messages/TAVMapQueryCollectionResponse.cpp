#include "messages/TAVMapQueryCollectionResponse.h"

#include "messages/MessageCoding.h"

namespace tav {

TAVMapQueryCollectionResponse::~TAVMapQueryCollectionResponse() = default;

void TAVMapQueryCollectionResponse::writeTo(QPDataWriter&) const {}

bool TAVMapQueryCollectionResponse::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [](uint16_t, uint8_t) { return coding::FieldResult::kUnknown; });
}

Ref<String> TAVMapQueryCollectionResponse::description() const {
  return std::make_shared<MutableString>(QPCodable::description()->str());
}

}  // namespace tav
