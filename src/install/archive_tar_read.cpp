// Unpacks downloaded tar.gz releases and runtimes into an emptied staging
// folder. Folders, links and large files are written by libarchive's writer;
// everything it would do on its own with a hostile name (follow a link, climb
// out, chdir the process for a deep path) is judged here first, and anything
// it only warns about is a failure. Small files, most of a release, are
// written whole by threads of this file's own, with what libarchive's writer
// would give them.
#include "install/archive.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include "core/fs_util.hpp"
#include "install/archive_libarchive.hpp"
#include "platform/file.hpp"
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

// The small files of a release are most of its entries, and each costs a few
// system calls that dwarf its bytes: they are written on a few threads of
// their own while this thread goes on reading the stream, as the inflating
// thread goes on inflating. Files go over in batches whose contents share one
// buffer, so a thread is woken once per batch rather than once per file, and
// the buffers come back to be filled again: on a virtual machine, touching
// fresh memory for every file cost more than the copies. The bytes in flight
// are bounded. A failure stops the handing over and what came after the
// failed file, never what came before it.
class FileWriters {
public:
    explicit FileWriters(std::size_t threads) : wanted_(threads) {}
    ~FileWriters() {
        (void)drain();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    // Starts the next file, of size bytes, which add() then appends; finish()
    // hands it over. A file never finished (the stream broke) is never written.
    void begin(fs::path path, std::uint32_t mode, const std::optional<platform::FileTimes>& times, std::size_t size) {
        if (!batch_.files.empty() && batch_.bytes.size() + size > kBatchBytes) (void)flush();
        if (batch_.files.empty() && batch_.bytes.capacity() < kBatchBytes) batch_ = take_spare();
        batch_.files.push_back({std::move(path), batch_.bytes.size(), 0, mode, times});
        unfinished_ = true;
    }
    void add(const void* data, std::size_t size) { batch_.bytes.append(static_cast<const char*>(data), size); }
    // False once a write has failed (drain() tells which).
    bool finish() {
        File& f = batch_.files.back();
        f.size = batch_.bytes.size() - f.offset;
        unfinished_ = false;
        if (batch_.files.size() >= kBatchFiles || batch_.bytes.size() >= kBatchBytes) return flush();
        return true;
    }

    // Waits until every finished file is written; the first failure, if any.
    std::error_code drain() {
        if (unfinished_) {
            batch_.bytes.resize(batch_.files.back().offset);
            batch_.files.pop_back();
            unfinished_ = false;
        }
        (void)flush();
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        return failure_;
    }

private:
    static constexpr std::size_t kBatchFiles = 64;
    static constexpr std::size_t kBatchBytes = 256 * 1024;
    static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kPerFileCost = 512;  // so that many empty files still count

    struct File {
        fs::path path;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::uint32_t mode = 0;
        std::optional<platform::FileTimes> times;
    };
    struct Batch {
        std::string bytes;  // the files' contents, one after another
        std::vector<File> files;
        std::size_t cost() const { return bytes.size() + files.size() * kPerFileCost; }
    };

    Batch take_spare() {
        Batch b;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                b = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (b.bytes.capacity() < kBatchBytes) b.bytes.reserve(kBatchBytes);
        return b;
    }

    std::error_code write(const Batch& batch, const File& f) const {
        return platform::write_new_file(f.path, std::string_view(batch.bytes).substr(f.offset, f.size), f.mode,
                                        f.times);
    }

    bool flush() {
        if (batch_.files.empty()) {
            std::lock_guard lock(mutex_);
            return !failure_;
        }
        if (threads_.size() < wanted_) start_threads();
        if (threads_.empty()) {
            // No thread could be started: this thread writes them itself.
            std::error_code ec;
            for (const File& f : batch_.files)
                if (!ec) ec = write(batch_, f);
            batch_.files.clear();
            batch_.bytes.clear();
            std::lock_guard lock(mutex_);
            if (ec && !failure_) failure_ = ec;
            return !failure_;
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queued_bytes_ < kMaxQueuedBytes || failure_; });
        queued_bytes_ += batch_.cost();
        queue_.push_back(std::move(batch_));
        batch_ = Batch{};
        const bool ok = !failure_;
        lock.unlock();
        work_.notify_one();
        return ok;
    }

