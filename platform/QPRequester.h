#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/Object.h"

namespace tav {

class Data;
class Error;
class QPCodable;
class QPRequest;
class QPRequester;
class RunLoop;
class URL;

// Told what became of a requester's exchange, on the run loop of the thread that created the
// requester. Held weakly by the requester.
class TAV_EXPORT QPRequesterDelegate {
 public:
  virtual ~QPRequesterDelegate() = default;
  // A response arrived for request and was read with the request's response class. Not called
  // when the requester ignores responses.
  virtual void requesterDidReceiveResponse(QPRequester& /*requester*/, const Ref<QPRequest>& /*request*/,
                                           const Ref<QPCodable>& /*response*/) {}
  // Every request's exchange ended successfully.
  virtual void requesterDidFinish(QPRequester& /*requester*/) {}
  // The exchange failed (transport, HTTP status, encoding or decoding); the requester is done.
  virtual void requesterDidFail(QPRequester& /*requester*/, const Ref<Error>& /*error*/) {}
};

// The domain of the errors that a requester hands its delegate.
inline constexpr std::string_view kQPErrorDomain = "QPErrorDomain";

// Sends protocol-buffer requests to a URL over HTTP(S), one POST per request, without making the
// caller wait. The requests are sent concurrently by the platform's network thread, which keeps
// at most 64 transfers under way in all (later ones wait their turn) and at most 8 connections to
// one host, kept alive between exchanges. The total time of an exchange counts from start, also
// while its transfers wait for their turn.
//
// Framing: each request is one POST to the URL whose body is exactly the request message's bytes
// (or what encodeRequestData made of them), with the headers "Content-Type:
// application/x-protobuf" and "X-TAV-Request-Type: <requestTypeCode in decimal>". A 2xx
// response's body is the response message's bytes (passed through decodeResponseData first);
// any other status is a failure. Only http and https, also for redirects (at most 3; a 301 or
// 302 still gets the POST and its body); an exchange that starts on https is redirected only to
// https (kErrorInsecureRedirect otherwise, and nothing is sent in clear text). TLS certificates
// and host names are verified, with TLS 1.2 or later and keys of at least 2048 bits whatever the
// platform's own configuration allows.
//
// Lifecycle: made on a thread (its creating thread), given requests with addRequest, started with
// start. From start until its exchange has ended or been cancelled, the requester keeps itself
// alive. Delegate callbacks run on the creating thread's run loop; with no delegate nothing is
// ever queued there. Nothing of a cancelled exchange is delivered afterwards when the cancel
// runs on the creating thread.
//
// Errors handed to requesterDidFail have the domain kQPErrorDomain and a code that is
//   1 to 99     libcurl's transfer result (CURLcode), e.g. 7 no connection, 28 timed out,
//               47 too many redirects, 1 a protocol other than http/https on a redirect,
//               63 a response body larger than limits().maxResponseBytes;
//   100 to 599  the HTTP status of a final response that is not 2xx;
//   1000 and up the requester's own ErrorCode below: 1005 when memory ran out for the exchange,
//               1006 when an https exchange was redirected to another scheme.
// An encoding that fails with an error of its own hands that error on unchanged.
class TAV_EXPORT QPRequester : public Object {
 public:
  using EncodeCallback = std::function<void(const Ref<Data>& encoded, const Ref<Error>& error)>;

  enum ErrorCode : long {
    kErrorNoURL = 1000,               // made with no URL
    kErrorUnsupportedURL = 1001,      // a scheme other than http or https
    kErrorEncodingFailed = 1002,      // the encode callback gave neither data nor an error, or was dropped unanswered
    kErrorDecodingFailed = 1003,      // decodeResponseData gave no data
    kErrorUnreadableResponse = 1004,  // no response class, or its readFrom failed
    kErrorOutOfMemory = 1005,         // memory ran out for the exchange
    kErrorInsecureRedirect = 1006,    // an https exchange was redirected to another scheme
  };

  // A requester for url (none: the exchange ends at start without sending) and delegate (none: no
  // callbacks).
  static Ref<QPRequester> initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate);
  ~QPRequester() override;

  // Keeps a reference to request; its bytes are taken with writeTo when the requester starts.
  void addRequest(Ref<QPRequest> request);
  void setIgnoresResponse(bool ignores);
  bool ignoresResponse() const;
  // Encodes every added request now, on the calling thread; a later start() sends exactly these
  // bytes. Optional: start() encodes whatever was not encoded yet. No effect after start or
  // cancel.
  void encodeRequests();
  // Encodes every added request not encoded yet on the calling thread, hands the bytes to the
  // platform's network thread and returns at once.
  void start();
  // Ends the exchange: a transfer in progress is stopped, and no delegate callback of it comes
  // afterwards (called on the creating thread; from another thread a callback already running
  // there may still finish). Any thread may call it, more than once. Before start it marks the
  // requester cancelled and a later start sends nothing.
  void cancel();
  bool isCancelled() const;
  // True once the exchange has ended (done, failed or cancelled).
  bool isFinished() const;

  const Ref<URL>& url() const { return url_; }
  const std::vector<Ref<QPRequest>>& requests() const { return requests_; }

  // Hooks for requesters whose bodies are transformed on the way. When usesEncodedMessages
  // answers true, each request's bytes go to encodeRequestData (on the thread that calls start),
  // and that request's POST starts with what its callback gives (the first call counts; any
  // thread; an error, or no data, fails the exchange). Each response body goes to
  // decodeResponseData on the platform's network thread before it is read; none fails the
  // exchange. The base's encoding hands the bytes back at once; its decoding answers them.
  virtual bool usesEncodedMessages() const { return false; }
  virtual void encodeRequestData(const Ref<Data>& body, EncodeCallback startRequestCallback);
  virtual Ref<Data> decodeResponseData(const Ref<Data>& body);

  std::string_view className() const override { return "QPRequester"; }

  // Limits of every exchange started afterwards: seconds to connect, seconds in all, bytes of a
  // response body. Defaults: 10 s, 30 s, 1 MiB. Times count as at least 1 s and at most a day, sizes below 0 as 0.
  struct Limits {
    long connectTimeoutSeconds = 10;
    long totalTimeoutSeconds = 30;
    long maxResponseBytes = 1 << 20;
  };
  static void setLimits(const Limits& limits);
  static Limits limits();

 protected:
  QPRequester(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate);

 private:
  struct Exchange;
  // Takes the bytes of every request not taken yet. Throws when memory runs out or a request's
  // writeTo throws.
  void takeBytes();
  Ref<URL> url_;
  std::weak_ptr<QPRequesterDelegate> delegate_;
  std::vector<Ref<QPRequest>> requests_;
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace tav
