/*
 * Releases are built in memory as maps from file name to contents, packed to tar.gz bytes, signed
 * and served, which gives an installer something real to download. The usual path runs from a
 * release builder through tar_gz_bytes to publish_release, whose result goes into
 * make_install_context. After an install, the folder snapshot and the log readers turn what is on
 * disk into values a test can compare.
 */
#include "support/install_fixture.hpp"

#include <memory>
#include <sstream>

#include "core/sha256.hpp"
#include "support/archive_maker.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

// Each context gets its own cancel flag, initially false, so cancelling one install does not touch
// another. The optional fields and the progress callback start empty.
install::InstallContext make_install_context(const core::Paths& paths, install::ArtifactSource artifact) {
    return install::InstallContext{
        .paths = paths,
        .artifact = std::move(artifact),
        .extracted_dir = std::nullopt,
        .archive_file = std::nullopt,
        .release_id = std::nullopt,
        .progress = {},
        .cancel = std::make_shared<std::atomic<bool>>(false),
    };
}

void install_script_node_runtime(const fs::path& data_root) {
    const std::string fake = fake_app_program().string();
    // Only a first argument of exactly dist/main starts the fake app. Anything else, such as
    // dist/database/migrate.js, runs on the machine's own /usr/bin/node, so the release's database
    // scripts really execute.
    write_script(data_root / "runtime" / "node" / "bin" / "node",
                 "if [ \"$1\" = dist/main ]; then\n"
                 "  if [ -f ./fake-app.env ]; then set -a; . ./fake-app.env; set +a; fi\n"
                 "  exec '" +
                     fake +
                     "' \"$@\"\n"
                     "fi\n"
                     "exec /usr/bin/node \"$@\"\n");
}

// The version is written into several files so a test can tell which release is in place: "1.2.0"
// gives a VERSION line and the backup id backup-1.2.0. The database scripts append to the file
// named by VEXLO_TEST_DB, which leaves a record of the order in which they ran. With
// VEXLO_TEST_MIGRATE_FAIL set, the migration exits with 3 before writing its line.
FileMap fake_app_release(const std::string& version, const FileMap& extra) {
    FileMap files{
        {"dist/main.js", "// app " + version + "\n"},
        {"fake-app.env", "FAKE_APP_PORT=any\nFAKE_APP_BACKUP_ID=backup-" + version + "\n"},
        {"VERSION", version + "\n"},
        {"dist/database/migrate.js",
         "const fs = require('fs');\n"
         "if (process.env.VEXLO_TEST_MIGRATE_FAIL) { console.error('migração quebrada'); process.exit(3); }\n"
         "if (process.env.VEXLO_TEST_DB) fs.appendFileSync(process.env.VEXLO_TEST_DB, 'migrate " +
             version + "\\n');\n"},
        {"dist/database/restore.js",
         "const fs = require('fs');\n"
         "if (process.env.VEXLO_TEST_DB) fs.appendFileSync(process.env.VEXLO_TEST_DB, 'restore ' + process.argv[2] + '\\n');\n"},
    };
    // Assigned last, so a file in extra replaces the default one of the same name.
    for (const auto& [k, v] : extra) files[k] = v;
    return files;
}

// The program's text starts with "#!", which is what makes tar_gz_bytes pack it as executable.
FileMap fake_connect_release(const std::string& version, const FileMap& extra) {
    FileMap files{
        {"Vexlo.Connect", "#!/bin/sh\nif [ -f ./fake-app.env ]; then set -a; . ./fake-app.env; set +a; fi\nexec '" +
                              fake_app_program().string() + "' \"$@\"\n"},
        {"fake-app.env", "FAKE_APP_PORT=any\n"},
        {"VERSION", version + "\n"},
    };
    for (const auto& [k, v] : extra) files[k] = v;
    return files;
}

std::string tar_gz_bytes(const FileMap& files) {
    std::vector<TarEntry> entries;
    for (const auto& [name, data] : files)
        entries.push_back(TarEntry{.name = name, .data = data, .mode = data.starts_with("#!") ? 0755u : 0644u});
    TempDir tmp("vexlo-tar");
    make_tar_gz(tmp.path() / "r.tar.gz", entries);
    return read_file(tmp.path() / "r.tar.gz");
}

install::ArtifactSource publish_release(HttpServer& server, const MinisignSigner& signer, const std::string& path,
                                        const std::string& bytes) {
    server.serve_bytes(path, bytes);
    // Hash and signature are taken from the same bytes that are served, so the source verifies as
    // it stands. A test of a mismatch has to change the result or replace the route afterwards.
    return install::ArtifactSource{server.url(path), core::sha256_hex(bytes), signer.sign(bytes)};
}

// Folders themselves are not recorded, so an empty one leaves no trace, unlike in folder_tree. A
// missing dir gives an empty map.
FileMap snapshot_folder(const fs::path& dir, bool skip_process_record) {
    FileMap out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        // What a running app adds beside its files.
        if (skip_process_record && rel == ".vexlo-process.json") continue;
        // Tested first because is_regular_file() follows links and would read the target's
        // contents instead.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

std::vector<std::string> launcher_log_messages(const fs::path& data_root) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path log = data_root / "logs" / "launcher.log";
    if (!fs::exists(log, ec)) return out;
    std::istringstream in(read_file(log));
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        // Cuts through the first space only, which keeps a message's own indentation: "T   step"
        // becomes "  step". A line without a space is kept whole.
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

// Relies on that indentation: a message counts as a step line when it begins with two spaces, and
// they stay in the result.
std::vector<std::string> step_log_lines(const fs::path& data_root) {
    std::vector<std::string> out;
    for (auto& m : launcher_log_messages(data_root))
        if (m.starts_with("  ")) out.push_back(m);
    return out;
}

}  // namespace vexlo::test
