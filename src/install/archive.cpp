#include "install/archive.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "platform/file.hpp"
#include "install/swap.hpp"
#include "platform/text_locale.hpp"

namespace vexlo {

namespace {

constexpr std::uintmax_t kMaxZip32Size = 4294967295ULL;

// Text of a path for an entry name: invalid UTF-8 becomes U+FFFD, "\" becomes "/".
std::string entry_text(const fs::path& rel) {
    const std::string raw = rel.generic_string();
    std::string out;
    out.reserve(raw.size());
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t n = raw.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out.push_back(c == '\\' ? '/' : static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok) {
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The ZIP date and time fields of a UTC instant; outside 1980..2107 gives 1980-01-01 00:00.
std::pair<zip_uint16_t, zip_uint16_t> dos_time_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t - day)};
    const int y = static_cast<int>(ymd.year());
    if (y < 1980 || y > 2107) return {0, (1 << 5) | 1};
    const auto time = static_cast<zip_uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                                (hms.seconds().count() / 2));
    const auto date = static_cast<zip_uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                                static_cast<unsigned>(ymd.day()));
    return {time, date};
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? std::string(s) : std::string("erro desconhecido do arquivo compactado");
}

// The ZIP format's empty archive: only the end-of-central-directory record.
// libzip deletes the file instead of writing an archive without entries.
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// Whether a relative link target, read from the link's own folder, stays inside
// the destination. ".." may only open the target, and climb no higher than the
// link's folder is deep: the folders it climbs through are real ones (the writer
// never creates an entry below a link), whereas a ".." after a name could step
// back out of a link that name turns out to be ("b/.." with b -> ".." is the
// destination's parent, though it reads as the link's own folder).
bool link_climbs_within(const fs::path& link_folder, std::string_view target) {
    const auto depth = static_cast<std::size_t>(std::distance(link_folder.begin(), link_folder.end()));
    std::size_t ups = 0;
    bool named = false;
    std::size_t pos = 0;
    while (pos <= target.size()) {
        std::size_t end = target.find('/', pos);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view comp = target.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (named || ++ups > depth) return false;
        } else {
            named = true;
        }
    }
    return true;
}

// Inflates a .tar.gz on a thread of its own and hands the tar stream to a reader,
// so that inflating overlaps with writing the files, as a gzip process does for
// tar. A few chunks at most are held at once; a plain tar passes through as is.
class InflatingSource {
public:
    explicit InflatingSource(const fs::path& archive_path) : worker_([this, archive_path] { inflate(archive_path); }) {}
    ~InflatingSource() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    InflatingSource(const InflatingSource&) = delete;
    InflatingSource& operator=(const InflatingSource&) = delete;

    // The read callback of archive_read_open: the next chunk, stays valid until the next call.
    static la_ssize_t read(archive* a, void* self, const void** buffer) {
        return static_cast<InflatingSource*>(self)->next(a, buffer);
    }

private:
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kMaxQueued = 8;

    la_ssize_t next(archive* a, const void** buffer) {
        std::unique_lock lock(mutex_);
        if (!current_.empty()) spare_.push_back(std::move(current_));
        changed_.notify_all();
        changed_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) {
            if (error_.empty()) return 0;
            archive_set_error(a, EIO, "%s", error_.c_str());
            return ARCHIVE_FATAL;
        }
        current_ = std::move(queue_.front());
        queue_.erase(queue_.begin());
        *buffer = current_.data();
        return static_cast<la_ssize_t>(current_.size());
    }

    void inflate(const fs::path& archive_path) {
        std::string error;
        std::unique_ptr<archive, ArchiveReadFree> gz(archive_read_new());
        archive_read_support_filter_gzip(gz.get());
        archive_read_support_format_raw(gz.get());
        archive_entry* entry = nullptr;
        const int opened = archive_read_open_filename(gz.get(), archive_path.c_str(), 64 * 1024);
        const int header = opened == ARCHIVE_OK ? archive_read_next_header(gz.get(), &entry) : opened;
        if (header != ARCHIVE_EOF && header < ARCHIVE_WARN) error = archive_text(gz.get());
        if (header != ARCHIVE_EOF && error.empty()) {
            for (;;) {
                std::vector<char> chunk;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
                    if (stopping_) break;
                    if (!spare_.empty()) {
                        chunk = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                chunk.resize(kChunk);
                const la_ssize_t n = archive_read_data(gz.get(), chunk.data(), chunk.size());
                if (n < 0) {
                    error = archive_text(gz.get());
                    break;
                }
                if (n == 0) break;
                chunk.resize(static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(mutex_);
                    queue_.push_back(std::move(chunk));
                }
                changed_.notify_all();
            }
        }
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            error_ = std::move(error);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    std::vector<char> current_;
    std::string error_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread worker_;  // last, so that it starts once everything it uses exists
};

// Where a relative path meets the symbolic links an extraction has made so far.
enum class LinkMeeting { None, IsLink, Through };

// `links` holds the generic form of every link written; a path whose leading
// folders include one of them would be written wherever that link points.
LinkMeeting meet_links(const std::set<std::string, std::less<>>& links, const fs::path& rel) {
    if (links.empty()) return LinkMeeting::None;
    const std::string text = rel.generic_string();
    const std::string_view view(text);
    for (std::size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1))
        if (links.contains(view.substr(0, slash))) return LinkMeeting::Through;
    return links.contains(view) ? LinkMeeting::IsLink : LinkMeeting::None;
}

