// Unpacks ZIPs: backup ZIPs during a restore, and driver packages. Entry
// data is inflated on a thread of its own while this thread writes the files,
// as the tar.gz reader does; a bounded queue keeps a few chunks in flight.
#include "install/archive.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "install/archive_libarchive.hpp"
#include "install/swap.hpp"
#include "platform/file.hpp"
#include "platform/text_locale.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

// One entry as the central directory stores it.
struct RawEntry {
    std::string name;
    std::uint64_t offset = 0;                // of its local header
    std::optional<std::uint32_t> unix_mode;  // when a Unix system made it
    std::uint64_t size = 0;                  // of its data once inflated
};

// The entries exactly as the central directory stores them. The reader below
// turns a backslash into "/" on its own, which would hide a Windows-style name
// from the guard, and converts names (a name that is not UTF-8 is lost, one in
// decomposed form comes back composed), so names are judged and written from
// their raw bytes.
std::optional<std::vector<RawEntry>> raw_zip_entries(const fs::path& zip) {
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
    std::vector<RawEntry> entries;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || cd.compare(pos, 4, "PK\x01\x02", 4) != 0) return std::nullopt;
        const std::size_t name_len = le(cd, pos + 28, 2), extra = le(cd, pos + 30, 2), comment = le(cd, pos + 32, 2);
        if (pos + 46 + name_len + extra + comment > cd.size()) return std::nullopt;
        RawEntry e{.name = cd.substr(pos + 46, name_len), .offset = le(cd, pos + 42, 4), .unix_mode = std::nullopt};
        if (le(cd, pos + 4, 2) >> 8 == 3) {
            const auto mode = static_cast<std::uint32_t>(le(cd, pos + 38, 4) >> 16);
            if (mode != 0) e.unix_mode = mode;
        }
        e.size = le(cd, pos + 24, 4);
        if (e.offset == 0xFFFFFFFF || e.size == 0xFFFFFFFF) {
            // The ZIP64 field holds the values that overflowed, in the order size, compressed size, offset.
            const bool big_size = e.size == 0xFFFFFFFF;
            std::size_t skip = (big_size ? 8 : 0) + (le(cd, pos + 20, 4) == 0xFFFFFFFF ? 8 : 0);
            const std::size_t extra_end = pos + 46 + name_len + extra;
            for (std::size_t x = pos + 46 + name_len; x + 4 <= extra_end;) {
                const std::size_t id = le(cd, x, 2), len = le(cd, x + 2, 2);
                if (x + 4 + len > extra_end) break;
                if (id == 0x0001) {
                    if (big_size && 8 <= len) e.size = le(cd, x + 4, 8);
                    if (e.offset == 0xFFFFFFFF && skip + 8 <= len) e.offset = le(cd, x + 4 + skip, 8);
                    break;
                }
                x += 4 + len;
            }
        }
        entries.push_back(std::move(e));
        pos += 46 + name_len + extra + comment;
    }
    return entries;
}

// The first entry whose local header does not carry the central directory's
// name for it, byte for byte (or cannot be read where the directory places it).
// The reader takes each entry's data from its local header and the name judged
// and written here comes from the directory: a damaged or crafted archive whose
// two names disagree would give back a file under a name the backup never had.
std::optional<std::string> entry_with_another_local_name(const fs::path& zip, const std::vector<RawEntry>& entries) {
    std::ifstream in(zip, std::ios::binary);
    if (!in) return entries.empty() ? std::nullopt : std::optional(entries.front().name);
    std::string header(30, '\0');
    std::string name;
    for (const RawEntry& e : entries) {
        in.seekg(static_cast<std::streamoff>(e.offset));
        if (!in.read(header.data(), 30) || header.compare(0, 4, "PK\x03\x04", 4) != 0) return e.name;
        const std::size_t length =
            static_cast<unsigned char>(header[26]) | (static_cast<unsigned char>(header[27]) << 8);
        if (length != e.name.size()) return e.name;
        name.assign(length, '\0');
        if (!in.read(name.data(), static_cast<std::streamsize>(length)) || name != e.name) return e.name;
    }
    return std::nullopt;
}

// What the inflating thread hands to the writer: an entry's head, then its
// data in chunks; an error ends the stream.
struct ZipItem {
    enum class Kind { Entry, Data, Error };
    Kind kind = Kind::Entry;
    std::string name{};  // Entry: as the reader gives it; Error: the reader's text
    bool link = false;
    std::string link_text{};
    bool executable = false;
    std::vector<char> data{};
};

