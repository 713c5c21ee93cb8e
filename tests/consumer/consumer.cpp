// Uses only the installed public headers and libtav.so.
#include <tav/TAVEnvironment.h>
#include <tav/TAVLatLng.h>
#include <tav/TAVLocation.h>
#include <tav/TAVQueryCollector.h>

#include <cstdio>
#include <memory>

int main() {
  using namespace tav;
  if (TAVUserAgent()->str() != "Quenwick") return 1;
  if (TAVErrorDomain()->str() != "TAVErrorDomain") return 1;

  auto latLng = std::make_shared<TAVLatLng>();
  latLng->setLat(52.52);
  latLng->setLng(13.405);
  auto location = std::make_shared<TAVLocation>();
  location->setLatLng(latLng);
  location->setHorizontalAccuracy(8.0);
  std::printf("%s\n", location->description()->str().c_str());

  // The collector sends to the URL of the preferences (the caller's environment points it at a
  // port on which nothing listens); the call returns at once either way.
  Ref<TAVQueryCollector> collector = TAVQueryCollector::sharedCollector();
  if (!collector) return 1;
  collector->submitQuery(String::make("museum"), 1, {13.4, 52.5}, 2, 3, 12, location);
  collector->cancelAllSubmissions();
  std::printf("platform id %s, user agent %s\n", TAVPlatformId()->str().c_str(), TAVUserAgent()->str().c_str());
  return 0;
}
