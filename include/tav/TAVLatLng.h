#pragma once

#include "tav/QPCodable.h"

namespace tav {

// A latitude and a longitude, both required: field 1 `lat`, field 2 `lng`, doubles.
// Always encodes as 18 bytes. Values travel exactly as set; no unit or range is implied.
// No lock: one thread at a time.
class TAV_EXPORT TAVLatLng : public QPCodable {
 public:
  TAVLatLng() = default;
  ~TAVLatLng() override;

  double lat() const noexcept { return lat_; }
  void setLat(double lat) noexcept { lat_ = lat; }
  double lng() const noexcept { return lng_; }
  void setLng(double lng) noexcept { lng_ = lng; }

  void writeTo(QPDataWriter& writer) const override;
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // Always holds "lat" and "lng".
  Ref<Dictionary> dictionaryRepresentation() const override;
  // The base text, then "lat: %lf" and "lng: %lf", one per line.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVLatLng"; }

 private:
  double lat_ = 0;
  double lng_ = 0;
};

}  // namespace tav
