// Unpacks downloaded tar.gz releases and runtimes into an emptied staging
// folder. The writer is libarchive's; everything it would do on its own with a
// hostile name (follow a link, climb out, chdir the process for a deep path) is
// judged here first, and anything it only warns about is a failure.
#include "install/archive.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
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
#include <zlib.h>

#include "core/fs_util.hpp"
#include "install/archive_libarchive.hpp"
#include "platform/text_locale.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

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

    // Waits for the end of the stream, dropping what the tar reader no longer
    // asks for (the padding after its end marker), and tells whether the
    // stream was whole: the gzip trailer is only checked once it is reached.
    std::string finish() {
        std::unique_lock lock(mutex_);
        for (;;) {
            for (auto& chunk : queue_) spare_.push_back(std::move(chunk));
            queue_.clear();
            changed_.notify_all();
            if (done_) return error_;
            changed_.wait(lock, [this] { return !queue_.empty() || done_; });
        }
    }

private:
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

    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kMaxQueued = 8;
    static constexpr std::size_t kInput = 64 * 1024;

    // Hands one inflated chunk to the reader; false when the source is being torn down.
    bool hand_over(std::vector<char>& chunk) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
            if (stopping_) return false;
            queue_.push_back(std::move(chunk));
            chunk.clear();
            if (!spare_.empty()) {
                chunk = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        changed_.notify_all();
        return true;
    }

    // zlib in gzip mode checks each member's CRC-32 and length against its
    // trailer (libarchive's gzip filter reads the trailer without checking it),
    // so a damaged archive fails instead of unpacking wrong bytes.
    // Members follow one another as gzip writes them; bytes after the last
    // member that do not open a new one are ignored, as gzip does.
    std::string inflate_file(std::ifstream& in, std::vector<char>& input, std::size_t have) {
        z_stream z{};
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "out of memory";
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&z};
        std::vector<char> chunk(kChunk);
        std::size_t filled = 0;
        bool eof = false;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(have);
        for (;;) {
            if (z.avail_in == 0 && !eof) {
                in.read(input.data(), static_cast<std::streamsize>(input.size()));
                if (in.bad()) return std::string("read error");
                const auto got = static_cast<std::size_t>(in.gcount());
                eof = got == 0;
                z.next_in = reinterpret_cast<Bytef*>(input.data());
                z.avail_in = static_cast<uInt>(got);
            }
            if (chunk.size() < kChunk) chunk.resize(kChunk);
            z.next_out = reinterpret_cast<Bytef*>(chunk.data() + filled);
            z.avail_out = static_cast<uInt>(kChunk - filled);
            const int r = ::inflate(&z, Z_NO_FLUSH);
            filled = kChunk - z.avail_out;
            if (r == Z_STREAM_END) {
                // Another member starts only with the gzip magic bytes, which
                // may straddle the end of what was read so far.
                if (z.avail_in < 2 && !eof) {
                    const std::size_t kept = z.avail_in;
                    std::memmove(input.data(), z.next_in, kept);
                    in.read(input.data() + kept, static_cast<std::streamsize>(input.size() - kept));
                    if (in.bad()) return std::string("read error");
                    const auto got = static_cast<std::size_t>(in.gcount());
                    eof = got == 0;
                    z.next_in = reinterpret_cast<Bytef*>(input.data());
                    z.avail_in = static_cast<uInt>(kept + got);
                }
                if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) break;
                inflateReset(&z);
            } else if (r == Z_BUF_ERROR && z.avail_in == 0 && eof) {
                return "truncated gzip input";
            } else if (r != Z_OK && r != Z_BUF_ERROR) {
                return z.msg ? std::string(z.msg) : std::string("gzip data error");
            }
            if (filled == kChunk) {
                chunk.resize(filled);
                if (!hand_over(chunk)) return {};
                filled = 0;
            }
        }
        if (filled > 0) {
            chunk.resize(filled);
            (void)hand_over(chunk);
        }
        return {};
    }

    // A plain tar (no gzip magic) passes through as it is.
    std::string pass_through(std::ifstream& in, std::vector<char>& input, std::size_t have) {
        std::vector<char> chunk(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(have));
        for (;;) {
            if (!chunk.empty() && !hand_over(chunk)) return {};
            chunk.resize(kChunk);
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (in.bad()) return std::string("read error");
            chunk.resize(static_cast<std::size_t>(in.gcount()));
            if (chunk.empty()) return {};
        }
    }

    void inflate(const fs::path& archive_path) {
        std::string error;
        std::ifstream in(archive_path, std::ios::binary);
        std::vector<char> input(kInput);
        if (!in) {
            error = "cannot open archive";
        } else {
            in.read(input.data(), static_cast<std::streamsize>(input.size()));
            const auto have = static_cast<std::size_t>(in.gcount());
            if (in.bad()) error = "read error";
            else if (have >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
                     static_cast<unsigned char>(input[1]) == 0x8b)
                error = inflate_file(in, input, have);
            else error = pass_through(in, input, have);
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
// libarchive changes the working folder of the whole process to reach a path
// of PATH_MAX bytes or more, while other threads run; such paths are refused.
constexpr std::size_t kMaxWriterPath = 4096;

// The writer's failure: a warning counts, since libarchive only warns when
// write(2) fails and then pads the file to its declared size.
core::Error writer_error(archive* out) {
    if (const int e = archive_errno(out); e > 0) return core::Error::io(std::error_code(e, std::system_category()));
    return core::Error::io_message(archive_text(out));
}

// The file being written, removed unless it was finished: a cut archive or a
// full disk never leaves a file that looks complete.
struct PartialEntry {
    fs::path path;
    ~PartialEntry() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

core::Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination) {
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
        if (auto st = core::remove_tree(destination); !st) return st;
    }
    fs::create_directories(destination, ec);
    if (ec) return core::fail(core::Error::io(ec));
    // The destination is emptied and its own path resolved, so the only links
    // below it are the ones this archive makes; those are recorded as they are
    // written, which spares the writer checking every folder of every path on disk.
    const fs::path dest = fs::canonical(destination, ec);
    if (ec) return core::fail(core::Error::io(ec));

    {
        std::ifstream probe(archive_path, std::ios::binary);
        if (!probe) {
            const auto st = fs::status(archive_path, ec);
            return core::fail(
                core::Error::io(ec ? ec : std::error_code(fs::exists(st) ? EACCES : ENOENT, std::system_category())));
        }
    }
    const platform::ScopedUtf8Locale utf8_names;
    std::optional<InflatingSource> source;
    try {
        source.emplace(archive_path);
    } catch (const std::system_error& e) {
        return core::fail(core::Error::io(e.code()));
    }
    std::unique_ptr<archive, ArchiveReadFree> ar(archive_read_new());
    archive_read_support_format_tar(ar.get());
    archive_read_support_format_gnutar(ar.get());
    if (archive_read_open(ar.get(), &*source, nullptr, &InflatingSource::read, nullptr) != ARCHIVE_OK)
        return core::fail(core::Error::io_message(archive_text(ar.get())));

    PartialEntry partial;  // destroyed after the writer, whose teardown still pads an open file
    std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
    // The writer still refuses ".." on its own (a check of the name text alone);
    // links are judged against `links` below, so nothing is written through one.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    std::set<std::string, std::less<>> links;

    auto refuse = [](const std::string& name) {
        return core::Error::step_failed("extract", fmt::format("entrada de tar recusada: {}", name));
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return core::fail(core::Error::io_message(archive_text(ar.get())));
        // A name that could not be decoded is refused, never skipped as empty.
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return core::fail(refuse(""));
        const std::string name = raw_name;
        const auto rel = safe_relative_path(name);
        if (!rel) return core::fail(refuse(name));
        if (rel->empty()) {
            archive_read_data_skip(ar.get());
            continue;
        }

        const LinkMeeting meeting = meet_links(links, *rel);
        if (meeting == LinkMeeting::Through) return core::fail(refuse(name));

        if (const char* hard = archive_entry_hardlink(entry)) {
            // A hard link names another entry of the archive, taken from dest. A
            // hard link to a symbolic link is a second copy of it, judged from
            // another folder, so it is refused like one reached through a link.
            const auto target = safe_relative_path(hard);
            if (!target || target->empty()) return core::fail(refuse(name));
            if (meet_links(links, *target) != LinkMeeting::None) return core::fail(refuse(name));
            const fs::path target_path = dest / *target;
            if (target_path.native().size() >= kMaxWriterPath) return core::fail(refuse(name));
            archive_entry_copy_hardlink(entry, target_path.c_str());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A symbolic link resolves beside itself; it must still point inside dest.
            const char* link = archive_entry_symlink(entry);
            const std::string link_text = link ? link : "";
            if (link_text.empty() || link_text.find('\\') != std::string::npos || link_text.front() == '/')
                return core::fail(refuse(name));
            const char c0 = link_text[0];
            if (link_text.size() >= 2 && link_text[1] == ':' && ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')))
                return core::fail(refuse(name));  // a drive prefix
            if (!link_climbs_within(rel->parent_path(), link_text)) return core::fail(refuse(name));
        } else {
            const auto type = archive_entry_filetype(entry);
            if (type != AE_IFREG && type != AE_IFDIR) return core::fail(refuse(name));
        }

        const fs::path target_path = dest / *rel;
        if (target_path.native().size() >= kMaxWriterPath) return core::fail(refuse(name));
        if (meeting == LinkMeeting::IsLink) {
            // A later entry of the same name replaces the link; left in place, the
            // writer would follow it for a folder.
            fs::remove(target_path, ec);
            if (ec) return core::fail(core::Error::io(ec));
            links.erase(rel->generic_string());
        }
        if (archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFLNK)
            links.insert(rel->generic_string());

        archive_entry_copy_pathname(entry, target_path.c_str());
        const bool regular = archive_entry_hardlink(entry) == nullptr && archive_entry_filetype(entry) == AE_IFREG;
        if (regular) partial.path = target_path;
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return core::fail(writer_error(out.get()));
        if (archive_entry_size(entry) > 0) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(ar.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_OK) return core::fail(core::Error::io_message(archive_text(ar.get())));
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_OK)
                    return core::fail(writer_error(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return core::fail(writer_error(out.get()));
        partial.path.clear();
    }
    // The tar stream ends before the gzip trailer does; only the trailer proves the bytes.
    if (const std::string error = source->finish(); !error.empty()) return core::fail(core::Error::io_message(error));
    if (archive_write_close(out.get()) != ARCHIVE_OK) return core::fail(writer_error(out.get()));
    return {};
}

}  // namespace vexlo::install
