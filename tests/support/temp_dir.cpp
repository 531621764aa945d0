/*
 * Gives tests temporary folders and environment variables that are put back on destruction, plus
 * small file helpers. The environment belongs to the whole process, so these objects must nest:
 * the one made last has to go first, or an older value is restored too early.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "install/deferred_removal.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the X characters in place, so tmpl then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removal.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A folder is opened up before the iterator steps into it, which lets the walk reach its
        // content. Links are left out because changing permissions follows them, perhaps out of
        // this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

TempDataDir::TempDataDir() : dir_("vexlo-data") {
    if (const char* v = std::getenv("LOCALAPPDATA")) old_ = v;
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
}

TempDataDir::~TempDataDir() {
    // Replaced folders may still be being deleted in the background; the
    // folder goes only when nothing else works in it.
    install::wait_for_deferred_removals();
    if (old_) ::setenv("LOCALAPPDATA", old_->c_str(), 1);
    else ::unsetenv("LOCALAPPDATA");
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // A variable set to "" is remembered as such and differs from an unset one, which is removed
    // again at the end.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A missing file reads as "", the same as an empty one.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

}  // namespace vexlo::test
