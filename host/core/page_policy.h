// Which addresses the web view may show and whose messages the bridge
// takes: only the editor page served by our backend.
#pragma once

#include <string>

namespace velatone::host {

// True for addresses under "http://127.0.0.1:5173/" and for the blank
// documents that take their parent's origin ("about:blank", "about:srcdoc").
bool navigation_allowed(const std::string& uri);

// True when the main frame shows our page, so its messages are the page's.
bool message_allowed(const std::string& main_frame_uri);

// True for the editor page itself: "http://127.0.0.1:5173/", with or without
// a query or fragment. Once it is shown, no other document replaces it.
bool is_editor_page(const std::string& uri);

}  // namespace velatone::host
