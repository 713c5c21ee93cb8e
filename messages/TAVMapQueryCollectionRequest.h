#pragma once

#include <cstdint>
#include <span>

#include "tav/QPCodable.h"

namespace tav {

struct Class;
class MutableArray;
class TAVMapQuery;

// The collection request: a list of map queries sent as the repeated field 2
// `requestElementss` (the request's only field), request type code 1001, answered by
// TAVMapQueryCollectionResponse. The list is a mutable array shared with whoever hands it in;
// each slot holds a TAVMapQuery or the null placeholder, and a placeholder slot goes out as the
// bytes of a new TAVMapQuery. A new request holds no list; writing it writes nothing.
// No lock: one thread at a time.
class TAVMapQueryCollectionRequest : public QPRequest {
 public:
  TAVMapQueryCollectionRequest() = default;
  ~TAVMapQueryCollectionRequest() override;

  // The held list, or none. A request with a single element keeps it without a list until the
  // list is first asked for, so this call may make it (and may throw when memory runs out).
  const Ref<MutableArray>& requestElementss() const {
    if (holdsFirst_) makeList();
    return requestElementss_;
  }
  // Shares the given list (none: no list is held).
  void setRequestElementss(Ref<MutableArray> list);
  // The number of slots; 0 while no list is held.
  int32_t requestElementssCount() const;
  // The element at index; none with no list, past the end, or for a placeholder slot.
  Ref<TAVMapQuery> requestElementsAtIndex(uint32_t index) const;
  // Makes the list if none is held, then sets the slot at index (a TAVMapQuery or the null
  // placeholder); an index equal to the count appends, a larger one changes nothing.
  void setRequestElements(Ref<Object> element, uint32_t index);
  // Appends element, making the list if none is held.
  void addRequestElements(Ref<Object> element);

  // 1001.
  uint32_t requestTypeCode() const override { return 1001; }
  // The class registered as "TAVMapQueryCollectionResponse", looked up on every call; or none.
  const Class* responseClass() const override;

  void writeTo(QPDataWriter& writer) const override;
  // Each field 2 appends a new element, also to a list handed in; every other field is skipped.
  // When an element's read fails, the half-read element stays as the last slot.
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // The base text, then the line "requestElementss: { <the list's text> }".
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVMapQueryCollectionRequest"; }

 private:
  // The slots: a single element is kept in firstElement_ (a list made of it only when one is asked
  // for or a second slot is set), which spares the common request two allocations.
  std::span<const Ref<Object>> slots() const;
  void makeList() const;

  mutable Ref<MutableArray> requestElementss_;
  mutable Ref<Object> firstElement_;
  mutable bool holdsFirst_ = false;  // the only slot is firstElement_; no list is held
};

}  // namespace tav
