#pragma once

// The round-trip property that the message fuzzer checks and the message tests sweep: whatever
// a message reads from any input (the read may fail), it writes bytes that read back, with
// success, into a new message of its class that writes the same bytes again, and writes exactly
// encodedSize() bytes. The one change allowed by the messages' rules is a location that holds no
// pair: it goes out as an empty field 1 and comes back holding a pair of zeros, so there the
// bytes must settle after one more round.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVMapQueryCollectionResponse.h"
#include "messages/TAVMapRegion.h"
#include "messages/TAVSessionID.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "tav/QPDataReader.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"

namespace tav::fuzzing {

inline std::vector<uint8_t> encodeMessage(const QPCodable& message) {
  QPDataWriter writer(message.encodedSize());
  message.writeTo(writer);
  return {writer.bytes().begin(), writer.bytes().end()};
}

inline bool holdsPairlessLocation(const QPCodable&) { return false; }
inline bool holdsPairlessLocation(const TAVLocation& location) { return location.latLng() == nullptr; }
inline bool holdsPairlessLocation(const TAVMapQuery& query) {
  return query.userLocation() != nullptr && holdsPairlessLocation(*query.userLocation());
}
inline bool holdsPairlessLocation(const TAVMapQueryCollectionRequest& request) {
  for (int32_t i = 0; i < request.requestElementssCount(); ++i) {
    auto element = request.requestElementsAtIndex(static_cast<uint32_t>(i));
    if (element != nullptr && holdsPairlessLocation(*element)) return true;
  }
  return false;
}

// Reads bytes into a new T, writes it and answers the bytes; failure names what went wrong.
template <class T>
bool rewrite(std::span<const uint8_t> bytes, bool mustRead, std::vector<uint8_t>& out, T& message,
             std::string& failure) {
  QPDataReader reader(bytes);
  bool ok = message.readFrom(reader);
  if (mustRead && !ok) {
    failure = "written bytes did not read back";
    return false;
  }
  // The text and dictionary forms must cope with whatever was read.
  (void)message.description();
  (void)message.dictionaryRepresentation();
  out = encodeMessage(message);
  if (out.size() != message.encodedSize()) {
    failure = "encodedSize differs from the bytes written";
    return false;
  }
  return true;
}

// An empty text when the property holds for class T, else what failed.
template <class T>
std::string checkRoundTrip(std::span<const uint8_t> input) {
  std::string failure;
  std::vector<uint8_t> first, second, third;
  T fromInput, fromFirst;
  if (!rewrite(input, false, first, fromInput, failure)) return failure;
  if (!rewrite<T>(first, true, second, fromFirst, failure)) return failure;
  if (!holdsPairlessLocation(fromInput)) return first == second ? "" : "bytes changed on the round trip";
  T fromSecond;
  if (!rewrite<T>(second, true, third, fromSecond, failure)) return failure;
  return second == third ? "" : "bytes did not settle after a pairless location";
}

// Checks every message class; answers the first failure as "<class>: <what>", or an empty text.
inline std::string checkAllMessages(std::span<const uint8_t> input) {
  struct Check {
    const char* name;
    std::string (*run)(std::span<const uint8_t>);
  };
  static constexpr Check kChecks[] = {
      {"TAVLatLng", &checkRoundTrip<TAVLatLng>},
      {"TAVSessionID", &checkRoundTrip<TAVSessionID>},
      {"TAVMapRegion", &checkRoundTrip<TAVMapRegion>},
      {"TAVLocation", &checkRoundTrip<TAVLocation>},
      {"TAVMapQuery", &checkRoundTrip<TAVMapQuery>},
      {"TAVMapQueryCollectionRequest", &checkRoundTrip<TAVMapQueryCollectionRequest>},
      {"TAVMapQueryCollectionResponse", &checkRoundTrip<TAVMapQueryCollectionResponse>},
  };
  for (const Check& check : kChecks) {
    std::string failure = check.run(input);
    if (!failure.empty()) return std::string(check.name) + ": " + failure;
  }
  return {};
}

}  // namespace tav::fuzzing
