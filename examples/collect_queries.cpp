// collect_queries: the library's main job, end to end, in one program.
//
// A host application hands the shared query collector each map query that its user makes; the
// collector sends each one as a collection request to the collection server and does not wait.
// Here the "collection server" is a small receiver on loopback, started by this program, which
// decodes each request body with the standard protobuf library and prints it as a dictionary.
//
// The host side uses only the public headers <tav/TAVQueryCollector.h> and <tav/TAVLocation.h>
// and links only libtav.so.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tav_interop.pb.h"
#include "tav/TAVLocation.h"
#include "tav/TAVQueryCollector.h"

namespace {

// ---- The receiver: a stand-in for the collection server. -------------------------------------

// Appends a protobuf message in the dictionary form: "{ key = value; ... }", keys being the
// field names, nested messages as nested dictionaries, repeated fields as lists.
void appendDictionary(std::string& out, const google::protobuf::Message& message, int indent);

void appendValue(std::string& out, const google::protobuf::Message& message,
                 const google::protobuf::FieldDescriptor* field, int index, int indent) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* r = message.GetReflection();
  const bool repeated = field->is_repeated();
  char buffer[64];
  switch (field->cpp_type()) {
    case FD::CPPTYPE_MESSAGE:
      appendDictionary(out, repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field),
                       indent);
      return;
    case FD::CPPTYPE_STRING:
      out += '"' + (repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field)) + '"';
      return;
    case FD::CPPTYPE_INT32:
      std::snprintf(buffer, sizeof buffer, "%d",
                    repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
      break;
    case FD::CPPTYPE_UINT32:
      // Fields that hold signed values on the unsigned codec are shown signed, as the library does.
      std::snprintf(buffer, sizeof buffer, "%d",
                    static_cast<int>(repeated ? r->GetRepeatedUInt32(message, field, index)
                                              : r->GetUInt32(message, field)));
      break;
    case FD::CPPTYPE_UINT64:
      std::snprintf(buffer, sizeof buffer, "%llu",
                    static_cast<unsigned long long>(repeated ? r->GetRepeatedUInt64(message, field, index)
                                                             : r->GetUInt64(message, field)));
      break;
    case FD::CPPTYPE_DOUBLE: {
      // The shortest text that reads back as the same double.
      const double value = repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
      for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
      }
      break;
    }
    default:
      std::snprintf(buffer, sizeof buffer, "<%s>", field->cpp_type_name());
      break;
  }
  out += buffer;
}

void appendDictionary(std::string& out, const google::protobuf::Message& message, int indent) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);  // the present fields, by number
  const std::string pad(4 * (indent + 1), ' ');
  out += "{\n";
  for (const auto* field : fields) {
    out += pad + field->name() + " = ";
    if (field->is_repeated()) {
      out += "(\n";
      const int count = message.GetReflection()->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        out += pad + "    ";
        appendValue(out, message, field, i, indent + 2);
        out += i + 1 < count ? ",\n" : "\n";
      }
      out += pad + ")";
    } else {
      appendValue(out, message, field, -1, indent + 1);
    }
    out += ";\n";
  }
  out += std::string(4 * indent, ' ') + "}";
}

class Receiver {
 public:
  Receiver() {
    server_.Post("/vqd/sqc", [this](const httplib::Request& req, httplib::Response& res) {
      std::string text;
      tavpb::TAVMapQueryCollectionRequest request;
      if (request.ParseFromString(req.body)) {
        appendDictionary(text, request, 0);
      } else {
        text = "(a body that is no collection request, " + std::to_string(req.body.size()) + " bytes)";
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back("X-TAV-Request-Type: " + req.get_header_value("X-TAV-Request-Type") + ", " +
                            std::to_string(req.body.size()) + " bytes\n" + text);
      }
      changed_.notify_all();
      res.set_content("", "application/x-protobuf");  // the answer: an empty collection response
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Receiver() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/vqd/sqc"; }

  // What came, once count requests have come or the deadline has passed.
  std::vector<std::string> waitFor(size_t count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
};

// ---- The host's setup: the collector's preference. --------------------------------------------

// Writes the program's preferences file under a fresh temp dir, pointing TAVCollectionURL at url,
// and makes that dir the preferences root. Answers the dir, or an empty text on failure.
std::string writePreferences(const std::string& url) {
  std::string root = (std::filesystem::temp_directory_path() / "tav-example-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return {};
  const auto file = std::filesystem::path(root) / "var/mobile/Library/Preferences/com.kestrine.TAV.json";
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream(file) << "{\"TAVCollectionURL\": \"" << url << "\"}\n";
  // Before the first use of the collector, which reads the preference once.
  ::setenv("TAV_PREFERENCES_ROOT", root.c_str(), 1);
  return root;
}

tav::Ref<tav::TAVLocation> makeLocation(double lat, double lng) {
  auto latLng = std::make_shared<tav::TAVLatLng>();
  latLng->setLat(lat);
  latLng->setLng(lng);
  auto location = std::make_shared<tav::TAVLocation>();
  location->setLatLng(latLng);
  return location;
}

}  // namespace

int main() {
  Receiver receiver;
  if (!receiver.ok()) {
    std::fprintf(stderr, "collect_queries: could not start the receiver on loopback\n");
    return 1;
  }
  const std::string root = writePreferences(receiver.url());
  if (root.empty()) {
    std::fprintf(stderr, "collect_queries: could not write the preferences file\n");
    return 1;
  }
  std::printf("receiver: %s\npreferences root: %s\n\n", receiver.url().c_str(), root.c_str());

  // The host's side: three map queries, two with a user location.
  auto collector = tav::TAVQueryCollector::sharedCollector();
  if (!collector) return 1;

  auto here = makeLocation(48.8566, 2.3522);
  here->setTimestamp(1700000000.0);
  here->setHorizontalAccuracy(12.5);
  // The centre's two doubles go out truncated to integers, here map coordinates in metres.
  collector->submitQuery(tav::String::make("coffee near me"), 1, {261845.7, 6250566.7}, 5, 7, 15, here);
  collector->submitQuery(tav::String::make("museums"), 2, {-8238310.2, 4970241.3}, 40, 60, 10, nullptr);
  auto moving = makeLocation(52.52, 13.405);
  moving->setSpeed(1.4);
  moving->setCourse(270.0);
  collector->submitQuery(tav::String::make("bakery"), 1, {1492237.9, 6894699.8}, 2, 3, 17, moving);

  // Nobody waits for the collector; this program waits (bounded) for the receiver, then cancels
  // whatever might still be in flight, as a host does when it goes to the background.
  const auto received = receiver.waitFor(3, std::chrono::seconds(20));
  collector->cancelAllSubmissions();

  std::printf("the receiver got %zu collection request(s):\n", received.size());
  for (const auto& text : received) std::printf("\n%s\n", text.c_str());

  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return received.size() == 3 ? 0 : 1;
}
