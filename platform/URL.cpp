#include "platform/URL.h"

#include <curl/curl.h>

#include <memory>

#include "platform/String.h"

namespace tav {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

}  // namespace

Ref<URL> URL::withString(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return nullptr;
  std::string copy(text);
  // Only absolute URLs with a scheme of their own; no guessing.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  std::string full = part(url.get(), CURLUPART_URL);
  if (full.empty()) return nullptr;
  return std::make_shared<URL>(std::move(full), part(url.get(), CURLUPART_SCHEME), part(url.get(), CURLUPART_HOST),
                               part(url.get(), CURLUPART_PATH));
}

Ref<URL> URL::withString(const String* text) { return text == nullptr ? nullptr : withString(text->str()); }

Ref<String> URL::description() const { return String::make(text_); }

}  // namespace tav