// The entry names exactly as the central directory stores them. The reader
// below turns a backslash into "/" on its own, which would hide a Windows-style name
// from the guard, so the names are judged from the raw bytes first.
std::optional<std::vector<std::string>> raw_zip_names(const fs::path& zip) {
    std::ifstream in(zip, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (size < 22) return std::nullopt;
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535 + 20);
    std::string tail(tail_len, '\0');
    in.seekg(static_cast<std::streamoff>(size - tail_len));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail_len))) return std::nullopt;
    auto le = [](const std::string& b, std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
        if (tail.compare(i, 4, "PK\x05\x06", 4) == 0 && i + 22 + le(tail, i + 20, 2) <= tail_len) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return std::nullopt;
    std::uint64_t count = le(tail, eocd + 10, 2);
    std::uint64_t cd_size = le(tail, eocd + 12, 4);
    std::uint64_t cd_offset = le(tail, eocd + 16, 4);
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
        tail.compare(eocd - 20, 4, "PK\x06\x07", 4) == 0) {
        const std::uint64_t z64 = le(tail, eocd - 20 + 8, 8);
        std::string rec(56, '\0');
        in.seekg(static_cast<std::streamoff>(z64));
        if (!in.read(rec.data(), 56) || rec.compare(0, 4, "PK\x06\x06", 4) != 0) return std::nullopt;
        count = le(rec, 32, 8);
        cd_size = le(rec, 40, 8);
        cd_offset = le(rec, 48, 8);
    }
    if (cd_offset > size || cd_size > size - cd_offset) return std::nullopt;
    std::string cd(cd_size, '\0');
    in.seekg(static_cast<std::streamoff>(cd_offset));
    if (!in.read(cd.data(), static_cast<std::streamsize>(cd_size))) return std::nullopt;
    std::vector<std::string> names;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || cd.compare(pos, 4, "PK\x01\x02", 4) != 0) return std::nullopt;
        const std::size_t name_len = le(cd, pos + 28, 2), extra = le(cd, pos + 30, 2), comment = le(cd, pos + 32, 2);
        if (pos + 46 + name_len + extra + comment > cd.size()) return std::nullopt;
        names.push_back(cd.substr(pos + 46, name_len));
        pos += 46 + name_len + extra + comment;
    }
    return names;
}

}  // namespace

InstallError zip_error_text(zip_error_t* error) {
    return zip_error_text(std::string_view(zip_error_strerror(error)));
}

InstallError zip_error_text(std::string_view description) {
    return InstallError::step_failed("archive", std::string(description));
}

InstallError outside_app_folder_error() { return InstallError::step_failed("archive", "caminho fora da pasta do app"); }

InstallError script_escape_error(std::string_view path) {
    return InstallError::script_rejected(std::string(path), "caminho escaparia da pasta do artefato");
}

std::optional<fs::path> safe_relative_path(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;  // a root, and "//" UNC forms
    fs::path out;
    bool first = true;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view comp = name.substr(pos, end - pos);
        if (first && comp.size() >= 2 && comp[1] == ':' &&
            ((comp[0] >= 'A' && comp[0] <= 'Z') || (comp[0] >= 'a' && comp[0] <= 'z')))
            return std::nullopt;  // a drive prefix ("C:", "c:foo")
        first = false;
        if (comp == "..") return std::nullopt;
        if (!comp.empty() && comp != ".") out /= fs::path(std::string(comp));
        pos = end + 1;
    }
    return out;
}

