#include "tav/QPCodable.h"

#include "platform/Dictionary.h"
#include "tav/String.h"

namespace tav {

Ref<Dictionary> QPCodable::dictionaryRepresentation() const { return Dictionary::make(); }

Ref<String> QPCodable::description() const { return Object::description(); }

}  // namespace tav
