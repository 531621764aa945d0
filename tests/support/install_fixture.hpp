// What the install suites share: a run context over a test data directory, a
// Node runtime whose "dist/main" is the fake app while every other script runs
// with the system's real node, releases packed as real tar.gz files, signed
// with a test minisign key and served from a loopback server, and snapshots of
// folders for byte-for-byte comparisons.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/paths.hpp"
#include "install/install_context.hpp"
#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

// Relative path -> bytes.
using FileMap = std::map<std::string, std::string>;

// A context with no artifact, no progress sink and a fresh, unset cancel flag.
install::InstallContext make_install_context(const core::Paths& paths, install::ArtifactSource artifact = {});

// runtime/node/bin/node: "node dist/main" execs the fake app with the
// variables of ./fake-app.env; any other script runs with the system's node.
void install_script_node_runtime(const fs::path& data_root);

// The files of a release of a fake-app Node app at version: dist/main.js,
// fake-app.env (listening on any port), a version file, the migrate and restore
// scripts that note their runs in the file named by VEXLO_TEST_DB (a stand-in
// for the app's database), plus extra files.
FileMap fake_app_release(const std::string& version, const FileMap& extra = {});

// The files of a connector release: the program Vexlo.Connect (a fake-app
// launcher), fake-app.env (listening on any port), a version file, plus extra files.
FileMap fake_connect_release(const std::string& version, const FileMap& extra = {});

// A gzip-compressed tar (files whose content starts with "#!" are executable) of the files (folders are made as
// needed).
std::string tar_gz_bytes(const FileMap& files);

// A release served at path on the server and signed by signer: url, digest, signature.
install::ArtifactSource publish_release(HttpServer& server, const MinisignSigner& signer, const std::string& path,
                                        const std::string& bytes);

// Every regular file and symbolic link under dir, by relative path ("/"-joined);
// a link's value is "-> <target>". Missing dir: empty. The process record of a
// running app is left out unless asked for.
FileMap snapshot_folder(const fs::path& dir, bool skip_process_record = true);

// The line of the launcher log after the time stamp, one per entry.
std::vector<std::string> launcher_log_messages(const fs::path& data_root);
// Only the step lines (those that begin with two blanks).
std::vector<std::string> step_log_lines(const fs::path& data_root);

}  // namespace vexlo::test
