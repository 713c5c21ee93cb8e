#include "encryption/VQDRequester.h"

#include <utility>

#include "encryption/QPSorvicGlue.h"
#include "platform/AssertionHandler.h"
#include "platform/Thread.h"
#include "platform/WorkQueue.h"
#include "tav/Data.h"
#include "tav/Error.h"
#include "tav/TAVEnvironment.h"

namespace tav {
namespace {

constexpr const char* kFile = "encryption/VQDRequester";
constexpr const char* kEncodeMethod = "encodeRequestData:startRequestCallback:";
constexpr const char* kDecodeMethod = "decodeResponseData:";
// The lines the assertion reports name, fixed like the file name above so that a handler can
// recognise each report; they are not this file's own line numbers and do not follow its edits.
constexpr int kEncodeReportLine = 185;
constexpr int kDecodeReportLine = 236;

Ref<Error> notEncodedError() { return Error::make(TAVErrorDomain(), TAVErrorCodeRequestNotEncoded, nullptr); }

// What a successful encoding hands to the asking thread. Whoever runs the delivery takes both out
// first, so that they are given up on the thread that made the call.
struct Delivery {
  Ref<Data> data;
  QPRequester::EncodeCallback callback;
};

}  // namespace

VQDRequester::VQDRequester(Token, Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate, int32_t encryption)
    : QPRequester(std::move(url), std::move(delegate)), _encryptionSelector(encryption) {}

Ref<VQDRequester> VQDRequester::initWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate,
                                            int32_t encryption) {
  return std::make_shared<VQDRequester>(Token{}, std::move(url), std::move(delegate), encryption);
}

namespace {

Ref<Object> makeVQDRequester() { return VQDRequester::initWithURL(nullptr, {}, 0); }

Ref<Object> makeVQDRequesterWithURL(Ref<URL> url, std::weak_ptr<QPRequesterDelegate> delegate, int32_t encryption) {
  return VQDRequester::initWithURL(std::move(url), std::move(delegate), encryption);
}

}  // namespace

constinit const Class kVQDRequesterClass{"VQDRequester", &makeVQDRequester, &makeVQDRequesterWithURL};

VQDRequester::~VQDRequester() {
  std::lock_guard lock(handleMutex_);
  QPDestroySVHandle(&_handle);
}

SorvicVQDHandle VQDRequester::handle() const {
  std::lock_guard lock(handleMutex_);
  return _handle;
}

Ref<Data> VQDRequester::decodeResponseData(const Ref<Data>& body) {
  if (body == nullptr || body->length() == 0 || body->length() > UINT32_MAX) return nullptr;
  const SorvicVQDOperations& component = sorvicVQDOperations();
  uint8_t* output = nullptr;
  uint32_t outputLength = 0;
  uint32_t status;
  {
    std::lock_guard lock(handleMutex_);
    status = component.processResponse(_handle, body->bytes(), static_cast<uint32_t>(body->length()), &output,
                                       &outputLength);
  }
  if (status == kSorvicVQDSuccess) {
    if (output == nullptr && outputLength != 0) return nullptr;  // no buffer to copy from
    Ref<Data> decoded = Data::make(output, outputLength);
    component.freeBuffer(output);
    return decoded;
  }
  if (output != nullptr || outputLength != 0) {
    AssertionHandler::handleFailure(AssertionReport{kDecodeMethod, this, kFile, kDecodeReportLine,
                                                    "SorvicVQDProcessResponse failure should not allocate data"});
  }
  return nullptr;
}

void VQDRequester::encodeRequestData(const Ref<Data>& body, EncodeCallback startRequestCallback) {
  if (!startRequestCallback) return;
  Ref<RunLoop> runLoop = RunLoop::current();
  auto self = std::static_pointer_cast<VQDRequester>(shared_from_this());
  WorkQueue::global(kWorkQueuePriorityLow)
      .async([self = std::move(self), body, callback = std::move(startRequestCallback),
              runLoop = std::move(runLoop)]() mutable {
        // Taken out of the task so that they are given up here as the task ends, the requester
        // last: when this was its last reference, it is destroyed on this thread.
        Ref<VQDRequester> requester = std::move(self);
        Ref<Data> requestBody = std::move(body);
        EncodeCallback requestCallback = std::move(callback);
        Ref<RunLoop> askingRunLoop = std::move(runLoop);
        try {
          requester->runEncoding(requestBody, requestCallback, askingRunLoop);
        } catch (...) {
          // Out of memory, or a callback that threw: nothing more can be reported, but the work
          // queue's thread goes on.
        }
      });
}

void VQDRequester::runEncoding(const Ref<Data>& body, EncodeCallback& callback, const Ref<RunLoop>& runLoop) {
  const size_t count = body != nullptr ? body->length() : 0;
  if (count > UINT32_MAX) {
    callback(nullptr, notEncodedError());
    return;
  }
  const SorvicVQDOperations& component = sorvicVQDOperations();
  uint8_t* output = nullptr;
  uint32_t outputLength = 0;
  uint32_t status = kSorvicVQDSuccess;
  bool made;
  {
    // Making the handle and encoding with it are one step, so that no other use of the slot
    // comes between them.
    std::lock_guard lock(handleMutex_);
    made = QPInitSVHandle(&_handle, _encryptionSelector);
    if (made) {
      status = component.generateRequest(_handle, static_cast<uint8_t>(_encryptionSelector),
                                         count != 0 ? body->bytes() : nullptr, static_cast<uint32_t>(count),
                                         &output, &outputLength);
    }
  }
  if (!made) {
    callback(nullptr, notEncodedError());
    return;
  }
  if (status != kSorvicVQDSuccess) {
    if (output != nullptr || outputLength != 0) {
      AssertionHandler::handleFailure(AssertionReport{kEncodeMethod, this, kFile, kEncodeReportLine,
                                                      "SorvicVQDGenerateRequest failure should not allocate data"});
    }
    callback(nullptr, notEncodedError());
    return;
  }
  if (output == nullptr && outputLength != 0) {  // a success without its buffer: nothing to copy
    callback(nullptr, notEncodedError());
    return;
  }
  Ref<Data> encoded = Data::make(output, outputLength);
  component.freeBuffer(output);

  auto delivery = std::make_shared<Delivery>(Delivery{std::move(encoded), std::move(callback)});
  auto deliver = [delivery] {
    Ref<Data> data = std::move(delivery->data);
    EncodeCallback deliveryCallback = std::move(delivery->callback);
    deliveryCallback(data, nullptr);
  };
  if (runLoop != nullptr && runLoop->perform(deliver)) {
    runLoop->wakeUp();
    return;
  }
  // The asking thread has ended: nobody will serve its run loop, so report here.
  deliver();
}

}  // namespace tav