class InflatingZipReader {
public:
    // Opens the ZIP on the calling thread, so that an unreadable archive fails
    // before anything starts; the entries are then read on a thread of their own.
    static std::optional<std::string> open(const fs::path& zip, std::unique_ptr<InflatingZipReader>& out) {
        std::unique_ptr<archive, ArchiveReadFree> ar(archive_read_new());
        archive_read_support_format_zip_seekable(ar.get());
        if (archive_read_open_filename(ar.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) return archive_text(ar.get());
        out.reset(new InflatingZipReader(std::move(ar)));
        return std::nullopt;
    }
    ~InflatingZipReader() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    InflatingZipReader(const InflatingZipReader&) = delete;
    InflatingZipReader& operator=(const InflatingZipReader&) = delete;

    // The next item, or none at the end of the archive.
    std::optional<ZipItem> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return std::nullopt;
        ZipItem item = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= item.data.size();
        changed_.notify_all();
        return item;
    }

private:
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxQueuedItems = 1024;

    explicit InflatingZipReader(std::unique_ptr<archive, ArchiveReadFree> ar)
        : ar_(std::move(ar)), worker_([this] { run(); }) {}

    // False when the reader is being torn down.
    bool push(ZipItem item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] {
            return stopping_ || (queued_bytes_ < kMaxQueuedBytes && queue_.size() < kMaxQueuedItems);
        });
        if (stopping_) return false;
        queued_bytes_ += item.data.size();
        queue_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    void run() {
        const platform::ScopedUtf8Locale utf8_names;
        archive* a = ar_.get();
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                push({.kind = ZipItem::Kind::Error, .name = archive_text(a)});
                break;
            }
            ZipItem head;
            const char* raw_name = archive_entry_pathname_utf8(entry);
            if (!raw_name) raw_name = archive_entry_pathname(entry);
            head.name = raw_name ? raw_name : "";
            head.link = archive_entry_filetype(entry) == AE_IFLNK;
            if (head.link) {
                const char* link = archive_entry_symlink(entry);
                head.link_text = link ? link : "";
            } else {
                head.executable = (archive_entry_perm(entry) & 0100) != 0;
            }
            const bool has_data = !head.link && (head.name.empty() || head.name.back() != '/');
            if (!push(std::move(head))) return;
            if (!has_data) continue;
            for (;;) {
                const void* buf = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                const int d = archive_read_data_block(a, &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                // A warning here is a checksum that does not match: the data is wrong.
                if (d < ARCHIVE_OK) {
                    push({.kind = ZipItem::Kind::Error, .name = archive_text(a)});
                    return finish();
                }
                if (size == 0) continue;
                ZipItem data{.kind = ZipItem::Kind::Data};
                const auto* bytes = static_cast<const char*>(buf);
                data.data.assign(bytes, bytes + size);
                if (!push(std::move(data))) return;
            }
        }
        finish();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }

    std::unique_ptr<archive, ArchiveReadFree> ar_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ZipItem> queue_;
    std::size_t queued_bytes_ = 0;
    bool done_ = false;
    bool stopping_ = false;
    std::thread worker_;  // last, so that it starts once everything it uses exists
};

// The file being written: removed unless it was finished, so a failed
// extraction never leaves a file that looks complete.
struct PartialFile {
    fs::path path;
    std::optional<platform::FileHandle> file;
    ~PartialFile() { discard(); }
    void discard() {
        if (path.empty()) return;
        file.reset();
        std::error_code ec;
        fs::remove(path, ec);
        path.clear();
    }
};

}  // namespace

core::Status restore_app_from_zip(const core::Paths& paths, std::string_view app, const fs::path& zip) {
    return swap_in_backup(paths, app, zip);
}

