// Helpers of the tests that run the application in a real window under a
// virtual display.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velatone::testing {

// Points HOME and the XDG folders at a temporary folder for the rest of the
// process, so the web view's caches and the user's files stay out of the
// real home. Call first in main.
void use_private_home();

// Runs the main loop until `done` holds or `seconds` pass; answers whether
// it held.
bool spin_until(const std::function<bool()>& done, double seconds = 20);

// The backend to start: the real one when it is built, else the stand-in.
std::filesystem::path backend_folder();

// Whether the web view shows the editor page, loaded.
bool editor_loaded(WebKitWebView* web);

// Runs `script` in the page and answers its result as text ("" for none;
// "<error: …>" when it failed).
std::string run_script(WebKitWebView* web, const std::string& script, double seconds = 20);

// Saves what the virtual display shows (every window, with the window
// manager's frames) as a PNG file in the build folder's screenshot folder;
// answers its path.
std::filesystem::path screenshot(const std::string& name);

}  // namespace velatone::testing