Result<fs::path> archive_app_folder(const Paths& paths, std::string_view app, std::string_view from,
                                    std::string_view stamp) {
    const fs::path app_dir = paths.app_dir(app);
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec))
        return fail(InstallError::step_failed("archive", fmt::format("{} não existe", app_dir.string())));

    const fs::path backups = paths.root / "backups" / std::string(app);
    fs::create_directories(backups, ec);
    if (ec) return fail(InstallError::io(ec));

    const fs::path zip_path = backups / fmt::format("{}_{}_{}.zip", app, from, stamp);
    if (auto wec = platform::write_file(zip_path, {})) return fail(InstallError::io(wec));

    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(zip_path.c_str(), ZIP_TRUNCATE, &zerr));
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        InstallError err = zip_error_text(&e);
        zip_error_fini(&e);
        return fail(std::move(err));
    }

    const auto [dos_time, dos_date] = dos_time_utc(std::chrono::system_clock::now());

    // The walk follows links that stay inside the app folder; a link that leads
    // out of it fails the backup, and a folder reached twice is not listed again.
    const fs::path canon_app = fs::canonical(app_dir, ec);
    if (ec) return fail(InstallError::io(ec));
    std::set<fs::path> listed{canon_app};
    std::vector<fs::path> entries;
    std::vector<fs::path> stack{app_dir};
    while (!stack.empty()) {
        const fs::path dir = stack.back();
        stack.pop_back();
        fs::directory_iterator it(dir, ec);
        if (ec) return fail(InstallError::io(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return fail(InstallError::io(ec));
            const fs::path item = it->path();
            entries.push_back(item);
            const bool is_link = it->is_symlink(ec);
            if (ec) return fail(InstallError::io(ec));
            if (is_link) {
                const fs::path target = fs::canonical(item, ec);
                if (ec) return fail(InstallError::io(ec));
                if (!path_within(target, canon_app)) return fail(outside_app_folder_error());
            }
            const bool is_dir = it->is_directory(ec);
            if (ec) return fail(InstallError::io(ec));
            if (is_dir) {
                const fs::path canon = fs::canonical(item, ec);
                if (ec) return fail(InstallError::io(ec));
                if (listed.insert(canon).second) stack.push_back(item);
            }
        }
        if (ec) return fail(InstallError::io(ec));
    }

    for (const fs::path& item : entries) {
        const fs::path rel = item.lexically_relative(app_dir);
        if (rel.empty() || *rel.begin() == "..") return fail(outside_app_folder_error());
        std::string name = entry_text(rel);
        zip_int64_t idx = -1;
        std::uint32_t mode = 0;
        if (fs::is_directory(item, ec)) {
            name += '/';
            idx = zip_dir_add(za.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
            if (idx < 0) return fail(zip_error_text(zip_get_error(za.get())));
            if (zip_set_file_compression(za.get(), idx, ZIP_CM_STORE, 0) < 0)
                return fail(zip_error_text(zip_get_error(za.get())));
            mode = 0040755;
        } else {
            if (ec) return fail(InstallError::io(ec));
            const auto size = fs::file_size(item, ec);
            if (ec) return fail(InstallError::io(ec));
            if (size > kMaxZip32Size) return fail(InstallError::io_message("Large file option has not been set"));
            // Opening the file now reports an unreadable one as a file error; the
            // data itself is streamed from disk when the archive is written.
            std::ifstream probe(item, std::ios::binary);
            if (!probe) return fail(InstallError::io(std::error_code(errno ? errno : EACCES, std::system_category())));
            zip_source_t* src = zip_source_file(za.get(), item.c_str(), 0, -1);
            if (!src) return fail(zip_error_text(zip_get_error(za.get())));
            idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                return fail(zip_error_text(zip_get_error(za.get())));
            }
            if (zip_set_file_compression(za.get(), idx, ZIP_CM_DEFLATE, 6) < 0)
                return fail(zip_error_text(zip_get_error(za.get())));
            // The executable bit is kept so that a restored app's programs still
            // run on systems where it matters; every other file is 0644.
            const auto perms = fs::status(item, ec).permissions();
            const bool executable = !ec && (perms & fs::perms::owner_exec) != fs::perms::none;
            mode = executable ? 0100755 : 0100644;
        }
        if (zip_file_set_external_attributes(za.get(), idx, 0, ZIP_OPSYS_UNIX, mode << 16) < 0 ||
            zip_file_set_dostime(za.get(), idx, dos_time, dos_date, 0) < 0)
            return fail(zip_error_text(zip_get_error(za.get())));
    }

    if (entries.empty()) {
        if (auto wec = platform::write_file(zip_path, kEmptyZip)) return fail(InstallError::io(wec));
        return zip_path;
    }
    zip_t* raw = za.release();
    if (zip_close(raw) < 0) {
        InstallError err = zip_error_text(zip_get_error(raw));
        zip_discard(raw);
        return fail(std::move(err));
    }
    return zip_path;
}

