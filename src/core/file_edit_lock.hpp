// The lock around every read-modify-write of a shared small file (settings.json,
// the apps' .env files). Edits come from several threads of the launcher (the
// watchdog, command workers, an install) and from other programs working on the
// same data folder; each edit reads the whole file, changes it and replaces it,
// so two edits that overlap would lose one of them. The lock is a process-wide
// mutex per file, then flock(2) on "<file>.lock" beside it for other processes.
// The mutexes live in a table held in a function static, keyed by the file's
// absolute path, for the whole run: flock alone does not keep two threads of one
// process apart, and every editor must meet the same mutex without being handed
// it. Entries are never removed; there are only a few such files.
#pragma once

#include <filesystem>
#include <mutex>

#include "platform/file_lock.hpp"

namespace vexlo::core {

// The process-wide mutex of a file (keyed by its absolute, normalised path), for
// readers that want no edit of this process between their steps.
std::mutex& file_edit_mutex(const std::filesystem::path& file);

// Held for the length of one edit. Releasing it lets the next editor in.
struct FileEditLock {
    std::unique_lock<std::mutex> in_process;
    // Not held when the lock file cannot be created (its folder is missing or
    // read-only): the edit's own write then fails, or there is nothing to edit.
    platform::FileLock across_processes;
};

// Takes the mutex, then the lock file. The folder of file must exist for the
// second part to be taken.
[[nodiscard]] FileEditLock lock_file_for_edit(const std::filesystem::path& file);

}  // namespace vexlo::core
