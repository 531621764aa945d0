// Where the window may go. The window exists to show the launcher's own page;
// anything else shown in it (a link the page followed, an address a script
// set, a link or a file dropped on the window) would replace the launcher with
// a page that has no way back but quitting from the tray. So the web view
// shows only the embedded page, hands the links the page opens to the opener
// (within the opener's own scope) and refuses every other navigation. Empty
// frames (about:blank, about:srcdoc) belong inside the page; the web view does
// not say which frame a navigation is for, so they pass, and a main frame that
// commits anywhere but the page gets the start page again (main_frame_may_stay).
#pragma once

#include <string>
#include <string_view>

namespace vexlo::shell {

enum class NavigationVerdict {
    Show,         // the launcher's own page: the web view goes there
    OpenOutside,  // a link the page opened: the system's handler gets it, the page stays
    Refuse,       // nothing happens
};

struct NavigationRequest {
    std::string_view url;
    bool new_window = false;      // the page asked for a window of its own (target="_blank", window.open)
    bool link_clicked = false;    // the user followed a link in the page
    std::string_view dev_origin;  // a development build's page server ("" = none)
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

// Whether the window's main frame may stay on the page it just committed:
// only the launcher's own page (and a development build's page server).
bool main_frame_may_stay(std::string_view committed_url, std::string_view dev_origin);

// The scheme and host of an address, for the launcher log: a refused address
// may carry a query or a user's password, which the log never gets.
std::string address_for_log(std::string_view url);

}  // namespace vexlo::shell
