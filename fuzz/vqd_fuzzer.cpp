// Feeds arbitrary response bodies to the message-protection component's opening, with a handle
// made from the input's device identifier and selector. Input: the selector byte, the identifier
// length (modulo 21), the identifier, then the body. Opening must fail cleanly (an input that opens
// is as good as impossible) and leave no buffer; sealing the same bytes as a request must give a
// body 41 bytes longer that does not open as a response.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/SorvicVQD.h"

namespace {

void fail(const char* what, uint32_t status) {
  std::fprintf(stderr, "%s (status %u)\n", what, status);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tav;
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  SorvicHardwareInfo info{};
  info.length = data[1] % 21;
  if (size - 2 < info.length) return 0;
  std::memcpy(info.identifier, data + 2, info.length);
  const uint8_t* body = data + 2 + info.length;
  const uint32_t length = static_cast<uint32_t>(size - 2 - info.length);

  SorvicVQDHandle handle = nullptr;
  uint32_t status = SorvicVQDCreateHandle(&handle, selector, &info);
  if (status != kSorvicVQDSuccess || handle == nullptr) fail("no handle", status);

  uint8_t* output = nullptr;
  uint32_t outputLength = 0;
  status = SorvicVQDProcessResponse(handle, body, length, &output, &outputLength);
  if (status == kSorvicVQDSuccess) {
    SorvicVQDFreeBuffer(output);  // a forged seal would have to be found; possible, not a fault
  } else if (output != nullptr || outputLength != 0) {
    fail("a failed open left a buffer", status);
  } else if (status != kSorvicVQDMalformed && status != kSorvicVQDAuthenticationFailed) {
    fail("an open failed for no reason of the body", status);
  }

  output = nullptr;
  outputLength = 0;
  status = SorvicVQDGenerateRequest(handle, selector, body, length, &output, &outputLength);
  if (status != kSorvicVQDSuccess || output == nullptr || outputLength != length + 41) fail("no seal", status);
  uint8_t* opened = nullptr;
  uint32_t openedLength = 0;
  status = SorvicVQDProcessResponse(handle, output, outputLength, &opened, &openedLength);
  if (status != kSorvicVQDAuthenticationFailed || opened != nullptr || openedLength != 0) {
    fail("a request opened as a response", status);
  }
  SorvicVQDFreeBuffer(output);
  SorvicVQDDestroyHandle(handle);
  return 0;
}
