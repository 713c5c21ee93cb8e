#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

// The peer of sustained submissions: a bare libcurl multi loop on the calling thread that posts
// bodies to a URL with the options the library's network thread uses (keep-alive connections,
// reused easy handles, at most 64 transfers in the multi handle and 8 connections per host, no
// signals, no "Expect: 100-continue", redirects as the library follows them, bounded times and
// answer size), until every answer has arrived.
class BareCurlPoster {
 public:
  BareCurlPoster() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
    headers_ = curl_slist_append(headers_, "Content-Type: application/x-protobuf");
    headers_ = curl_slist_append(headers_, "X-TAV-Request-Type: 1001");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~BareCurlPoster() {
    for (CURL* e : idle_) curl_easy_cleanup(e);
    curl_slist_free_all(headers_);
    curl_multi_cleanup(multi_);
  }

  // Posts count copies of body to url and waits for every answer.
  void postAll(const std::string& url, const std::string& body, long count) {
    long started = 0, done = 0;
    int running = 0;
    while (done < count) {
      while (started < count && started - done < 64) {
        CURL* e = takeEasy(url, body);
        curl_multi_add_handle(multi_, e);
        ++started;
      }
      curl_multi_perform(multi_, &running);
      int queued;
      const long before = done;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        curl_multi_remove_handle(multi_, m->easy_handle);
        idle_.push_back(m->easy_handle);
        ++done;
      }
      // Room was made: start the next transfers before sleeping.
      if (done > before && started < count) continue;
      if (done < count) {
        // Wait for the sockets, but no longer than libcurl's own next timeout asks (a transfer
        // that waited for a free connection starts on such a timeout).
        long wait = -1;
        curl_multi_timeout(multi_, &wait);
        if (wait < 0 || wait > 100) wait = 100;
        if (wait > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
      }
    }
  }

 private:
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

  CURL* takeEasy(const std::string& url, const std::string& body) {
    CURL* e;
    if (!idle_.empty()) {
      e = idle_.back();
      idle_.pop_back();
    } else {
      e = curl_easy_init();
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1 << 20));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BareCurlPoster::discard);
    return e;
  }

  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  std::vector<CURL*> idle_;
};
