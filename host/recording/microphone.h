// The default input device's name and input volume, as the page sees them.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velatone::host {

struct MicInfo {
  std::optional<std::string> name;  // none without a default input device
  std::optional<double> volume;     // 0..1; none without a device or a readable volume
  bool operator==(const MicInfo&) const = default;
  // {"name": …, "volume": …}, null where none.
  Json json() const;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual MicInfo info() = 0;
  // Sets the default input device's volume (0..1); false when there is no
  // default input device. Other failures are ignored.
  virtual bool set_volume(float value) = 0;
};

// Shows notifications to the user without waiting for them; nothing is
// shown where notifications are not available.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void post(const std::string& title, const std::string& body) = 0;
};

}  // namespace velatone::host
