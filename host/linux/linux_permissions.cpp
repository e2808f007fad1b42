/*
 * Answers each permission question by trying it against the running desktop. Both sound checks
 * open a PulseAudio connection of their own and hold its loop lock while they query it; the
 * notification check asks the session bus who owns a name. Nothing is remembered between calls, so
 * an answer describes the moment it was asked. Failures become answers too: the sound checks catch
 * exceptions and the bus check clears its GError.
 */
#include "linux/linux_permissions.h"

#include <gio/gio.h>

#include <chrono>

#include "recording/linux/pulse_connection.h"

namespace velatone::host {

namespace {

struct SourceFacts {
  bool found = false;
  bool monitor = false;
};

// With the loop locked: the facts of one source.
SourceFacts source_facts(PulseConnection& c, const std::string& name) {
  struct Data {
    PulseConnection* c;
    SourceFacts facts;
  } data{&c, {}};
  // PulseAudio calls this with the source's info and then once more with eol set and no info, so
  // info is tested before it is read.
  auto cb = [](pa_context*, const pa_source_info* info, int eol, void* p) {
    auto* d = static_cast<Data*>(p);
    if (info && !eol) {
      d->facts.found = true;
      // A real input has PA_INVALID_INDEX here; a valid index means the source only repeats what
      // an output plays.
      d->facts.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    d->c->signal();
  };
  if (name.empty() || !c.wait(pa_context_get_source_info_by_name(c.context(), name.c_str(), cb, &data)))
    return {};
  return data.facts;
}

}  // namespace

std::string LinuxPermissionFacts::microphone() {
  try {
    PulseConnection c("Velatone permissions");
    PulseConnection::Lock lock(c);
    // Without a default source the name is empty, the lookup is skipped and both facts stay false,
    // which gives "ask".
    SourceFacts s = source_facts(c, c.defaults().source);
    return s.found && !s.monitor ? "granted" : "ask";
  } catch (const std::exception&) {
    return "denied";
  }
}

std::optional<std::string> LinuxPermissionFacts::computer_sound() {
  try {
    PulseConnection c("Velatone permissions");
    PulseConnection::Lock lock(c);
    std::string sink = c.defaults().sink;
    if (sink.empty()) return std::string("The sound server has no default output.");
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_stream* stream = pa_stream_new(c.context(), "Velatone check", &format, nullptr);
    if (!stream) return c.last_error();
    // PulseAudio names a monitor after its sink: the sound of "out" is recorded from
    // "out.monitor".
    std::string monitor = sink + ".monitor";
    std::optional<std::string> error;
    if (pa_stream_connect_record(stream, monitor.c_str(), nullptr, PA_STREAM_NOFLAGS) != 0) {
      error = c.last_error();
    } else {
      pa_stream_set_state_callback(
          stream, [](pa_stream*, void* p) { static_cast<PulseConnection*>(p)->signal(); }, &c);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      c.wait_until([&] {
        pa_stream_state_t st = pa_stream_get_state(stream);
        return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED || std::chrono::steady_clock::now() > deadline;
      });
      if (pa_stream_get_state(stream) != PA_STREAM_READY) error = c.last_error();
      // The callback is removed first, so the state change that disconnecting causes no longer
      // signals the connection.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    return error;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string LinuxPermissionFacts::notifications() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return "denied";
  }
  // The bus daemon itself answers this, within 2000 ms, and asking does not start a notification
  // service.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return "denied";
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned ? "granted" : "denied";
}

bool LinuxPermissionFacts::open_sound_settings() {
  const std::vector<std::vector<std::string>> candidates = {
      {"pavucontrol"}, {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}};
  for (const auto& argv : candidates) {
    gchar* path = g_find_program_in_path(argv[0].c_str());
    if (!path) continue;
    // The spawn gets no flag to search PATH, so it needs the full path found above. The other
    // entries borrow their text from candidates, and path may be freed only after the spawn.
    std::vector<gchar*> args = {path};
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<gchar*>(argv[i].c_str()));
    args.push_back(nullptr);
    const bool started =
        g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, nullptr);
    g_free(path);
    if (started) return true;
  }
  return false;
}

}  // namespace velatone::host