    void start_threads() {
        while (threads_.size() < wanted_) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                wanted_ = threads_.size();  // the files then go to those already running, or are written here
            }
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            const bool skip = static_cast<bool>(failure_);
            lock.unlock();
            // Nothing after a failed file is written: the extraction stops
            // there. Batches go in stream order, so every file before it is
            // in a batch taken earlier, which is written whole.
            std::error_code ec;
            for (const File& f : batch.files) {
                if (skip || ec) break;
                ec = write(batch, f);
            }
            const std::size_t cost = batch.cost();
            batch.files.clear();
            batch.bytes.clear();
            lock.lock();
            if (ec && !failure_) failure_ = ec;
            queued_bytes_ -= cost;
            // A buffer a big file grew is let go rather than kept.
            if (batch.bytes.capacity() <= 2 * kBatchBytes && spare_.size() < kMaxQueuedBytes / kBatchBytes + 8)
                spare_.push_back(std::move(batch));
            --busy_;
            room_.notify_all();
        }
    }

    std::size_t wanted_;
    Batch batch_;  // being filled by the reading thread
    bool unfinished_ = false;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Batch> queue_;
    std::vector<Batch> spare_;
    std::size_t queued_bytes_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::error_code failure_;
    std::vector<std::thread> threads_;
};

// Files up to this size are read whole and written by FileWriters; larger
// ones stream through libarchive's writer on the reading thread.
constexpr la_int64_t kWholeFileLimit = 1024 * 1024;