Result<std::vector<fs::path>> prune_app_backups(const Paths& paths, std::string_view app, const fs::path& keep) {
    const fs::path dir = paths.root / "backups" / std::string(app);
    std::error_code ec;
    std::vector<fs::path> removed;
    if (!fs::is_directory(dir, ec)) return removed;
    std::vector<fs::path> zips;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(InstallError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".zip") zips.push_back(it->path());
    }
    std::stable_sort(zips.begin(), zips.end(),
                     [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    std::size_t remaining = zips.size();
    for (const fs::path& z : zips) {
        if (remaining <= 3) break;
        if (z == keep) continue;
        fs::remove(z, ec);
        if (ec) return fail(InstallError::io(ec));
        removed.push_back(z);
        --remaining;
    }
    return removed;
}

Status restore_app_from_zip(const Paths& paths, std::string_view app, const fs::path& zip) {
    return swap_in_backup(paths, app, zip);
}

Status extract_zip(const fs::path& zip, const fs::path& destination) {
    std::error_code ec;
    {
        std::ifstream probe(zip, std::ios::binary);
        if (!probe) {
            const auto st = fs::status(zip, ec);
            return fail(InstallError::io(ec ? ec : std::error_code(fs::exists(st) ? EACCES : ENOENT,
                                                                     std::system_category())));
        }
    }
    // Every stored name is judged before anything is written, so a refused
    // archive leaves the destination as it was.
    const auto raw_names = raw_zip_names(zip);
    if (raw_names) {
        for (const std::string& raw : *raw_names) {
            const auto rel = safe_relative_path(raw);
            if (!rel || rel->empty())
                return fail(InstallError::step_failed("restore", fmt::format("entrada de ZIP recusada: {}", raw)));
        }
        if (raw_names->empty()) return {};
    }
    const platform::ScopedUtf8Locale utf8_names;
    std::unique_ptr<archive, ArchiveReadFree> ar(archive_read_new());
    archive_read_support_format_zip_seekable(ar.get());
    if (archive_read_open_filename(ar.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(zip_error_text(archive_text(ar.get())));
    if (!raw_names) return fail(zip_error_text("invalid Zip archive: central directory unreadable"));

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(zip_error_text(archive_text(ar.get())));
        const char* raw_name = archive_entry_pathname_utf8(entry);
        if (!raw_name) raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto rel = safe_relative_path(name);
        if (!rel || rel->empty())
            return fail(InstallError::step_failed("restore", fmt::format("entrada de ZIP recusada: {}", name)));
        const fs::path target = destination / *rel;
        if (name.back() == '/') {
            fs::create_directories(target, ec);
            if (ec) return fail(InstallError::io(ec));
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(InstallError::io(ec));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return fail(InstallError::io(std::error_code(errno ? errno : EACCES, std::system_category())));
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A link is kept as a plain file holding its target text.
            const char* link = archive_entry_symlink(entry);
            if (link) out << link;
        } else {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(ar.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) return fail(zip_error_text(archive_text(ar.get())));
                out.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
                if (!out) return fail(InstallError::io_errno(EIO));
            }
        }
        out.close();
        if (!out) return fail(InstallError::io_errno(EIO));
        if (archive_entry_filetype(entry) != AE_IFLNK && (archive_entry_perm(entry) & 0100) != 0) {
            fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
            if (ec) return fail(InstallError::io(ec));
        }
    }
    return {};
}

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
        if (auto st = remove_tree(destination); !st) return st;
    }
    fs::create_directories(destination, ec);
    if (ec) return fail(InstallError::io(ec));
    // The destination is emptied and its own path resolved, so the only links
    // below it are the ones this archive makes; those are recorded as they are
    // written, which spares the writer checking every folder of every path on disk.
    const fs::path dest = fs::canonical(destination, ec);
    if (ec) return fail(InstallError::io(ec));

    {
        std::ifstream probe(archive_path, std::ios::binary);
        if (!probe) {
            const auto st = fs::status(archive_path, ec);
            return fail(InstallError::io(ec ? ec : std::error_code(fs::exists(st) ? EACCES : ENOENT,
                                                                     std::system_category())));
        }
    }
    const platform::ScopedUtf8Locale utf8_names;
    std::optional<InflatingSource> source;
    try {
        source.emplace(archive_path);
    } catch (const std::system_error& e) {
        return fail(InstallError::io(e.code()));
    }
    std::unique_ptr<archive, ArchiveReadFree> ar(archive_read_new());
    archive_read_support_format_tar(ar.get());
    archive_read_support_format_gnutar(ar.get());
    if (archive_read_open(ar.get(), &*source, nullptr, &InflatingSource::read, nullptr) != ARCHIVE_OK)
        return fail(InstallError::io_message(archive_text(ar.get())));

    std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
    // The writer still refuses ".." on its own (a check of the name text alone);
    // links are judged against `links` below, so nothing is written through one.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    std::set<std::string, std::less<>> links;

    auto refuse = [](const std::string& name) {
        return InstallError::step_failed("extract", fmt::format("entrada de tar recusada: {}", name));
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(InstallError::io_message(archive_text(ar.get())));
        // A name that could not be decoded is refused, never skipped as empty.
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return fail(refuse(""));
        const std::string name = raw_name;
        const auto rel = safe_relative_path(name);
        if (!rel) return fail(refuse(name));
        if (rel->empty()) {
            archive_read_data_skip(ar.get());
            continue;
        }

        const LinkMeeting meeting = meet_links(links, *rel);
        if (meeting == LinkMeeting::Through) return fail(refuse(name));

        if (const char* hard = archive_entry_hardlink(entry)) {
            // A hard link names another entry of the archive, taken from dest. A
            // hard link to a symbolic link is a second copy of it, judged from
            // another folder, so it is refused like one reached through a link.
            const auto target = safe_relative_path(hard);
            if (!target || target->empty()) return fail(refuse(name));
            if (meet_links(links, *target) != LinkMeeting::None) return fail(refuse(name));
            archive_entry_copy_hardlink(entry, (dest / *target).c_str());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A symbolic link resolves beside itself; it must still point inside dest.
            const char* link = archive_entry_symlink(entry);
            const std::string link_text = link ? link : "";
            if (link_text.empty() || link_text.find('\\') != std::string::npos || link_text.front() == '/')
                return fail(refuse(name));
            const char c0 = link_text[0];
            if (link_text.size() >= 2 && link_text[1] == ':' && ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')))
                return fail(refuse(name));  // a drive prefix
            if (!link_climbs_within(rel->parent_path(), link_text)) return fail(refuse(name));
        } else {
            const auto type = archive_entry_filetype(entry);
            if (type != AE_IFREG && type != AE_IFDIR) return fail(refuse(name));
        }

        const fs::path target_path = dest / *rel;
        if (meeting == LinkMeeting::IsLink) {
            // A later entry of the same name replaces the link; left in place, the
            // writer would follow it for a folder.
            fs::remove(target_path, ec);
            if (ec) return fail(InstallError::io(ec));
            links.erase(rel->generic_string());
        }
        if (archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFLNK)
            links.insert(rel->generic_string());

        archive_entry_copy_pathname(entry, target_path.c_str());
        int w = archive_write_header(out.get(), entry);
        if (w < ARCHIVE_WARN) return fail(InstallError::io_message(archive_text(out.get())));
        if (archive_entry_size(entry) > 0) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(ar.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) return fail(InstallError::io_message(archive_text(ar.get())));
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return fail(InstallError::io_message(archive_text(out.get())));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return fail(InstallError::io_message(archive_text(out.get())));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(InstallError::io_message(archive_text(out.get())));
    return {};
}

}  // namespace vexlo
