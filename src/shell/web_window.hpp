// The window "main": a GTK window holding the web view that shows the embedded
// page from app://localhost and carries the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commands/dispatch.hpp"
#include "shell/shell_app.hpp"

namespace vexlo::shell {

// Runs fn on the GTK main thread (at once when called there), never blocking the caller.
void main_thread_invoke(std::function<void()> fn);

// Creates the window "main" with its web view and loads the embedded page.
void create_main_window(ShellApp& app);

// Destroys the window "main", its web view and their web context, whose
// processes then end; later answers and events for the page are dropped.
void close_main_window(ShellApp& app);

// The address the web view loads first.
std::string start_page_url();

// Evaluates a script in the page, only while the page is the launcher's own. Main thread.
void run_in_page(ShellApp& app, const std::string& script);

// Answers one call of the page (a failure with its kind). Main thread.
void deliver_answer(ShellApp& app, uint64_t id, const commands::Answer& answer);

// Handles a message posted by the page (already checked to come from our page).
void handle_page_call(ShellApp& app, uint64_t id, const std::string& cmd, const std::string& args, bool raw_bytes);

}  // namespace vexlo::shell
