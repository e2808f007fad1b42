// The host program: checks the processor, takes the data folder, shows the
// window and starts the backend; ends when its window closes.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "core/texts.h"
#include "core/permissions.h"
#include "linux/gtk_platform.h"
#include "linux/linux_permissions.h"
#include "recording/control/recording_control.h"
#include "recording/linux/dbus_notifier.h"
#include "recording/linux/pulse_microphone.h"
#include "recording/linux/pulse_source.h"

using namespace velatone::host;

namespace {

// The flag a relaunch passes to the new instance.
constexpr const char* kRelaunchedFlag = "--relaunched";

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

}  // namespace

int main(int argc, char** argv) {
  // Asked for a text: nothing else, and no display is needed.
  switch (velatone::read_program_arguments(arguments(argc, argv), {}).asked) {
    case velatone::ProgramArguments::Asked::help:
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case velatone::ProgramArguments::Asked::version:
      std::printf("velatone %s\n", VELATONE_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case velatone::ProgramArguments::Asked::run:
      break;
  }
  bool relaunched = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], kRelaunchedFlag) == 0) relaunched = true;
  g_set_prgname("velatone");
  const bool display = gtk_init_check(&argc, &argv);
  // What GTK did not take either.
  std::fputs(velatone::ignored_arguments_line("velatone", velatone::read_program_arguments(arguments(argc, argv),
                                                                                            {kRelaunchedFlag})
                                                              .ignored)
                 .c_str(),
             stderr);
  if (!display) {
    std::fprintf(stderr, "Velatone needs a display; start the backend with --no-menubar to use a browser.\n");
    return 1;
  }
  const char* home = std::getenv("HOME");
  AppOptions options;
  options.folders = host_folders_from_env();
  options.home = home ? home : "";
  std::error_code ec;
  options.host_folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  options.dev_backend = project_dir(options.host_folder / kInfoFile);
  options.version = VELATONE_VERSION;
  options.bundle = kAppId;
  options.relaunched = relaunched;

  // The user defaults are kept once the config folder is checked.
  GtkPlatform platform{UserDefaults("")};
  App app(platform, options);
  platform.attach(&app);
  if (!app.prepare()) return 0;
  const HostFolders& folders = app.folders();
  const fs::path defaults_file = folders.config.empty() ? fs::path() : folders.config / kDefaultsFile;
  platform.use_defaults(UserDefaults(defaults_file));
  UserDefaults defaults(defaults_file);

  // Recording: the PulseAudio source, the recorder, part uploads, page events.
  auto send_to_page = [&app](const velatone::Json& event) { app.send_to_page(event); };
  PulseSource source;
  RecorderHooks recorder_hooks;
  recorder_hooks.log = NativeLog::write;
  recorder_hooks.capture_worked = [&](bool worked) {
    platform.run_on_main([&defaults, worked] { defaults.set_bool("screenWorked", worked); });
  };
  recorder_hooks.mute_own_audio = [&](bool muted) {
    platform.run_on_main([&platform, muted] { platform.set_page_muted(muted); });
  };
  const fs::path recordings = folders.recordings;
  NativeRecorder recorder(source, RecorderOptions{recordings}, recorder_hooks);
  PulseMicrophone mic(source.connection());
  LinuxPermissionFacts facts(mic);
  Permissions permissions(platform, app, facts, defaults);
  app.set_permissions(&permissions);
  DbusNotifier notifier([&platform](std::function<void()> task) { platform.run_on_main(std::move(task)); });
  // Parts go only to our own checked engine; while there is none they wait
  // on disk.
  EngineGate& gate = app.engine_gate();
  PartUploader uploader(kBaseUrl, recordings,
                        UploaderHooks{NativeLog::write, send_to_page, {}, {},
                                      [&gate](const std::function<bool()>& stopping) { return gate.wait(stopping); },
                                      [&gate] { gate.refused(); }});
  RecordingController recording(platform, recorder, mic, notifier, uploader, ControlHooks{send_to_page, {}, {}});
  app.set_recording(&recording);
  if (!app.launch()) {
    NativeLog::flush();
    return 0;
  }
  gtk_main();
  app.will_terminate();
  NativeLog::flush();
  return 0;
}
