#pragma once

#include <cstdint>
#include <mutex>

#include "platform/SorvicVQD.h"
#include "tav/Class.h"
#include "tav/QPRequester.h"

namespace tav {

// A protocol-buffer requester whose request and response bodies pass through the
// message-protection component. Registered by name as "VQDRequester"; not exported.
//
// Each encoding runs on the low-priority global work queue and makes a new protection session
// handle; its callback comes once: with the encoded data on the asking thread's run loop (default
// mode), or with error 6002 of TAVErrorDomain on the work queue's thread. Decoding runs on the
// calling thread with the handle held at that moment. The uses of the handle (making one and
// encoding with it, decoding, destroying) are serialised per requester, so none uses a handle that
// another has replaced or destroyed meanwhile.
class VQDRequester : public QPRequester {
 public:
  // The decoded body, or none: for no body or an empty one (the component is not called), and
  // when the component fails. Synchronous, on the calling thread.
  Ref<Data> decodeResponseData(const Ref<Data>& body) override;

  // Returns at once; the encoding runs on the low-priority global work queue and reports once
  // through startRequestCallback (no callback: nothing is encoded). The task holds a reference
  // to the requester until it ends, so a requester given up meanwhile is destroyed on the work
  // queue's thread then. When the asking thread has already ended by the time the encoding
  // succeeds, the callback comes with the data on the work queue's thread instead; a thread that
  // ends with the callback still queued on its run loop, or never runs that loop again, never
  // gets it.
  void encodeRequestData(const Ref<Data>& body, EncodeCallback startRequestCallback) override;

  // Destroys the held handle (the empty one too), then destroys as the base.
  ~VQDRequester() override;

  // A requester for url and delegate with the encryption selector, of which only the low byte
  // reaches the component. No handle yet.
  static Ref<VQDRequester> initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate,
                                       int32_t encryption);

  // True: the class uses encoded messages (the class operation; usesEncodedMessages answers it).
  static constexpr bool classUsesEncodedMessages() { return true; }
  bool usesEncodedMessages() const override { return classUsesEncodedMessages(); }

  // The selector as given to the initialiser, whole.
  int32_t encryptionSelector() const { return _encryptionSelector; }
  // The handle held now (the empty handle before any encoding has made one).
  SorvicVQDHandle handle() const;

  std::string_view className() const override { return "VQDRequester"; }

  // Internal: made by initWithURL.
  struct Token {
    explicit Token() = default;
  };
  VQDRequester(Token, Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate, int32_t encryption);

 private:
  void runEncoding(const Ref<Data>& body, EncodeCallback& callback, const Ref<RunLoop>& runLoop);

  const int32_t _encryptionSelector;
  mutable std::mutex handleMutex_;  // orders every use of _handle
  SorvicVQDHandle _handle = nullptr;
};

// The class's descriptor, for the class table: its plain initialiser makes a requester as
// initWithURL(none, no delegate, selector 0) does, and its initWithURL:delegate:encryption: is
// initWithURL, for callers that find the class by name.
extern const Class kVQDRequesterClass;

}  // namespace tav
