/*
 * Turns a MicInfo into JSON that has both keys even when a value is missing.
 */
#include "recording/microphone.h"

namespace velatone::host {

Json MicInfo::json() const {
  Json j = Json::object();
  j["name"] = name ? Json(*name) : Json(nullptr);
  j["volume"] = volume ? Json(*volume) : Json(nullptr);
  return j;
}

}  // namespace velatone::host