// Threads that write small files. Files of one folder are created under that
// folder's lock, so beyond two the threads mostly wait on each other (three
// and four measured no faster, with more system time); the reading and the
// inflating threads keep a core each.
std::size_t writer_threads() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }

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

    // Small plain files go to FileWriters, which give them what libarchive's
    // writer would: the archive's permission bits less suid, sgid, sticky and
    // the file-creation mask, the archive's times (the start of the extraction
    // for a time it lacks), no owner.
    const std::uint32_t umask_bits = platform::file_creation_mask();
    const auto started =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    FileWriters writers(writer_threads());
    // Folders known to be real folders on disk (relative, "/"-separated; "" is
    // dest): only a file whose folder is one of them goes to the writers, and
    // only when no file in flight has its name or a name on its way.
    std::unordered_set<std::string> folders{""};
    std::unordered_set<std::string> in_flight;
    constexpr std::size_t kMaxInFlightNames = 8192;

    // The outcome of the extraction when it stops at an entry: a write that
    // failed before it is the earlier failure, and every file handed over is
    // on disk (or removed, for the one that failed) before the call returns.
    auto stop = [&](core::Error error) -> core::Status {
        if (const std::error_code wec = writers.drain()) return core::fail(core::Error::io(wec));
        return core::fail(std::move(error));
    };
    auto settle = [&]() -> std::error_code {
        in_flight.clear();
        return writers.drain();
    };
    // Whether a file in flight bears this name or the name of one of its folders.
    auto meets_in_flight = [&](const std::string& name) {
        if (in_flight.empty()) return false;
        if (in_flight.contains(name)) return true;
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (in_flight.contains(name.substr(0, slash))) return true;
        return false;
    };
    // libarchive's writer made name (and every folder above it) on disk.
    auto record_written = [&](const std::string& name, bool folder) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash));
        if (folder) folders.insert(name);
        else folders.erase(name);
    };

    auto refuse = [](const std::string& name) {
        return core::Error::step_failed("extract", fmt::format("entrada de tar recusada: {}", name));
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(ar.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return stop(core::Error::io_message(archive_text(ar.get())));
        // A name that could not be decoded is refused, never skipped as empty.
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return stop(refuse(""));
        const std::string name = raw_name;
        const auto rel = safe_relative_path(name);
        if (!rel) return stop(refuse(name));
        if (rel->empty()) {
            archive_read_data_skip(ar.get());
            continue;
        }

        const LinkMeeting meeting = meet_links(links, *rel);
        if (meeting == LinkMeeting::Through) return stop(refuse(name));

        // Whether the entry is a hard link (its target text is replaced below).
        const char* hard_target = archive_entry_hardlink(entry);
        const bool hard = hard_target != nullptr;
        if (hard) {
            // A hard link names another entry of the archive, taken from dest. A
            // hard link to a symbolic link is a second copy of it, judged from
            // another folder, so it is refused like one reached through a link.
            const auto target = safe_relative_path(hard_target);
            if (!target || target->empty()) return stop(refuse(name));
            if (meet_links(links, *target) != LinkMeeting::None) return stop(refuse(name));
            const fs::path target_path = dest / *target;
            if (target_path.native().size() >= kMaxWriterPath) return stop(refuse(name));
            archive_entry_copy_hardlink(entry, target_path.c_str());
        } else if (archive_entry_filetype(entry) == AE_IFLNK) {
            // A symbolic link resolves beside itself; it must still point inside dest.
            const char* link = archive_entry_symlink(entry);
            const std::string link_text = link ? link : "";
            if (link_text.empty() || link_text.find('\\') != std::string::npos || link_text.front() == '/')
                return stop(refuse(name));
            const char c0 = link_text[0];
            if (link_text.size() >= 2 && link_text[1] == ':' && ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')))
                return stop(refuse(name));  // a drive prefix
            if (!link_climbs_within(rel->parent_path(), link_text)) return stop(refuse(name));
        } else {
            const auto type = archive_entry_filetype(entry);
            if (type != AE_IFREG && type != AE_IFDIR) return stop(refuse(name));
        }

        const fs::path target_path = dest / *rel;
        if (target_path.native().size() >= kMaxWriterPath) return stop(refuse(name));
        const std::string key = rel->generic_string();
        const bool regular = !hard && archive_entry_filetype(entry) == AE_IFREG;
        const bool folder = !hard && archive_entry_filetype(entry) == AE_IFDIR;

        if (regular && meeting == LinkMeeting::None && archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) <= kWholeFileLimit && archive_entry_sparse_count(entry) == 0 &&
            folders.contains(rel->parent_path().generic_string()) && !folders.contains(key)) {
            if (in_flight.contains(key) || in_flight.size() >= kMaxInFlightNames) {
                // The same name again: the earlier file is written first, then replaced.
                if (const std::error_code wec = settle()) return core::fail(core::Error::io(wec));
            }
            std::optional<platform::FileTimes> times;
            if (archive_entry_atime_is_set(entry) || archive_entry_mtime_is_set(entry)) {
                platform::FileTimes& t = times.emplace();
                t.access_seconds = t.modified_seconds = started;
                if (archive_entry_atime_is_set(entry)) {
                    t.access_seconds = archive_entry_atime(entry);
                    t.access_nanoseconds = archive_entry_atime_nsec(entry);
                }
                if (archive_entry_mtime_is_set(entry)) {
                    t.modified_seconds = archive_entry_mtime(entry);
                    t.modified_nanoseconds = archive_entry_mtime_nsec(entry);
                }
            }
            writers.begin(target_path, archive_entry_mode(entry) & 0777 & ~umask_bits, times,
                          static_cast<std::size_t>(archive_entry_size(entry)));
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(ar.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_OK) return stop(core::Error::io_message(archive_text(ar.get())));
                writers.add(buf, size);
            }
            in_flight.insert(key);
            if (!writers.finish()) return core::fail(core::Error::io(settle()));
            continue;
        }

        // Everything else goes through libarchive's writer here, after the
        // files in flight that it could meet: one of the same name or of a name
        // on its way, one below a folder it replaces, the file a hard link names.
        if (meets_in_flight(key) || (!folder && folders.contains(key)) || (hard && !in_flight.empty())) {
            if (const std::error_code wec = settle()) return core::fail(core::Error::io(wec));
        }
        if (meeting == LinkMeeting::IsLink) {
            // A later entry of the same name replaces the link; left in place, the
            // writer would follow it for a folder.
            fs::remove(target_path, ec);
            if (ec) return stop(core::Error::io(ec));
            links.erase(key);
        }
        if (!hard && archive_entry_filetype(entry) == AE_IFLNK) links.insert(key);

        archive_entry_copy_pathname(entry, target_path.c_str());
        if (regular) partial.path = target_path;
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return stop(writer_error(out.get()));
        if (archive_entry_size(entry) > 0) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int d = archive_read_data_block(ar.get(), &buf, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_OK) return stop(core::Error::io_message(archive_text(ar.get())));
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_OK)
                    return stop(writer_error(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return stop(writer_error(out.get()));
        partial.path.clear();
        record_written(key, folder);
    }
    if (const std::error_code wec = settle()) return core::fail(core::Error::io(wec));
    // The tar stream ends before the gzip trailer does; only the trailer proves the bytes.
    if (const std::string error = source->finish(); !error.empty()) return core::fail(core::Error::io_message(error));
    if (archive_write_close(out.get()) != ARCHIVE_OK) return core::fail(writer_error(out.get()));
    return {};
}

}  // namespace vexlo::install
