// Deleting a replaced release (tens of thousands of files) takes seconds of
// waiting on the disk; done inside the swap it kept the app down that long.
// A replaced folder is instead moved, with one rename, into apps/.descarte/
// (a name that is never an app, a version or a swap leftover) and deleted by
// one background thread while the app starts again. The process owns that
// thread and the list of folders still being deleted; a folder left behind by
// a crash or an exit is removed by the swap recovery, which leaves alone the
// folders this process is still deleting. The thread and its list live in a
// function static that is never destroyed: every install and the recovery must
// see the same list, and the thread may still be deleting while the process exits.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/paths.hpp"

namespace vexlo::install {

// apps/.descarte: where replaced folders wait to be deleted.
std::filesystem::path discard_dir(const core::Paths& paths);

// Moves folder (of app) out of the way and queues its deletion. When it cannot
// be moved (another file system, a rename error) it is deleted here and now,
// as it was before; a failure of that is ignored, as the swap always did.
void discard_later(const core::Paths& paths, std::string_view app, const std::filesystem::path& folder);

// Removes what a previous run left in apps/.descarte for app (every app when
// app is empty), except what this process is deleting right now. Returns how
// many folders it removed.
size_t remove_stale_discards(const core::Paths& paths, std::string_view app);

// Blocks until every queued deletion has finished (tests, benchmarks, a clean exit).
void wait_for_deferred_removals();

}  // namespace vexlo::install
