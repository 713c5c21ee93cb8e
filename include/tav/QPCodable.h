#pragma once

#include "tav/Object.h"

namespace tav {

class Dictionary;
class QPDataReader;
class QPDataWriter;

// Base of every protocol-buffer message.
class TAV_EXPORT QPCodable : public Object {
 public:
  // Writes the message's fields to writer. Never fails.
  virtual void writeTo(QPDataWriter& writer) const = 0;
  // Reads fields until the data ends or an end-group key comes; false on a malformed input.
  // Fields read before a failure stay set.
  virtual bool readFrom(QPDataReader& reader) = 0;
  // The number of bytes writeTo writes, so that a caller can reserve its writer's buffer once;
  // 0 when the message does not tell.
  virtual size_t encodedSize() const { return 0; }
  // The message as a dictionary keyed by field name; the base's is empty.
  virtual Ref<Dictionary> dictionaryRepresentation() const;
  // The base text "<ClassName: 0xADDRESS>"; messages append one line per field.
  Ref<String> description() const override;
};

// Base of a request message: what a requester needs to know beyond the bytes.
class TAV_EXPORT QPRequest : public QPCodable {
 public:
  virtual uint32_t requestTypeCode() const = 0;
  // The class of the answer (the descriptor that classNamed gives for its name), or none.
  virtual const struct Class* responseClass() const = 0;
};

}  // namespace tav
