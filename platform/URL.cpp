#include "tav/URL.h"

#include <curl/curl.h>

#include <memory>

#include "tav/String.h"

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

// Whether text, already accepted by libcurl, names a host of its own: "//" after the scheme and a
// non-empty host in the authority that follows. libcurl reads "http:///vqd" as the host "vqd";
// that text has no host.
bool hasAuthorityWithHost(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') return authority.size() > 2;  // an IPv6 literal
  return !authority.empty() && authority.front() != ':';
}

}  // namespace

Ref<URL> URL::withString(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return nullptr;
  // libcurl reads a C string: a text with a NUL byte would be cut short, so it is no URL.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  std::string copy(text);
  // Only absolute URLs with a scheme of their own and a host; no guessing.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  if (!hasAuthorityWithHost(text)) return nullptr;
  std::string full = part(url.get(), CURLUPART_URL);
  std::string host = part(url.get(), CURLUPART_HOST);
  if (full.empty() || host.empty()) return nullptr;
  // The text that a transfer hands to libcurl must itself be a URL: libcurl normalises some
  // malformed texts (a stray escape in the host, say) into one it refuses.
  std::unique_ptr<CURLU, CurlUrlDeleter> check(curl_url());
  if (!check || curl_url_set(check.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return std::make_shared<URL>(std::move(full), part(url.get(), CURLUPART_SCHEME), std::move(host),
                               part(url.get(), CURLUPART_PATH));
}

Ref<URL> URL::withString(const String* text) { return text == nullptr ? nullptr : withString(text->str()); }

Ref<String> URL::description() const { return String::make(text_); }

}  // namespace tav
