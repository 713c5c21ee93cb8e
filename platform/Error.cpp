#include "tav/Error.h"

#include "platform/Description.h"
#include "platform/Dictionary.h"
#include "tav/String.h"

namespace tav {

Ref<String> Error::description() const {
  std::string text = "Error Domain=";
  appendDescription(text, domain_.get());
  appendFormat(text, " Code=%ld", code_);
  if (userInfo_) {
    text.append(" UserInfo=");
    appendDescription(text, userInfo_.get());
  }
  return std::make_shared<String>(std::move(text));
}

}  // namespace tav
