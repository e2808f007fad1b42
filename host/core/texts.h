// The host's own texts, used exactly as they stand.
#pragma once

namespace velatone::host {

inline constexpr const char* kAppName = "Velatone";
inline constexpr const char* kAppId = "app.velatone.Velatone";
inline constexpr const char* kWindowTitle = "Velatone";
inline constexpr const char* kWindowFrameName = "main";

// The window: its first content size and the web view's minimum size.
inline constexpr int kContentWidth = 1240;
inline constexpr int kContentHeight = 820;
inline constexpr int kMinWidth = 820;
inline constexpr int kMinHeight = 520;

// Run in the editor page before its own script: the host's platform, from
// which the page knows that no window controls sit in its top bar.
inline constexpr const char* kPlatformScript = "window.nativePlatform = \"linux\";";
// WebKit's address patterns name no port; the window shows no other page of
// this host anyway.
inline constexpr const char* kPageAddresses = "http://127.0.0.1/*";

// Shown when this processor cannot run the recogniser build.
inline constexpr const char* kUnsupportedTitle = "This computer isn't supported";
inline constexpr const char* kUnsupportedText =
    "Velatone needs a 64-bit processor with AVX2, FMA and F16C, or a 64-bit ARM processor.";

// Shown when a launch can neither take the data folder nor bring the
// running instance's window to the front.
inline constexpr const char* kNotStartedTitle = "Velatone could not start";
inline constexpr const char* kInstanceNotAnswering =
    "Velatone seems to be running already for this account, but its window did not come to the front. Close it, "
    "or end the program, and start Velatone again.";
inline constexpr const char* kDataFolderUnusable = "Velatone cannot use its data folder";

inline constexpr const char* kPlaceholderPage =
    "<html style='color-scheme:light dark'><body style='font:15px system-ui;display:flex;height:100vh;"
    "margin:0;align-items:center;justify-content:center;color:gray'>Starting\u2026</body></html>";
// The failure page (engine_failed_page): the first line, then the reason in
// plain words, then a button that starts the engine again.
inline constexpr const char* kEngineFailed = "Could not start the transcription engine.";
inline constexpr const char* kPortTaken = "Another program is using port 5173.";
inline constexpr const char* kEngineCannotRun = "The engine program is missing or cannot be run.";
inline constexpr const char* kEngineDidNotStart = "The transcription engine did not start.";
// The first line of the failure page once a running engine has ended.
inline constexpr const char* kEngineStopped = "The transcription engine stopped.";
inline constexpr const char* kTryAgain = "Try again";
// On the failure page while a recording runs: the text before its time, and
// the button that stops it.
inline constexpr const char* kRecordingRuns = "Still recording:";
inline constexpr const char* kStopButton = "Stop";
// What the button sends to the host's handler "native".
inline constexpr const char* kRetryCommand = "retry_engine";

// Told when "Sound settings" finds no program for them.
inline constexpr const char* kNoSoundSettings =
    "No sound settings program was found on this computer. Install pavucontrol (PulseAudio Volume Control), for "
    "example with \"sudo apt install pavucontrol\", to choose the microphone and its volume.";

// What "velatone --help" prints.
inline constexpr const char* kUsage =
    "Usage: velatone [--display=DISPLAY]\n"
    "       velatone --help | --version\n"
    "\n"
    "Opens the Velatone window, which records meetings and transcribes them on this\n"
    "computer. The window starts its own transcription engine, which serves the\n"
    "editor page on http://127.0.0.1:5173 to this user only. Velatone runs once per\n"
    "user: starting it again brings the running window to the front.\n"
    "\n"
    "Options:\n"
    "  --display=DISPLAY  the X display to open (the standard GTK options are taken)\n"
    "  --help             show this text and exit\n"
    "  --version          show the version and exit\n"
    "Any other argument is named on standard error and ignored.\n"
    "\n"
    "Without a display, the engine alone serves the editor page to a web browser:\n"
    "velatone-backend, in the folder \"backend\" beside this program as installed\n"
    "(/usr/lib/velatone/backend/velatone-backend), has modes of its own; its --help\n"
    "lists them.\n"
    "\n"
    "Environment:\n"
    "  XDG_DATA_HOME             holds the folder \"Velatone\": sessions, settings and\n"
    "                            logs (default: .local/share in HOME)\n"
    "  XDG_CONFIG_HOME           holds the folder \"Velatone\": the window's size and\n"
    "                            place (default: .config in HOME)\n"
    "  XDG_CACHE_HOME            holds velatone/models, the downloaded models\n"
    "                            (default: .cache in HOME)\n"
    "  TALLOWMERE_WHISPER_URL    where the speech recogniser's model is downloaded from\n"
    "  TALLOWMERE_SEG_MODEL_URL  where the speaker segmentation model is downloaded from\n"
    "  TALLOWMERE_EMB_MODEL_URL  where the speaker voice model is downloaded from\n"
    "  DISPLAY, WAYLAND_DISPLAY  the display the window opens on\n";

inline constexpr const char* kButtonOk = "OK";
inline constexpr const char* kButtonCancel = "Cancel";

// The file choosers: their titles and the verbs of their buttons.
inline constexpr const char* kImportTitle = "Import audio";
inline constexpr const char* kImportButton = "Import";
inline constexpr const char* kExportTitle = "Export transcript";
inline constexpr const char* kSupportSaveTitle = "Save support report";
inline constexpr const char* kSaveButton = "Save";

}  // namespace velatone::host
