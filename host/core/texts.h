// The host's own texts, used exactly as they stand.
#pragma once

namespace velatone::host {

inline constexpr const char* kAppName = "Velatone";
inline constexpr const char* kAppId = "app.velatone.Velatone";
inline constexpr const char* kWindowTitle = "Velatone";
inline constexpr const char* kWindowFrameName = "main";

// Shown when this processor cannot run the recogniser build.
inline constexpr const char* kUnsupportedTitle = "This Mac isn't supported";
inline constexpr const char* kUnsupportedText =
    "Velatone needs a Mac with Apple silicon (M1 or later). It transcribes using the chip's built-in AI "
    "hardware, which Intel Macs don't have.";

inline constexpr const char* kPlaceholderPage =
    "<html style='color-scheme:light dark'><body style='font:15px -apple-system;display:flex;height:100vh;"
    "margin:0;align-items:center;justify-content:center;color:gray'>Starting\u2026</body></html>";
inline constexpr const char* kEngineFailedPage =
    "<body style='font:16px -apple-system;padding:40px'>Could not start the transcription engine.</body>";

inline constexpr const char* kButtonOk = "OK";
inline constexpr const char* kButtonCancel = "Cancel";

}  // namespace velatone::host
