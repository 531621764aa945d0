// Entry point of the launcher: the desktop shell does everything.
#include "shell/startup.hpp"

int main() { vexlo::shell::run(); }
