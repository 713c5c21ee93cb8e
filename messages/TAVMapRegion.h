#pragma once

#include "tav/QPCodable.h"

namespace tav {

// An optional map centre and span, longitude before latitude: fields 1 `centerLng`,
// 2 `centerLat`, 3 `spanLng`, 4 `spanLat`, all optional doubles. A setter turns its field's
// presence flag on for good (0 included); only present fields are written.
// No lock: one thread at a time.
class TAVMapRegion : public QPCodable {
 public:
  TAVMapRegion() = default;
  ~TAVMapRegion() override;

  double centerLng() const { return centerLng_; }
  void setCenterLng(double v) {
    hasCenterLng_ = true;
    centerLng_ = v;
  }
  bool hasCenterLng() const { return hasCenterLng_; }

  double centerLat() const { return centerLat_; }
  void setCenterLat(double v) {
    hasCenterLat_ = true;
    centerLat_ = v;
  }
  bool hasCenterLat() const { return hasCenterLat_; }

  double spanLng() const { return spanLng_; }
  void setSpanLng(double v) {
    hasSpanLng_ = true;
    spanLng_ = v;
  }
  bool hasSpanLng() const { return hasSpanLng_; }

  double spanLat() const { return spanLat_; }
  void setSpanLat(double v) {
    hasSpanLat_ = true;
    spanLat_ = v;
  }
  bool hasSpanLat() const { return hasSpanLat_; }

  void writeTo(QPDataWriter& writer) const override;
  bool readFrom(QPDataReader& reader) override;
  size_t encodedSize() const override;
  // Holds the present fields only.
  Ref<Dictionary> dictionaryRepresentation() const override;
  // The base text, then all four "%lf" lines, present or not.
  Ref<String> description() const override;
  std::string_view className() const override { return "TAVMapRegion"; }

 private:
  double centerLng_ = 0;
  bool hasCenterLng_ = false;
  double centerLat_ = 0;
  bool hasCenterLat_ = false;
  double spanLng_ = 0;
  bool hasSpanLng_ = false;
  double spanLat_ = 0;
  bool hasSpanLat_ = false;
};

}  // namespace tav
