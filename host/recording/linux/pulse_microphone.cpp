/*
 * Asks the server for the default source at each call and keeps nothing between calls, so a change
 * of the default device is seen at the next one. Both methods hold the connection's lock, find the
 * source through default_input() and turn a PulseError into an empty answer or false.
 */
#include "recording/linux/pulse_microphone.h"

#include <algorithm>
#include <cmath>

namespace velatone::host {

namespace {

struct Source {
  PulseConnection* connection;
  bool found = false;
  bool monitor = false;
  std::string name;
  std::string description;
  pa_cvolume volume{};
};

// With the connection locked: the default source, if it is a real input.
std::optional<Source> default_input(PulseConnection& connection) {
  std::string name = connection.defaults().source;
  if (name.empty()) return std::nullopt;
  Source source;
  source.connection = &connection;
  source.name = name;
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* s = static_cast<Source*>(p);
    // The server calls once with the source and once more with eol set and no data. The strings
    // are copied because they last only for the call.
    if (i && eol == 0) {
      s->found = true;
      s->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
      s->description = i->description ? i->description : "";
      s->volume = i->volume;
    }
    s->connection->signal();
  };
  connection.wait(pa_context_get_source_info_by_name(connection.context(), name.c_str(), cb, &source));
  // A lookup that failed leaves found false and ends here too.
  if (!source.found || source.monitor) return std::nullopt;
  return source;
}

}  // namespace

MicInfo PulseMicrophone::info() {
  PulseConnection::Lock lock(connection_);
  try {
    auto source = default_input(connection_);
    if (!source) return {};
    MicInfo info;
    info.name = source->description.empty() ? "Microphone" : source->description;
    // An unreadable volume leaves only the volume out; the name is still reported.
    if (pa_cvolume_valid(&source->volume) && source->volume.channels > 0) {
      // PA_VOLUME_NORM is 65536: an average of 32768 gives 0.5, and an amplified 98304 gives 1.5,
      // which is cut to 1.
      double v = static_cast<double>(pa_cvolume_avg(&source->volume)) / PA_VOLUME_NORM;
      info.volume = static_cast<double>(static_cast<float>(std::min(v, 1.0)));
    }
    return info;
  } catch (const PulseError&) {
    return {};
  }
}

bool PulseMicrophone::set_volume(float value) {
  PulseConnection::Lock lock(connection_);
  try {
    auto source = default_input(connection_);
    if (!source) return false;
    const std::string& name = source->name;
    pa_cvolume volume = source->volume;
    // NaN is caught first because std::clamp would pass it on and lround has no defined result for
    // it. 0.25 becomes 16384.
    float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
    pa_cvolume_set(&volume, volume.channels ? volume.channels : 1,
                   static_cast<pa_volume_t>(std::lround(clamped * static_cast<double>(PA_VOLUME_NORM))));
    auto done = [](pa_context*, int, void* p) { static_cast<PulseConnection*>(p)->signal(); };
    // The outcome is not looked at, so true does not prove that the volume changed.
    connection_.wait(pa_context_set_source_volume_by_name(connection_.context(), name.c_str(), &volume, done,
                                                          &connection_));
    return true;
  } catch (const PulseError&) {
    return false;
  }
}

}  // namespace velatone::host