core::Status extract_zip(const fs::path& zip, const fs::path& destination) {
    std::error_code ec;
    {
        std::ifstream probe(zip, std::ios::binary);
        if (!probe) {
            const auto st = fs::status(zip, ec);
            return core::fail(
                core::Error::io(ec ? ec : std::error_code(fs::exists(st) ? EACCES : ENOENT, std::system_category())));
        }
    }
    // Every stored name is judged before anything is written, so a refused
    // archive leaves the destination as it was.
    auto raw_entries = raw_zip_entries(zip);
    if (raw_entries) {
        for (const RawEntry& raw : *raw_entries) {
            const auto rel = safe_relative_path(raw.name);
            if (!rel || rel->empty())
                return core::fail(
                    core::Error::step_failed("restore", fmt::format("entrada de ZIP recusada: {}", raw.name)));
        }
        if (raw_entries->empty()) return {};
        if (auto other = entry_with_another_local_name(zip, *raw_entries))
            return core::fail(zip_read_error(
                fmt::format("invalid Zip archive: local header name differs from central directory: {}", *other)));
        // The reader hands the entries over in the order of their data in the file.
        std::stable_sort(raw_entries->begin(), raw_entries->end(),
                         [](const RawEntry& a, const RawEntry& b) { return a.offset < b.offset; });
    }
    std::unique_ptr<InflatingZipReader> reader;
    try {
        if (auto error = InflatingZipReader::open(zip, reader)) return core::fail(zip_read_error(*error));
    } catch (const std::system_error& e) {
        return core::fail(core::Error::io(e.code()));
    }
    if (!raw_entries) return core::fail(zip_read_error("invalid Zip archive: central directory unreadable"));

    PartialFile current;
    const RawEntry* current_raw = nullptr;
    std::uint64_t current_written = 0;
    bool current_executable = false;
    std::optional<std::uint32_t> current_mode;
    // Folder modes are given last, deepest first, so that a folder its owner
    // may not write into is still filled first.
    std::vector<std::pair<fs::path, std::uint32_t>> folder_modes;
    std::size_t index = 0;
    fs::path known_folder;  // the last folder known to exist, which spares most mkdir calls
    auto finish_current = [&]() -> core::Status {
        if (current.path.empty()) return {};
        // Data the reader did not hand over (a damaged entry type, say) would
        // leave a file that looks restored and is not.
        if (current_raw && current_written != current_raw->size)
            return core::fail(
                zip_read_error(fmt::format("invalid Zip archive: {} holds {} bytes where the central directory says {}",
                                           current_raw->name, current_written, current_raw->size)));
        if (auto cec = current.file->close()) return core::fail(core::Error::io(cec));
        if (current_mode) {
            fs::permissions(current.path, static_cast<fs::perms>(*current_mode & 0777), fs::perm_options::replace, ec);
            if (ec) return core::fail(core::Error::io(ec));
        } else if (current_executable) {
            fs::permissions(current.path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
            if (ec) return core::fail(core::Error::io(ec));
        }
        current.file.reset();
        current.path.clear();
        return {};
    };
    auto ensure_folder = [&](const fs::path& folder) -> core::Status {
        if (folder == known_folder) return {};
        fs::create_directories(folder, ec);
        if (ec) return core::fail(core::Error::io(ec));
        known_folder = folder;
        return {};
    };

    while (auto item = reader->next()) {
        if (item->kind == ZipItem::Kind::Error) return core::fail(zip_read_error(item->name));
        if (item->kind == ZipItem::Kind::Data) {
            if (current.path.empty()) continue;
            const std::string_view bytes(item->data.data(), item->data.size());
            if (auto wec = platform::write_all(*current.file, bytes)) return core::fail(core::Error::io(wec));
            current_written += bytes.size();
            continue;
        }
        if (auto st = finish_current(); !st) return st;
        const RawEntry* raw = index < raw_entries->size() ? &(*raw_entries)[index] : nullptr;
        ++index;
        const std::string& name = raw ? raw->name : item->name;
        // A recorded mode counts only for the kind of entry it describes (a link's is not a file's).
        current_mode = raw ? raw->unix_mode : std::nullopt;
        if (current_mode && !name.empty() && (*current_mode & 0170000) != (name.back() == '/' ? 0040000u : 0100000u))
            current_mode.reset();
        const auto rel = safe_relative_path(name);
        if (!rel || rel->empty())
            return core::fail(core::Error::step_failed("restore", fmt::format("entrada de ZIP recusada: {}", name)));
        const fs::path target = destination / *rel;
        if (name.back() == '/') {
            if (auto st = ensure_folder(target); !st) return st;
            if (current_mode) folder_modes.emplace_back(target, *current_mode);
            continue;
        }
        if (auto st = ensure_folder(target.parent_path()); !st) return st;
        // Owner-only until its recorded mode is given, so a secret is never readable on the way.
        auto file = current_mode ? platform::open_write(target, fs::perms::owner_read | fs::perms::owner_write)
                                 : platform::open_write(target);
        if (!file) return core::fail(core::Error::io(file.error()));
        current.path = target;
        current.file.emplace(std::move(*file));
        current_raw = raw;
        current_written = 0;
        current_executable = item->executable;
        // A link is kept as a plain file holding its target text.
        if (item->link) {
            if (auto wec = platform::write_all(*current.file, item->link_text)) return core::fail(core::Error::io(wec));
            current_written = item->link_text.size();
        }
    }
    if (auto st = finish_current(); !st) return st;
    for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) {
        fs::permissions(it->first, static_cast<fs::perms>(it->second & 0777), fs::perm_options::replace, ec);
        if (ec) return core::fail(core::Error::io(ec));
    }
    return {};
}

}  // namespace vexlo::install
