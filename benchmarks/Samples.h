#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "messages/TAVMapQuery.h"
#include "messages/TAVMapQueryCollectionRequest.h"
#include "messages/TAVSessionID.h"
#include "platform/Preferences.h"
#include "tav/QPDataWriter.h"
#include "tav/String.h"
#include "tav/TAVLatLng.h"
#include "tav/TAVLocation.h"
#include "tav_interop.pb.h"

// The inputs shared by the benchmark programs: the query that a submission builds (text, request
// type, centre, span, zoom level, session identifier and a location with four optional readings),
// the same request for libprotobuf, and the collection URL setting.
namespace bench {

inline tav::Ref<tav::TAVLocation> sampleLocation() {
  auto latLng = std::make_shared<tav::TAVLatLng>();
  latLng->setLat(37.7749);
  latLng->setLng(-122.4194);
  auto location = std::make_shared<tav::TAVLocation>();
  location->setLatLng(latLng);
  location->setTimestamp(1767139200.25);
  location->setAltitude(16);
  location->setHorizontalAccuracy(5.0);
  location->setSpeed(1.5);
  return location;
}

inline tav::Ref<tav::TAVSessionID> sampleSession() {
  auto session = std::make_shared<tav::TAVSessionID>();
  session->setLow(0x0706050403020100ull);
  session->setHigh(0x0F0E0D0C0B0A0908ull);
  return session;
}

inline const char* sampleText() { return "coffee near the harbour"; }

// What submitQuery builds for the sample query.
inline tav::Ref<tav::TAVMapQueryCollectionRequest> buildRequest(const tav::Ref<tav::String>& text,
                                                                const tav::Ref<tav::TAVSessionID>& session,
                                                                const tav::Ref<tav::TAVLocation>& location) {
  auto query = std::make_shared<tav::TAVMapQuery>();
  query->setQuery(text);
  query->setRequestType(2);
  query->setMapCenterX(-122);
  query->setMapCenterY(37);
  query->setMapSpanX(7);
  query->setMapSpanY(5);
  query->setZoomlevel(14);
  query->setSessionID(session);
  query->setUserLocation(location);
  auto request = std::make_shared<tav::TAVMapQueryCollectionRequest>();
  request->addRequestElements(query);
  return request;
}

inline tav::Ref<tav::TAVMapQueryCollectionRequest> sampleRequest() {
  return buildRequest(tav::String::make(sampleText()), sampleSession(), sampleLocation());
}

inline tavpb::TAVMapQueryCollectionRequest samplePeerRequest() {
  tavpb::TAVMapQueryCollectionRequest request;
  auto* q = request.add_requestelementss();
  q->set_query(sampleText());
  q->set_requesttype(2);
  q->set_mapcenterx(-122);
  q->set_mapcentery(37);
  q->set_mapspanx(7);
  q->set_mapspany(5);
  q->set_zoomlevel(14);
  auto* loc = q->mutable_userlocation();
  loc->mutable_latlng()->set_lat(37.7749);
  loc->mutable_latlng()->set_lng(-122.4194);
  loc->set_timestamp(1767139200.25);
  loc->set_altitude(16);
  loc->set_horizontalaccuracy(5.0);
  loc->set_speed(1.5);
  q->mutable_sessionid()->set_low(0x0706050403020100ull);
  q->mutable_sessionid()->set_high(0x0F0E0D0C0B0A0908ull);
  return request;
}

inline std::string encodedSample() {
  auto request = sampleRequest();
  tav::QPDataWriter writer(request->encodedSize());
  request->writeTo(writer);
  auto bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Points the library's TAVCollectionURL at url, through a preferences root of this process's own
// (removed when the process exits).
inline void pointPreferencesAt(const std::string& url) {
  static const std::string root = [] {
    std::string dir = (std::filesystem::temp_directory_path() / ("tav-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir + "/var/mobile/Library/Preferences");
    return dir;
  }();
  // Registered after root is made, so that it runs before root is destroyed.
  static const bool removeAtExit = (std::atexit([] {
                                      std::error_code ignored;
                                      std::filesystem::remove_all(root, ignored);
                                    }),
                                    true);
  (void)removeAtExit;
  std::ofstream(root + "/var/mobile/Library/Preferences/com.kestrine.TAV.json") << "{\"TAVCollectionURL\": \"" << url << "\"}";
  tav::Preferences::setRootOverride(root);
}

// A URL on 127.0.0.1 at a port on which nothing listens: connections are refused at once.
inline std::string deadEndpoint() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/vqd/sqc";
}

}  // namespace bench
