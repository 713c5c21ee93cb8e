#pragma once

#include "tav/Object.h"

namespace tav {

class String;
class Dictionary;

// An error: a domain, a code and optional user info.
class TAV_EXPORT Error : public Object {
 public:
  Error(Ref<String> domain, long code, Ref<Dictionary> userInfo)
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
  static Ref<Error> make(Ref<String> domain, long code, Ref<Dictionary> userInfo = nullptr) {
    return std::make_shared<Error>(std::move(domain), code, std::move(userInfo));
  }

  const Ref<String>& domain() const noexcept { return domain_; }
  long code() const noexcept { return code_; }
  const Ref<Dictionary>& userInfo() const noexcept { return userInfo_; }

  std::string_view className() const override { return "Error"; }
  Ref<String> description() const override;

 private:
  Ref<String> domain_;
  long code_;
  Ref<Dictionary> userInfo_;
};

}  // namespace tav
