#include "shell/shell_app.hpp"

#include "shell/bridge.hpp"
#include "shell/web_window.hpp"

namespace vexlo::shell {

ShellApp::ShellApp()
    : handle([this](const std::string& event, const std::string& payload) {
          // Events come from any thread; the page is reached on the main thread.
          main_thread_invoke([this, script = event_script(event, payload)] { run_in_page(*this, script); });
          return true;
      }) {}

}  // namespace vexlo::shell
