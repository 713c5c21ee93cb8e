#include "messages/TAVMapQueryCollectionRequest.h"

#include <typeinfo>

#include "messages/MessageClasses.h"
#include "messages/MessageCoding.h"
#include "messages/TAVMapQuery.h"
#include "platform/MutableArray.h"
#include "tav/Class.h"
#include "tav/QPDataWriter.h"

namespace tav {
namespace {

// Field numbers; all below 16, so that every key takes one byte.
enum CollectionRequestField : uint16_t { kRequestElementss = 2 };
static_assert(kRequestElementss < 16);

// The slot's map query, or none. Slots nearly always hold exactly a TAVMapQuery; comparing the
// type first spares the encoding a full dynamic cast per element.
const TAVMapQuery* asMapQuery(const Object* slot) {
  if (slot == nullptr) return nullptr;
  if (typeid(*slot) == typeid(TAVMapQuery)) return static_cast<const TAVMapQuery*>(slot);
  return dynamic_cast<const TAVMapQuery*>(slot);
}

// A slot that holds no map query (the null placeholder) goes out as a new map query would.
[[gnu::noinline, gnu::cold]] void writePlaceholder(QPDataWriter& writer) {
  TAVMapQuery empty;
  writer.writeMessage(&empty, kRequestElementss);
}

}  // namespace

TAVMapQueryCollectionRequest::~TAVMapQueryCollectionRequest() = default;

void TAVMapQueryCollectionRequest::makeList() const {
  Ref<MutableArray> list = MutableArray::make();
  list->addObject(firstElement_);
  requestElementss_ = std::move(list);
  firstElement_.reset();
  holdsFirst_ = false;
}

std::span<const Ref<Object>> TAVMapQueryCollectionRequest::slots() const {
  if (holdsFirst_) return {&firstElement_, 1};
  if (!requestElementss_) return {};
  return requestElementss_->items();
}

void TAVMapQueryCollectionRequest::setRequestElementss(Ref<MutableArray> list) {
  requestElementss_ = std::move(list);
  firstElement_.reset();
  holdsFirst_ = false;
}

int32_t TAVMapQueryCollectionRequest::requestElementssCount() const { return static_cast<int32_t>(slots().size()); }

Ref<TAVMapQuery> TAVMapQueryCollectionRequest::requestElementsAtIndex(uint32_t index) const {
  std::span<const Ref<Object>> all = slots();
  if (index >= all.size()) return nullptr;
  // A placeholder slot (or anything else that is not a map query) answers none.
  return std::dynamic_pointer_cast<TAVMapQuery>(all[index]);
}

void TAVMapQueryCollectionRequest::setRequestElements(Ref<Object> element, uint32_t index) {
  if (!requestElementss_ && !holdsFirst_) {
    if (index != 0) return;
    firstElement_ = std::move(element);
    holdsFirst_ = true;
    return;
  }
  if (holdsFirst_) {
    if (index == 0) {
      firstElement_ = std::move(element);
      return;
    }
    if (index > 1) return;
    makeList();
  }
  requestElementss_->setObjectAtIndex(std::move(element), index);
}

void TAVMapQueryCollectionRequest::addRequestElements(Ref<Object> element) {
  setRequestElements(std::move(element), static_cast<uint32_t>(requestElementssCount()));
}

const Class* TAVMapQueryCollectionRequest::responseClass() const { return &kTAVMapQueryCollectionResponseClass; }

void TAVMapQueryCollectionRequest::writeTo(QPDataWriter& writer) const {
  for (const Ref<Object>& slot : slots()) {
    const TAVMapQuery* query = asMapQuery(slot.get());
    if (query != nullptr) {
      writer.writeMessage(query, kRequestElementss);
    } else {
      writePlaceholder(writer);
    }
  }
}

size_t TAVMapQueryCollectionRequest::encodedSize() const {
  size_t size = 0;
  for (const Ref<Object>& slot : slots()) {
    const TAVMapQuery* query = asMapQuery(slot.get());
    // A new map query writes 0x0A 0x00 0x10 0x00.
    size += coding::lengthDelimitedField(query != nullptr ? query->encodedSize() : 4);
  }
  return size;
}

bool TAVMapQueryCollectionRequest::readFrom(QPDataReader& reader) {
  return coding::readFields(reader, [&](uint16_t field, uint8_t) {
    if (field != kRequestElementss) return coding::FieldResult::kUnknown;
    return coding::readNested<TAVMapQuery>(reader, [&](Ref<TAVMapQuery> q) { addRequestElements(std::move(q)); });
  });
}

Ref<String> TAVMapQueryCollectionRequest::description() const {
  std::string text = QPCodable::description()->str();
  coding::appendNested(text, "requestElementss", requestElementss().get());
  return std::make_shared<MutableString>(std::move(text));
}

}  // namespace tav
