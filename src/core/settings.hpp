// settings.json: the launcher's own persistent choices, shared by the command
// layer, the watchdog and the install pipeline. There is no in-memory copy:
// every user loads the file afresh, and every change is load, change and save
// under settings_lock so that concurrent changes (of this process or another
// program on the same data folder) never lose each other. Kept in memory are
// only a user's stop that could not be saved yet (see hold_unwanted) and the
// last read fault logged for the file (so one that stays unreadable is logged
// once). Both live in function statics, keyed by the settings file's path, for
// the whole run: the watchdog, the commands and the installs load the file
// from places that share no object, and must all see the same holds.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_edit_lock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace vexlo::core {

struct Settings {
    std::optional<std::string> customerCompanyBranchId;
    std::optional<std::string> machineId;
    std::vector<std::string> shouldBeRunning;
    std::optional<std::string> lastDownloadDir;
    bool disableConnectAutoUpdate = false;
};

// Never fails. A missing file gives the defaults silently. A file that exists
// but does not parse also gives the defaults, but its bytes are first kept as
// settings.json.bad and the launcher log says so, because the next save would
// otherwise replace them for good. A file that cannot be read at all (no
// access, a folder, larger than any real settings file) gives the defaults
// too; the log names each distinct fault once, not on every load.
Settings settings_load(const Paths& paths);

// The load of a read-modify-write. As settings_load, except that a file that
// exists but cannot be read is an error: saving the defaults with the change
// would replace the machine id, the branch and the apps kept running, which
// the file may still hold once it reads again.
[[nodiscard]] Result<Settings> settings_load_for_change(const Paths& paths);

// Writes the pretty form through settings.json.tmp and a rename, so readers
// never see a partly written file.
[[nodiscard]] Status settings_save(const Settings& settings, const Paths& paths);

// The lock around every load-change-save of the file: the process-wide mutex
// and flock on settings.json.lock beside it.
[[nodiscard]] FileEditLock settings_lock(const Paths& paths);

// Appends id unless shouldBeRunning already holds it (exact comparison).
void should_be_running_add(Settings& settings, std::string_view id);

// A user's stop must hold even when settings.json cannot be written (a full
// disk, a read-only folder): the watchdog reads the file and would otherwise
// start the app again seconds later. hold_unwanted keeps the app out of
// shouldBeRunning in memory, for this data folder and the rest of the run:
// every load leaves it out, so the watchdog leaves the app down and the next
// change of the file that is saved writes the stop as well. A successful save
// whose list lacks the id ends the hold (the file now says it); marking the app
// wanted again ends it at once (drop_unwanted_hold).
void hold_unwanted(const Paths& paths, std::string_view id);
void drop_unwanted_hold(const Paths& paths, std::string_view id);

// The machine id, generated into the record (not saved) when it has none.
std::string ensure_machine_id(Settings& settings);

// The file form and its reader (kind failed when the text does not read).
std::string settings_to_json(const Settings& settings);
[[nodiscard]] Result<Settings> settings_from_json(std::string_view text);

// The machine id shape built from the first 16 bytes of a digest.
std::string machine_id_from_digest(std::string_view digest);

}  // namespace vexlo::core
