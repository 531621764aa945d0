// Each test works in its own temporary folder and its own LOCALAPPDATA, so
// nothing touches the real home and tests never see each other's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexlo::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vexlo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Points LOCALAPPDATA at a fresh temporary folder for the life of the object,
// and puts the old value back afterwards.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;
    // The LOCALAPPDATA folder itself.
    const fs::path& local_app_data() const { return dir_.path(); }
    // The data directory "<LOCALAPPDATA>/Vexlo" (not created).
    fs::path root() const { return dir_.path() / "Vexlo"; }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// Sets (or, with none, removes) one environment variable for the life of the
// object, and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Small file helpers for tests.
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& bytes);
// Writes an executable shell script.
void write_script(const fs::path& p, const std::string& body);

}  // namespace vexlo::test
