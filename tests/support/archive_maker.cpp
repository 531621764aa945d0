/*
 * Archive bytes go out and come back in here: libarchive writes the tar side, libzip writes and
 * reads the ZIP side. The folder packer turns what is on disk into a list of entries and hands it
 * to the list-based tar writer, so both tar paths share one entry encoder. Reading returns plain
 * values, a vector of ZIP entries or a map of paths, that a test can compare after the archive
 * handle is closed. Failures while writing throw, while a ZIP that cannot be opened for reading
 * becomes a test failure and an empty list.
 */
#include "support/archive_maker.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include "platform/text_locale.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

namespace {

// The size has to be set before the header is written, because a tar header carries it ahead of
// the data. Links and folders get size 0, and any data given for them is ignored.
void add_tar_entry(archive* a, const TarEntry& e) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, e.mtime, 0);
    archive_entry_set_perm(en, e.mode);
    switch (e.type) {
        case TarEntry::Type::File:
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
            break;
        case TarEntry::Type::Dir:
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_size(en, 0);
            break;
        case TarEntry::Type::Symlink:
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.target.c_str());
            archive_entry_set_size(en, 0);
            break;
        case TarEntry::Type::Hardlink:
            // A hard link has no file type of its own: it is a regular entry with a link name set,
            // and the contents belong to the entry it points to.
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.target.c_str());
            archive_entry_set_size(en, 0);
            break;
    }
    // Anything but ARCHIVE_OK throws, warnings included, so a name that libarchive could only
    // store with a compromise does not slip into a test archive.
    if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == TarEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
}

}  // namespace

void make_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries, int gzip_level) {
    const platform::ScopedUtf8Locale utf8_names;  // names outside ASCII, written as UTF-8
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    const std::string level = std::to_string(gzip_level);
    // The gzip filter must already be added for its option to be found. libarchive takes option
    // values as text, so level 0 is passed as "0".
    archive_write_set_filter_option(a, "gzip", "compression-level", level.c_str());
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // Nothing is sorted or merged: a name listed twice gives two members, and a hard link comes
    // after its target only if the caller lists it so.
    for (const auto& e : entries) add_tar_entry(a, e);
    // Closing writes the end-of-archive blocks and flushes the gzip stream; the file is not
    // complete before this.
    archive_write_close(a);
    archive_write_free(a);
}

// Modes come from the disk, but times do not: each entry keeps TarEntry's fixed mtime. The walk
// does not enter linked folders, and it reaches a folder before the items inside it. Names are
// built from the path below dir, so with dir /tmp/a the file /tmp/a/bin/x becomes "./bin/x".
void make_tar_gz_from_dir(const fs::path& out, const fs::path& dir, int gzip_level) {
    std::vector<TarEntry> entries{{.name = "./", .type = TarEntry::Type::Dir, .mode = 0755}};
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = "./" + it->path().lexically_relative(dir).generic_string();
        // symlink_status looks at the item itself rather than at a link's target. The mask keeps
        // the nine permission bits plus setuid, setgid and sticky.
        const auto perms = static_cast<unsigned>(fs::symlink_status(it->path()).permissions()) & 07777;
        // Links are tested first because is_directory() follows them: a link to a folder would
        // otherwise be packed as a folder.
        if (it->is_symlink())
            entries.push_back(
                {.name = rel, .type = TarEntry::Type::Symlink, .target = fs::read_symlink(it->path()).string()});
        else if (it->is_directory()) entries.push_back({.name = rel + "/", .type = TarEntry::Type::Dir, .mode = perms});
        else
            entries.push_back(
                {.name = rel, .type = TarEntry::Type::File, .data = read_file(it->path()), .mode = perms});
    }
    make_tar_gz(out, entries, gzip_level);
}

void make_zip(const fs::path& out, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (!e.name.empty() && e.name.back() == '/') {
            idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument, 0, leaves the buffer with the caller: libzip reads e.data only in
            // zip_close, so entries must stay unchanged until then.
            zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
            // zip_file_add takes the source over only when it succeeds, so a refused one is still
            // ours to free.
            if (idx < 0) zip_source_free(s);
        }
        if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z));
        if (e.stored) zip_set_file_compression(z, idx, ZIP_CM_STORE, 0);
        // Applied after stored, so an explicit method wins over it. 0 is ZIP_CM_STORE, a real
        // method, which is why "not chosen" has to be negative.
        if (e.method >= 0 && zip_set_file_compression(z, idx, e.method, 0) != 0)
            throw std::runtime_error(std::string("zip compression refused: ") + zip_strerror(z));
    }
    // Compression and writing happen here, so errors in the data or the output path can surface
    // this late.
    if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(z));
}

std::vector<ZipInfo> read_zip(const fs::path& p) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << "zip error " << err;
    std::vector<ZipInfo> out;
    // EXPECT_NE records the failure but lets the function go on, so the null handle needs its own
    // exit.
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        // The values follow ZipInfo's field order; the two zeros are attrs and opsys, which the
        // next call fills in.
        ZipInfo info{st.name, st.comp_method, 0, 0, {}, st.mtime};
        zip_file_get_external_attributes(z, i, 0, &info.opsys, &info.attrs);
        // st.name may have been converted to UTF-8 by libzip; the raw flag gives the bytes as they
        // stand in the archive.
        if (const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) info.raw_name = raw;
        if (st.size > 0) {
            zip_file_t* f = zip_fopen_index(z, i, 0);
            info.data.resize(st.size);
            zip_fread(f, info.data.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(std::move(info));
    }
    zip_close(z);
    return out;
}

// A missing folder gives the same empty map as an empty one. Keys are sorted, so two trees compare
// equal whatever order the disk lists them in.
std::map<std::string, std::string> folder_tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        // Checked before is_directory(), which follows links. A link bin/app to ../x is listed as
        // "bin/app" with the value "->../x".
        if (it->is_symlink()) out[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel + "/"] = "";
        else out[rel] = read_file(it->path());
    }
    return out;
}

}  // namespace vexlo::test
