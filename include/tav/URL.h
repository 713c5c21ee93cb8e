#pragma once

#include <string>

#include "tav/Object.h"

namespace tav {

class String;

// An absolute URL, parsed and normalised with libcurl's URL parser.
class TAV_EXPORT URL : public Object {
 public:
  // The URL for text, or none when text is not an absolute URL with a scheme and a non-empty host
  // ("scheme://host..."), or holds a NUL byte.
  static Ref<URL> withString(std::string_view text);
  static Ref<URL> withString(const String* text);

  const std::string& absoluteString() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }  // lower case
  const std::string& host() const noexcept { return host_; }
  const std::string& path() const noexcept { return path_; }

  std::string_view className() const override { return "URL"; }
  Ref<String> description() const override;

  URL(std::string text, std::string scheme, std::string host, std::string path)
      : text_(std::move(text)), scheme_(std::move(scheme)), host_(std::move(host)), path_(std::move(path)) {}

 private:
  std::string text_, scheme_, host_, path_;
};

}  // namespace tav
