#pragma once

#include <cstdint>

#include "tav/QPCodable.h"
#include "tav/TAVLatLng.h"

namespace tav {

// One user location: the required pair `latLng` (field 1) and eight optional measurements,
// fields 2 to 9. The pair is shared, not copied; with no pair held, field 1 still goes out, as a
// field of length 0. `type` travels with the unsigned 32-bit codec (a negative type comes back
// unchanged), `altitude` with the signed one. A setter turns its field's presence flag on for
// good (0 included). No lock: one thread at a time.
class TAV_EXPORT TAVLocation : public QPCodable {
 public:
  TAVLocation() = default;
  ~TAVLocation() override;

  // The held pair, or none.
  const Ref<TAVLatLng>& latLng() const noexcept { return latLng_; }
  void setLatLng(Ref<TAVLatLng> latLng) noexcept { latLng_ = std::move(latLng); }

  int32_t type() const noexcept { return type_; }
  void setType(int32_t v) noexcept {
    hasType_ = true;
    type_ = v;
  }
  bool hasType() const noexcept { return hasType_; }

  double timestamp() const noexcept { return timestamp_; }
  void setTimestamp(double v) noexcept {
    hasTimestamp_ = true;
    timestamp_ = v;
  }
  bool hasTimestamp() const noexcept { return hasTimestamp_; }

  int32_t altitude() const noexcept { return altitude_; }
  void setAltitude(int32_t v) noexcept {
    hasAltitude_ = true;
    altitude_ = v;
  }
  bool hasAltitude() const noexcept { return hasAltitude_; }

  double horizontalAccuracy() const noexcept { return horizontalAccuracy_; }
  void setHorizontalAccuracy(double v) noexcept {
    hasHorizontalAccuracy_ = true;
    horizontalAccuracy_ = v;
  }
  bool hasHorizontalAccuracy() const noexcept { return hasHorizontalAccuracy_; }

  double verticalAccuracy() const noexcept { return verticalAccuracy_; }
  void setVerticalAccuracy(double v) noexcept {
    hasVerticalAccuracy_ = true;
    verticalAccuracy_ = v;
  }
  bool hasVerticalAccuracy() const noexcept { return hasVerticalAccuracy_; }

  double speed() const noexcept { return speed_; }
  void setSpeed(double v) noexcept {
    hasSpeed_ = true;
    speed_ = v;
  }
  bool hasSpeed() const noexcept { return hasSpeed_; }

  double heading() const noexcept { return heading_; }
  void setHeading(double v) noexcept {
    hasHeading_ = true;
    heading_ = v;
  }
  bool hasHeading() const noexcept { return hasHeading_; }

  double course() const noexcept { return course_; }
  void setCourse(double v) noexcept {
    hasCourse_ = true;
    course_ = v;
  }
  bool hasCourse() const noexcept { return hasCourse_; }

  void writeTo(QPDataWriter& writer) const override;
  // Field 1 always attaches a new pair (a pair held before is never read into); a half-read
  // pair stays attached when the read fails.
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // The pair's own dictionary under "latLng" when a pair is held, and the present fields.
  Ref<Dictionary> dictionaryRepresentation() const override;
  // The base text, then one line per field, present or not; the pair's text between braces.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVLocation"; }

 private:
  Ref<TAVLatLng> latLng_;
  int32_t type_ = 0;
  bool hasType_ = false;
  double timestamp_ = 0;
  bool hasTimestamp_ = false;
  int32_t altitude_ = 0;
  bool hasAltitude_ = false;
  double horizontalAccuracy_ = 0;
  bool hasHorizontalAccuracy_ = false;
  double verticalAccuracy_ = 0;
  bool hasVerticalAccuracy_ = false;
  double speed_ = 0;
  bool hasSpeed_ = false;
  double heading_ = 0;
  bool hasHeading_ = false;
  double course_ = 0;
  bool hasCourse_ = false;
};

}  // namespace tav
