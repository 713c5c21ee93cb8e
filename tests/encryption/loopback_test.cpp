// End to end on loopback: a VQDRequester sends a sealed request to a server started here, which
// opens it and answers with a sealed response (both ends of the server written directly on
// libsodium), and the requester decodes the answer for its delegate.

#include <httplib.h>
#include <gtest/gtest.h>

#include <mutex>

#include "EncryptionTesting.h"
#include "encryption/VQDRequester.h"
#include "tav/Class.h"
#include "tav/Error.h"
#include "tav/QPCodable.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"
#include "tav/URL.h"
#include "support/LoopbackServer.h"

namespace tav::test {
namespace {

const std::vector<uint8_t> kDeviceId = patternBytes(16, 0x21);
constexpr int32_t kSelector = 300;  // reaches the component as 44
constexpr uint8_t kSelectorByte = 44;
constexpr uint32_t kRequestType = 4242;

// Reads a message of one text field (field 1).
bool readText(QPDataReader& reader, std::string& text) {
  while (reader.hasMoreData()) {
    uint16_t field = 0;
    uint8_t type = 0;
    if (!reader.readTag(field, type)) return false;
    if (type == 4) break;
    if (field == 1 && type == 2) {
      Ref<String> value = reader.readString();
      if (value) text = value->str();
    } else if (!reader.skipValue(field, type)) {
      return false;
    }
  }
  return !reader.hasError();
}

class TextResponse : public QPCodable {
 public:
  std::string text;
  void writeTo(QPDataWriter& writer) const override { writer.writeString(text, 1); }
  bool readFrom(QPDataReader& reader) override { return readText(reader, text); }
};

const Class kTextResponseClass{"TextResponse", []() -> Ref<Object> { return std::make_shared<TextResponse>(); }};

class TextRequest : public QPRequest {
 public:
  explicit TextRequest(std::string t) : text(std::move(t)) {}
  std::string text;
  void writeTo(QPDataWriter& writer) const override { writer.writeString(text, 1); }
  bool readFrom(QPDataReader& reader) override { return readText(reader, text); }
  uint32_t requestTypeCode() const override { return kRequestType; }
  const Class* responseClass() const override { return &kTextResponseClass; }
};

std::vector<uint8_t> textMessage(const std::string& text) {
  QPDataWriter writer;
  writer.writeString(text, 1);
  return bytesOf(writer.data());
}

// Opens every request as the device's server would and answers "reply to <text>", sealed for
// the device and responseSelector.
class SealingServer {
 public:
  struct Received {
    std::string contentType;
    std::string requestType;
    std::optional<std::vector<uint8_t>> opened;
  };

  explicit SealingServer(uint8_t responseSelector) {
    server_.http().Post("/vqd", [this, responseSelector](const httplib::Request& req, httplib::Response& res) {
      const std::vector<uint8_t> body(req.body.begin(), req.body.end());
      std::optional<std::vector<uint8_t>> opened = reference::open(kDeviceId, kSelectorByte, reference::kRequest, body);
      {
        std::lock_guard lock(mutex_);
        received_.push_back({req.get_header_value("Content-Type"), req.get_header_value("X-TAV-Request-Type"), opened});
      }
      if (!opened) {
        res.status = 400;
        return;
      }
      std::string text;
      QPDataReader reader(Data::make(*opened));
      readText(reader, text);
      const std::vector<uint8_t> sealed =
          reference::seal(kDeviceId, responseSelector, reference::kResponse, textMessage("reply to " + text));
      res.status = 200;
      res.set_header("Connection", "close");  // so that stopping the server waits for no idle connection
      res.set_content(std::string(sealed.begin(), sealed.end()), "application/x-protobuf");
    });
    server_.start();
  }
  ~SealingServer() { server_.stop(); }

  std::string url() const { return server_.url("/vqd"); }
  int port() const { return server_.port(); }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  LoopbackServer<> server_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

class RecordingDelegate : public QPRequesterDelegate {
 public:
  void requesterDidReceiveResponse(QPRequester&, const Ref<QPRequest>&, const Ref<QPCodable>& response) override {
    auto text = std::dynamic_pointer_cast<TextResponse>(response);
    responses.push_back(text ? text->text : "<not a TextResponse>");
  }
  void requesterDidFinish(QPRequester&) override { finished = true; }
  void requesterDidFail(QPRequester&, const Ref<Error>& e) override { error = e; }

  bool done() const { return finished || error != nullptr; }

  std::vector<std::string> responses;
  bool finished = false;
  Ref<Error> error;
};

class EncryptedLoopback : public ::testing::Test {
 protected:
  ScopedDeviceIdentifier device{kDeviceId};
};

TEST_F(EncryptedLoopback, ASealedRequestIsOpenedAndTheSealedAnswerReachesTheDelegate) {
  SealingServer server(kSelectorByte);
  ASSERT_GT(server.port(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto requester = VQDRequester::initWithURL(URL::withString(server.url()), delegate, kSelector);
  requester->addRequest(std::make_shared<TextRequest>("hello"));
  requester->start();
  ASSERT_TRUE(runLoopUntil([&] { return delegate->done(); }));

  EXPECT_EQ(delegate->error, nullptr);
  EXPECT_TRUE(delegate->finished);
  EXPECT_EQ(delegate->responses, std::vector<std::string>{"reply to hello"});
  std::vector<SealingServer::Received> received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].contentType, "application/x-protobuf");
  EXPECT_EQ(received[0].requestType, std::to_string(kRequestType));
  ASSERT_TRUE(received[0].opened.has_value());
  EXPECT_EQ(*received[0].opened, textMessage("hello"));
}

TEST_F(EncryptedLoopback, AnAnswerSealedForAnotherSelectorFailsTheExchange) {
  SealingServer server(kSelectorByte + 1);
  ASSERT_GT(server.port(), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto requester = VQDRequester::initWithURL(URL::withString(server.url()), delegate, kSelector);
  requester->addRequest(std::make_shared<TextRequest>("hello"));
  requester->start();
  ASSERT_TRUE(runLoopUntil([&] { return delegate->done(); }));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(server.received()[0].opened.has_value());
  EXPECT_TRUE(delegate->responses.empty());
  ASSERT_NE(delegate->error, nullptr);
  EXPECT_EQ(delegate->error->code(), QPRequester::kErrorDecodingFailed);
}

TEST(VQDRequesterClassTable, TheClassIsFoundByItsName) {
  const Class* cls = classNamed("VQDRequester");
  ASSERT_NE(cls, nullptr);
  Ref<Object> made = cls->make();
  auto requester = std::dynamic_pointer_cast<VQDRequester>(made);
  ASSERT_NE(requester, nullptr);
  EXPECT_TRUE(requester->usesEncodedMessages());
}

}  // namespace
}  // namespace tav::test
