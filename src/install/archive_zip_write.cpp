// Packs an app folder into its backup ZIP before an update changes it, and
// thins the backups out. Files are deflated on every core, big ones in chunks
// and small ones in runs, while the calling thread writes the results in walk
// order; a window of jobs in flight bounds the memory whatever the file sizes.
// The ZIP is written under a temporary name and renamed once complete, so a
// backup that exists is whole.
#include "install/archive.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "core/launcher_log.hpp"
#include "install/archive_names.hpp"
#include "platform/file.hpp"
#include "platform/thread.hpp"

namespace vexlo::install {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxZip32 = 0xFFFFFFFFULL;
constexpr std::uint64_t kMaxZip16 = 0xFFFFULL;
// A chunk is one compression job: small enough that a big file spreads over
// every core, big enough that the 32 KiB dictionary each chunk starts from
// costs little ratio.
constexpr std::size_t kChunk = 128 * 1024;
constexpr std::size_t kDictionary = 32 * 1024;
// Small files gathered into one job: bounded, so that a folder of empty files
// still spreads over the threads.
constexpr std::size_t kPiecesPerJob = 256;
constexpr std::size_t kOutBuffer = 1024 * 1024;
constexpr int kLevel = 6;
// Backups of one app made within the same second (the names' resolution).
constexpr int kMaxBackupsPerSecond = 999;

core::Error too_large_error() { return core::Error::io_message("Large file option has not been set"); }

// The ZIP date and time fields of a UTC instant; outside 1980..2107 gives 1980-01-01 00:00.
std::pair<std::uint16_t, std::uint16_t> dos_time_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t - day)};
    const int y = static_cast<int>(ymd.year());
    if (y < 1980 || y > 2107) return {0, (1 << 5) | 1};
    const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                                 (hms.seconds().count() / 2));
    const auto date = static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                                 static_cast<unsigned>(ymd.day()));
    return {time, date};
}

bool path_within(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// One item of the walk, in walk order.
// Only the stored name is kept, as plain text: the item is the app folder
// joined with it, and a path object (or a second copy of the whole path) per
// item was most of the walk's memory in a folder of many files.
struct WalkEntry {
    std::string name;  // as stored; a folder's ends in "/"
    std::uint64_t size = 0;
    bool directory = false;
    std::uint32_t permissions = 0;  // kept, so a restore gives each file its own mode back
    // What tells a later look whether the item is still the one packed.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

// The folders from the app folder down to the one being listed. A folder met
// again on its own chain is a loop made by a link; met anywhere else (a package
// linked under two names) it is a different path to the same files, stored twice.
struct Ancestry {
    std::uint64_t device;
    std::uint64_t inode;
    std::shared_ptr<const Ancestry> parent;
};

bool on_chain(const Ancestry* chain, const platform::FileStat& st) {
    for (; chain; chain = chain->parent.get())
        if (chain->device == st.device && chain->inode == st.inode) return true;
    return false;
}

// One folder's part of the walk: its items in listing order, what it leaves
// out, the folders under it to list next and, when an item cannot be judged,
// why (after the items before it).
struct ListedFolder {
    fs::path path;
    std::string rel;  // as stored, without the trailing "/"; empty for the app folder
    std::shared_ptr<const Ancestry> chain;
    std::vector<WalkEntry> entries;
    std::vector<std::string> skipped;
    std::vector<ListedFolder*> folders;
    std::optional<core::Error> error;
};

// Lists one folder, each item looked at relative to it. Folders found under it
// are added to all (which must not be touched by another thread meanwhile:
// add is called with the walk's lock held).
void list_one(ListedFolder& folder, const fs::path& canon_app,
              const std::function<ListedFolder*(ListedFolder&&)>& add) {
    std::error_code ec;
    auto items = platform::list_folder(folder.path);
    if (!items) {
        folder.error = core::Error::io(items.error());
        return;
    }
    for (platform::FolderItem& item : *items) {
        if (item.link) {
            const fs::path path = folder.path / item.name;
            const fs::path target = fs::canonical(path, ec);
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
                folder.skipped.push_back(fmt::format("{} ignorado: link sem destino", path.string()));
                ec.clear();
                continue;
            }
            if (ec) {
                folder.error = core::Error::io(ec);
                return;
            }
            if (!path_within(target, canon_app)) {
                folder.error = outside_app_folder_error();
                return;
            }
        }
        if (!item.stat) {
            folder.error = core::Error::io(item.stat.error());
            return;
        }
        const platform::FileStat& st = *item.stat;
        if (!st.directory && !st.regular) {
            folder.skipped.push_back(
                fmt::format("{} ignorado: não é arquivo comum nem pasta", (folder.path / item.name).string()));
            continue;
        }
        std::string rel = folder.rel.empty() ? item.name : folder.rel + '/' + item.name;
        // The name's own bytes: a restore must give back exactly this name.
        WalkEntry entry{.name = rel,
                        .size = st.size,
                        .directory = st.directory,
                        .permissions = st.permissions & 0777,
                        .device = st.device,
                        .inode = st.inode,
                        .modified_ns = st.modified_ns,
                        .changed_ns = st.changed_ns};
        if (entry.directory) entry.name += '/';
        const auto judged = safe_relative_path(entry.name);
        if (!judged || judged->empty() || entry.name.size() > kMaxZip16) {
            folder.error =
                core::Error::step_failed("archive", fmt::format("nome que a restauração recusaria: {}", rel));
            return;
        }
        if (!entry.directory && entry.size > kMaxZip32) {
            folder.error = too_large_error();
            return;
        }
        if (entry.directory && !on_chain(folder.chain.get(), st)) {
            ListedFolder under;
            under.path = folder.path / item.name;
            under.rel = std::move(rel);
            under.chain = std::make_shared<const Ancestry>(st.device, st.inode, folder.chain);
            folder.folders.push_back(add(std::move(under)));
        }
        folder.entries.push_back(std::move(entry));
    }
}

// Threads that list folders at once: looking an item up costs the kernel's
// time, not the disk's, so a few cores shorten the walk of a folder of many
// files several times over.
constexpr unsigned kWalkThreads = 4;

// The walk: folders taken from an explicit stack, each listed in listing
// order, links followed while they stay inside the app folder. The folders
// are listed on several threads and put together in that stack's order, so
// the result (and the first fault met) is the same as one thread's walk.
// Every name is judged as the restore will judge it, so a backup that could
// not be restored is never made. Only folders and plain files hold something
// a restore can give back: a FIFO, socket or device (opening a FIFO waits for
// a writer forever) and a link that leads nowhere are left out, each named in
// skipped.
core::Result<std::vector<WalkEntry>> walk_app_folder(const fs::path& app_dir, std::vector<std::string>& skipped) {
    std::error_code ec;
    const fs::path canon_app = fs::canonical(app_dir, ec);
    if (ec) return core::fail(core::Error::io(ec));
    const auto root = platform::stat_follow(app_dir);
    if (!root) return core::fail(core::Error::io(root.error()));

    std::deque<ListedFolder> all;  // stays where it is while it grows
    std::vector<ListedFolder*> pending;
    std::size_t busy = 0;
    std::mutex mutex;
    std::condition_variable changed;
    all.emplace_back().path = app_dir;
    all.back().chain = std::make_shared<const Ancestry>(root->device, root->inode, nullptr);
    pending.push_back(&all.back());
    const std::function<ListedFolder*(ListedFolder &&)> add = [&](ListedFolder&& f) {
        const std::scoped_lock lock(mutex);
        all.push_back(std::move(f));
        pending.push_back(&all.back());
        changed.notify_one();
        return &all.back();
    };
    const auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !pending.empty() || busy == 0; });
            if (pending.empty()) return;
            ListedFolder* folder = pending.back();
            pending.pop_back();
            ++busy;
            lock.unlock();
            try {
                list_one(*folder, canon_app, add);
            } catch (const std::bad_alloc&) {
                folder->error = core::Error::io(std::make_error_code(std::errc::not_enough_memory));
            }
            lock.lock();
            if (--busy == 0 && pending.empty()) changed.notify_all();
        }
    };
    platform::run_on_threads(kWalkThreads, work);

    std::vector<WalkEntry> entries;
    std::vector<ListedFolder*> stack{&all.front()};
    while (!stack.empty()) {
        ListedFolder* folder = stack.back();
        stack.pop_back();
        skipped.insert(skipped.end(), folder->skipped.begin(), folder->skipped.end());
        entries.insert(entries.end(), std::make_move_iterator(folder->entries.begin()),
                       std::make_move_iterator(folder->entries.end()));
        if (folder->error) return core::fail(*folder->error);
        stack.insert(stack.end(), folder->folders.begin(), folder->folders.end());
    }
    return entries;
}

// An entry of a pack made ahead, as its temporary ZIP holds it: its local
// header and deflated bytes are [header_offset, data_offset + compressed).
struct PackedFile {
    bool usable = false;  // stored whole; false for a file that could not be read
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t end() const { return data_offset + compressed; }
};

// One piece of an entry: a folder, a whole small file, or one chunk of a
// bigger one. The chunks of a file are raw deflate streams cut with a sync
// flush, the last one finished, so that written one after the other they are
// one deflate stream.
struct Piece {
    const WalkEntry* entry = nullptr;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool first = true;
    bool last = true;
    // Filled by the worker: the piece's deflated bytes are out[out_begin, out_end) of its job.
    std::size_t out_begin = 0;
    std::size_t out_end = 0;
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    std::error_code error;
};

// One compression job: one chunk of a big file, or a run of small files and
// folders in walk order up to about a chunk's worth of bytes. Handing small
// files over one by one made the writer wait and wake once per file, which on
// a busy machine cost more than the compression itself; a run of them costs
// one hand-over.
struct Job {
    std::vector<Piece> pieces;
    std::size_t input = 0;  // bytes the pieces will read, at most a chunk unless one piece is bigger
    std::string out;
    bool done = false;
};

// What one compressing thread keeps between pieces. A whole file is deflated
// in one call by libdeflate, which gives zlib's ratio at level 6 in about 60%
// of zlib's time; the chunks of a big file need zlib's sync flush and preset
// dictionary, so its stream is made only once a big file comes.
class Deflater {
public:
    explicit Deflater(const fs::path& app_dir) : app_dir_(app_dir), whole_(libdeflate_alloc_compressor(kLevel)) {}
    ~Deflater() {
        if (whole_) libdeflate_free_compressor(whole_);
        if (stream_ready_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void compress(Piece& c, std::string& out);

private:
    [[nodiscard]] std::error_code whole(const Bytef* data, std::size_t n, std::string& out);
    [[nodiscard]] std::error_code chunk(const Piece& c, const Bytef* dict, std::size_t dict_size, const Bytef* data,
                                        std::size_t n, std::string& out);

    const fs::path& app_dir_;
    libdeflate_compressor* whole_;
    z_stream stream_{};
    bool stream_ready_ = false;
    std::vector<char> in_;
    std::string scratch_;
};

void Deflater::compress(Piece& c, std::string& out) {
    c.out_begin = c.out_end = out.size();
    auto file = platform::open_read_regular(app_dir_ / c.entry->name);
    if (!file) {
        c.error = file.error();
        return;
    }
    const std::size_t dict = c.first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kDictionary, c.offset));
    in_.resize(dict + c.length);
    const auto got = platform::read_at(*file, std::span(in_), c.offset - dict);
    if (!got) {
        c.error = got.error();
        return;
    }
    const std::size_t dict_got = std::min(dict, *got);
    const std::size_t n = *got - dict_got;
    const auto* data = reinterpret_cast<const Bytef*>(in_.data() + dict_got);
    c.read = n;
    c.crc = libdeflate_crc32(0, data, n);
    // Deflated into a buffer of the worst case's size, then only what was made
    // joins the job: the jobs in flight hold about a third of their input, not
    // the worst case of all of it.
    scratch_.clear();
    c.error = c.first && c.last ? whole(data, n, scratch_)
                                : chunk(c, reinterpret_cast<const Bytef*>(in_.data()), dict_got, data, n, scratch_);
    if (!c.error) out += scratch_;
    c.out_end = out.size();
}

std::error_code Deflater::whole(const Bytef* data, std::size_t n, std::string& out) {
    if (!whole_) return std::make_error_code(std::errc::not_enough_memory);
    const std::size_t base = out.size();
    out.resize(base + libdeflate_deflate_compress_bound(whole_, n));
    const std::size_t made = libdeflate_deflate_compress(whole_, data, n, out.data() + base, out.size() - base);
    // The bound always fits; nothing written would mean a broken library.
    if (made == 0) return std::make_error_code(std::errc::io_error);
    out.resize(base + made);
    return {};
}

std::error_code Deflater::chunk(const Piece& c, const Bytef* dict, std::size_t dict_size, const Bytef* data,
                                std::size_t n, std::string& out) {
    if (!stream_ready_) {
        if (deflateInit2(&stream_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return std::make_error_code(std::errc::not_enough_memory);
        stream_ready_ = true;
    }
    z_stream& z = stream_;
    deflateReset(&z);
    if (dict_size > 0) deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
    const std::size_t base = out.size();
    out.resize(base + deflateBound(&z, n) + 16);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + base);
    z.avail_out = static_cast<uInt>(out.size() - base);
    const int flush = c.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int r = deflate(&z, flush);
        if (r == Z_STREAM_END || (r == Z_OK && flush == Z_SYNC_FLUSH && z.avail_in == 0 && z.avail_out > 0)) break;
        if (r != Z_OK && r != Z_BUF_ERROR) return std::make_error_code(std::errc::not_enough_memory);
        const std::size_t used = out.size() - z.avail_out;
        out.resize(base + (out.size() - base) * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
    }
    out.resize(out.size() - z.avail_out);
    return {};
}

// The compressing threads. Jobs are handed over by pointer and stay owned by
// the caller, which waits for each one in its own order.
class Compressor {
public:
    Compressor(const fs::path& app_dir, unsigned threads) : app_dir_(app_dir) {
        workers_.reserve(threads);
        try {
            for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Compressor() { stop(); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    void submit(Job* job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_one();
    }
    void wait(const Job& job) {
        std::unique_lock lock(mutex_);
        waited_ = &job;
        finished_.wait(lock, [&] { return job.done; });
        waited_ = nullptr;
    }

private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

    void run() {
        Deflater deflater(app_dir_);
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) break;
                job = jobs_.front();
                jobs_.pop_front();
            }
            for (Piece& c : job->pieces)
                if (!c.entry->directory) deflater.compress(c, job->out);
            job->out.shrink_to_fit();
            bool wanted = false;
            {
                std::lock_guard lock(mutex_);
                job->done = true;
                wanted = waited_ == job;
            }
            // Only the job the writer waits for wakes it: a wake per job it is
            // not waiting for would only put it back to sleep.
            if (wanted) finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job*> jobs_;
    const Job* waited_ = nullptr;
    const fs::path& app_dir_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;  // last, so that it starts once everything it uses exists
};

void put16(std::string& b, std::uint64_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& b, std::uint64_t v) {
    put16(b, v & 0xFFFF);
    put16(b, (v >> 16) & 0xFFFF);
}
void put64(std::string& b, std::uint64_t v) {
    put32(b, v & 0xFFFFFFFF);
    put32(b, v >> 32);
}

// What the central directory says of one entry.
struct CentralRecord {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t method = 0;
    std::uint32_t mode = 0;
};

constexpr std::uint16_t kUnixMadeBy = 3 << 8;
// A local header without its name: this writer adds no extra field.
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kUtf8Flag = 1 << 11;

// Only a name that is UTF-8 says so; any other is stored as its bytes, unflagged.
std::uint16_t name_flags(std::string_view name) {
    const bool ascii =
        std::none_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    return !ascii && is_valid_utf8(name) ? kUtf8Flag : 0;
}

// The ZIP file being written: buffered appends, and patches of a local header
// whose sizes were known only after the file's last chunk.
class ZipOut {
public:
    explicit ZipOut(platform::FileHandle file) : file_(std::move(file)) { buffer_.reserve(kOutBuffer + kChunk * 2); }
    std::uint64_t position() const { return flushed_ + buffer_.size(); }
    [[nodiscard]] std::error_code put(std::string_view bytes) {
        buffer_.append(bytes);
        return buffer_.size() >= kOutBuffer ? flush() : std::error_code{};
    }
    [[nodiscard]] std::error_code patch(std::uint64_t at, std::string_view bytes) {
        if (at >= flushed_) {
            std::memcpy(buffer_.data() + (at - flushed_), bytes.data(), bytes.size());
            return {};
        }
        return platform::write_at(file_, bytes, at);
    }
    [[nodiscard]] std::error_code flush() {
        const auto ec = platform::write_all(file_, buffer_);
        flushed_ += buffer_.size();
        buffer_.clear();
        return ec;
    }
    [[nodiscard]] std::error_code close() {
        if (auto ec = flush()) return ec;
        return file_.close();
    }
    // Appends length bytes of another file from offset, without reading them here.
    [[nodiscard]] std::error_code copy_from(const platform::FileHandle& from, std::uint64_t offset,
                                            std::uint64_t length) {
        if (auto ec = flush()) return ec;
        if (auto ec = platform::copy_range(from, offset, file_, length)) return ec;
        flushed_ += length;
        return {};
    }

private:
    platform::FileHandle file_;
    std::string buffer_;
    std::uint64_t flushed_ = 0;
};

// The fields a local header and its central record share, from the flags to the sizes.
void put_shared_fields(std::string& b, const CentralRecord& r, std::uint16_t time, std::uint16_t date) {
    put16(b, name_flags(r.name));
    put16(b, r.method);
    put16(b, time);
    put16(b, date);
    put32(b, r.crc);
    put32(b, r.compressed);
    put32(b, r.size);
}

std::string local_header(const CentralRecord& r, std::uint16_t time, std::uint16_t date) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, r.method == 0 ? 10 : 20);
    put_shared_fields(h, r, time, date);
    put16(h, r.name.size());
    put16(h, 0);
    h += r.name;
    return h;
}

void put_central_record(std::string& cd, const CentralRecord& r, std::uint16_t time, std::uint16_t date) {
    // Only an offset can outgrow 32 bits: file sizes are capped before writing.
    const bool far = r.offset >= kMaxZip32;
    const std::uint16_t version = far ? 45 : (r.method == 0 ? 10 : 20);
    put32(cd, 0x02014b50);
    put16(cd, kUnixMadeBy | version);
    put16(cd, version);
    put_shared_fields(cd, r, time, date);
    put16(cd, r.name.size());
    put16(cd, far ? 12 : 0);
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, static_cast<std::uint64_t>(r.mode) << 16);
    put32(cd, far ? kMaxZip32 : r.offset);
    cd += r.name;
    if (far) {
        put16(cd, 0x0001);
        put16(cd, 8);
        put64(cd, r.offset);
    }
}

// The records that close the central directory: the ZIP64 ones when a count,
// a size or an offset does not fit the classic fields, then the classic one.
std::string central_directory_end(std::uint64_t count, std::uint64_t cd_size, std::uint64_t cd_offset) {
    std::string cd;
    if (count >= kMaxZip16 || cd_size >= kMaxZip32 || cd_offset >= kMaxZip32) {
        const std::uint64_t z64 = cd_offset + cd_size;
        put32(cd, 0x06064b50);
        put64(cd, 44);
        put16(cd, kUnixMadeBy | 45);
        put16(cd, 45);
        put32(cd, 0);
        put32(cd, 0);
        put64(cd, count);
        put64(cd, count);
        put64(cd, cd_size);
        put64(cd, cd_offset);
        put32(cd, 0x07064b50);
        put32(cd, 0);
        put64(cd, z64);
        put32(cd, 1);
    }
    put32(cd, 0x06054b50);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, std::min(count, kMaxZip16));
    put16(cd, std::min(count, kMaxZip16));
    put32(cd, std::min(cd_size, kMaxZip32));
    put32(cd, std::min(cd_offset, kMaxZip32));
    put16(cd, 0);
    return cd;
}

// Removes a temporary file unless it was renamed into place.
struct TempFileGuard {
    fs::path path;
    ~TempFileGuard() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

// The central directory, built while the entries are written. Its records,
// kept whole until the end, made the memory of a backup grow with the number
// of files (a record and its name per file, then the whole directory as one
// text); they are instead serialised as soon as an entry is complete, and past
// a small buffer go to a temporary file beside the ZIP, which is copied behind
// the entries at the end. A kill leaves that file under the same kind of
// temporary name as the unfinished ZIP, so the start-up cleanup takes both.
class CentralDirectory {
public:
    explicit CentralDirectory(fs::path beside) : beside_(std::move(beside)) {}

    [[nodiscard]] std::error_code add(const CentralRecord& r, std::uint16_t time, std::uint16_t date) {
        put_central_record(pending_, r, time, date);
        ++count_;
        return pending_.size() >= kOutBuffer ? spill() : std::error_code{};
    }

    // Appends the whole directory and its end records to out, which is now at cd_offset.
    [[nodiscard]] std::error_code write_to(ZipOut& out, std::uint64_t cd_offset) {
        const std::uint64_t cd_size = spilled_ + pending_.size();
        if (spill_) {
            std::string buffer(kOutBuffer, '\0');
            for (std::uint64_t at = 0; at < spilled_;) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), spilled_ - at));
                auto got = platform::read_at(*spill_, std::span(buffer.data(), want), at);
                if (!got) return got.error();
                if (*got == 0) return std::make_error_code(std::errc::io_error);
                if (auto ec = out.put(std::string_view(buffer.data(), *got))) return ec;
                at += *got;
            }
        }
        if (auto ec = out.put(pending_)) return ec;
        pending_.clear();
        pending_.shrink_to_fit();
        return out.put(central_directory_end(count_, cd_size, cd_offset));
    }

private:
    std::error_code spill() {
        if (!spill_) {
            auto created = platform::create_unique_beside(beside_);
            if (!created) return created.error();
            spill_ = std::move(created->first);
            spill_guard_.path = std::move(created->second);
        }
        if (auto ec = platform::write_all(*spill_, pending_)) return ec;
        spilled_ += pending_.size();
        pending_.clear();
        return {};
    }

    fs::path beside_;
    std::string pending_;
    std::uint64_t count_ = 0;
    std::uint64_t spilled_ = 0;
    TempFileGuard spill_guard_;  // declared before the handle: the file closes, then goes
    std::optional<platform::FileHandle> spill_;
};

// Writes the entries to out in order, compressing ahead of the writer, and
// adds their records to directory. With record (one per entry), a file that
// cannot be read is left out instead of failing the whole, and where each
// stored entry's bytes went is noted there.
core::Status write_entries(const fs::path& app_dir, const std::vector<WalkEntry>& entries, ZipOut& out,
                           std::uint16_t time, std::uint16_t date, CentralDirectory& directory,
                           std::vector<PackedFile>* record) {
    // Past 16 threads the disk, not zlib, sets the pace, and memory grows with the window.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    const std::size_t window = static_cast<std::size_t>(threads) * 4;
    CentralRecord r;                         // the entry being written
    std::deque<std::unique_ptr<Job>> queue;  // outlives the compressor, which may still hold a pointer
    Compressor compressor(app_dir, threads);
    bool dropping = false;  // the entry being written could not be read; the rest of its pieces go too

    auto emit = [&](const Piece& c, const std::string& job_out) -> core::Status {
        const WalkEntry& e = *c.entry;
        if (record && !e.directory) {
            if (c.first) dropping = false;
            if (c.error) dropping = true;
            if (dropping) return {};
        }
        if (c.first) {
            r = CentralRecord{.name = e.name, .offset = out.position()};
            // Each entry's own mode: programs still run after a restore and
            // owner-only files (the .env) stay owner-only.
            if (e.directory) r.mode = 0040000 | e.permissions;
            else {
                r.method = 8;
                r.mode = 0100000 | e.permissions;
            }
        }
        if (e.directory) {
            if (auto ec = out.put(local_header(r, time, date))) return core::fail(core::Error::io(ec));
            if (auto ec = directory.add(r, time, date)) return core::fail(core::Error::io(ec));
            if (record)
                (*record)[static_cast<std::size_t>(c.entry - entries.data())] =
                    PackedFile{.usable = true,
                               .header_offset = r.offset,
                               .data_offset = r.offset + kLocalHeaderSize + r.name.size()};
            return {};
        }
        if (c.error) return core::fail(core::Error::io(c.error));
        const std::string_view deflated(job_out.data() + c.out_begin, c.out_end - c.out_begin);
        r.crc =
            c.first ? c.crc : static_cast<std::uint32_t>(crc32_combine64(r.crc, c.crc, static_cast<z_off64_t>(c.read)));
        r.compressed += deflated.size();
        r.size += c.read;
        if (r.size > kMaxZip32 || r.compressed > kMaxZip32) return core::fail(too_large_error());
        if (c.first)
            if (auto ec = out.put(local_header(r, time, date))) return core::fail(core::Error::io(ec));
        if (auto ec = out.put(deflated)) return core::fail(core::Error::io(ec));
        if (c.last && !c.first) {
            std::string sizes;
            put32(sizes, r.crc);
            put32(sizes, r.compressed);
            put32(sizes, r.size);
            if (auto ec = out.patch(r.offset + 14, sizes)) return core::fail(core::Error::io(ec));
        }
        if (c.last) {
            if (auto ec = directory.add(r, time, date)) return core::fail(core::Error::io(ec));
            if (record)
                (*record)[static_cast<std::size_t>(c.entry - entries.data())] =
                    PackedFile{.usable = true,
                               .crc = r.crc,
                               .compressed = r.compressed,
                               .size = r.size,
                               .header_offset = r.offset,
                               .data_offset = r.offset + kLocalHeaderSize + r.name.size()};
        }
        return {};
    };
    auto write_front = [&]() -> core::Status {
        const Job& job = *queue.front();
        compressor.wait(job);
        for (const Piece& c : job.pieces)
            if (auto st = emit(c, job.out); !st) return st;
        queue.pop_front();
        return {};
    };
    std::unique_ptr<Job> gathering;  // small files and folders waiting to fill a job
    auto send = [&](std::unique_ptr<Job> job) -> core::Status {
        while (queue.size() >= window)
            if (auto st = write_front(); !st) return st;
        queue.push_back(std::move(job));
        compressor.submit(queue.back().get());
        return {};
    };
    auto send_gathered = [&]() -> core::Status {
        if (!gathering) return {};
        return send(std::move(gathering));
    };

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const WalkEntry& e = entries[i];
        if (e.directory || e.size <= kChunk) {
            const std::size_t length = e.directory ? 0 : static_cast<std::size_t>(e.size);
            if (gathering && (gathering->input + length > kChunk || gathering->pieces.size() >= kPiecesPerJob))
                if (auto st = send_gathered(); !st) return st;
            if (!gathering) gathering = std::make_unique<Job>();
            Piece piece;
            piece.entry = &e;
            piece.length = length;
            gathering->pieces.push_back(piece);
            gathering->input += length;
            continue;
        }
        if (auto st = send_gathered(); !st) return st;
        const std::uint64_t chunks = (e.size + kChunk - 1) / kChunk;
        for (std::uint64_t k = 0; k < chunks; ++k) {
            auto job = std::make_unique<Job>();
            const std::uint64_t offset = k * kChunk;
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, e.size - offset));
            Piece piece;
            piece.entry = &e;
            piece.offset = offset;
            piece.length = length;
            piece.first = k == 0;
            piece.last = k + 1 == chunks;
            job->pieces.push_back(piece);
            job->input = length;
            if (auto st = send(std::move(job)); !st) return st;
        }
    }
    if (auto st = send_gathered(); !st) return st;
    while (!queue.empty())
        if (auto st = write_front(); !st) return st;
    return {};
}

// The app's backups folder, which holds the app's secrets (its .env):
// readable by the owner alone.
core::Result<fs::path> backups_folder(const core::Paths& paths, std::string_view app) {
    const fs::path backups = paths.root / "backups" / std::string(app);
    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return core::fail(core::Error::io(ec));
    for (const fs::path& folder : {backups.parent_path(), backups}) {
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) return core::fail(core::Error::io(ec));
    }
    return backups;
}

// What goes into a ZIP before the entries that are read and deflated: the
// entries copied from a pack made ahead.
using ZipPrefix = std::function<core::Status(ZipOut&, CentralDirectory&)>;

// Writes a ZIP of entries under a temporary name beside zip_path, which the
// guard removes unless the caller renames it into place; the central
// directory's spill file, when it needs one, goes beside zip_path too.
core::Status write_zip(const fs::path& app_dir, const std::vector<WalkEntry>& entries, const fs::path& zip_path,
                       std::uint16_t time, std::uint16_t date, TempFileGuard& temp,
                       std::vector<PackedFile>* record = nullptr, const ZipPrefix& prefix = nullptr) {
    auto created = platform::create_unique_beside(zip_path);
    if (!created) return core::fail(core::Error::io(created.error()));
    temp.path = created->second;
    std::error_code ec;
    fs::permissions(temp.path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return core::fail(core::Error::io(ec));
    ZipOut out(std::move(created->first));
    try {
        CentralDirectory directory(zip_path);
        if (prefix)
            if (auto st = prefix(out, directory); !st) return st;
        if (auto st = write_entries(app_dir, entries, out, time, date, directory, record); !st)
            return core::fail(st.error());
        if (auto ec = directory.write_to(out, out.position())) return core::fail(core::Error::io(ec));
    } catch (const std::system_error& e) {
        return core::fail(core::Error::io(e.code()));
    } catch (const std::bad_alloc&) {
        return core::fail(core::Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
    if (auto cec = out.close()) return core::fail(core::Error::io(cec));
    return {};
}

// Two backups in one second (a quick retry after a failed rollback) get the
// same name: the later one takes a counter instead of replacing the earlier,
// which may be the only copy of the release that worked. "_002" sorts after
// the plain name and before "_003", so the pruning still sees them in the
// order they were made.
core::Result<fs::path> put_in_place(TempFileGuard& temp, const fs::path& backups, std::string_view app,
                                    std::string_view from, std::string_view stamp) {
    fs::path target = backups / fmt::format("{}_{}_{}.zip", app, from, stamp);
    for (int n = 2;; ++n) {
        const std::error_code rec = platform::rename_no_replace(temp.path, target);
        if (!rec) break;
        if (rec != std::errc::file_exists || n > kMaxBackupsPerSecond) return core::fail(core::Error::io(rec));
        target = backups / fmt::format("{}_{}_{}_{:03}.zip", app, from, stamp, n);
    }
    temp.path.clear();
    return target;
}

// A file changed this long before the pack began cannot have changed again
// within the same tick of the file system's clock without its change time
// moving (which also covers file systems that keep whole seconds).
constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(1);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The pack made while the app still ran. A file's bytes there stand for the
// file only while its size, inode, modification and change times are the ones
// seen before it was read, and only when its last change came well before the
// pack began: a write in the same clock tick as an earlier look leaves both
// times as they were, so a file changed around the pack is packed again.
class AppFolderPack {
public:
    AppFolderPack() = default;
    // A pack no backup took up leaves the backups folder as it found it.
    ~AppFolderPack() {
        std::error_code ec;
        if (!temp.path.empty()) fs::remove(temp.path, ec);
        temp.path.clear();
        if (!made_folder.empty()) fs::remove(made_folder, ec);  // only while empty
    }
    AppFolderPack(const AppFolderPack&) = delete;
    AppFolderPack& operator=(const AppFolderPack&) = delete;

    // The packed entry that entry still is, or null. A folder's entry is its
    // name alone (its mode is in the central directory, written anew).
    const PackedFile* unchanged(const WalkEntry& e) const {
        const auto it = by_name.find(e.name);
        if (it == by_name.end()) return nullptr;
        const WalkEntry& a = entries[it->second];
        const PackedFile& p = packed[it->second];
        if (e.directory || a.directory) return e.directory && a.directory && p.usable ? &p : nullptr;
        const bool same = p.usable && !a.directory && p.size == a.size && e.size == a.size && e.device == a.device &&
                          e.inode == a.inode && e.modified_ns == a.modified_ns && e.changed_ns == a.changed_ns &&
                          e.permissions == a.permissions && a.changed_ns < settled_before_ns;
        return same ? &p : nullptr;
    }

    // The folder is as packed, entry for entry and in the same order: the
    // packed ZIP is the backup as it stands.
    bool whole_match(const std::vector<WalkEntry>& now) const {
        if (!complete || now.size() != entries.size()) return false;
        for (std::size_t i = 0; i < now.size(); ++i) {
            const WalkEntry& e = now[i];
            const WalkEntry& a = entries[i];
            if (e.name != a.name || e.directory != a.directory || e.permissions != a.permissions) return false;
            if (unchanged(e) != &packed[i]) return false;
        }
        return true;
    }

    TempFileGuard temp;  // the packed ZIP, under its temporary name
    std::vector<WalkEntry> entries;
    std::vector<PackedFile> packed;  // one per entry
    std::unordered_map<std::string_view, std::size_t> by_name;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::int64_t settled_before_ns = 0;
    bool complete = false;  // every file was read and stored
    fs::path made_folder;   // the app's backups folder, when the pack made it
};

core::Result<std::shared_ptr<AppFolderPack>> pack_app_folder_ahead(const core::Paths& paths, std::string_view app) {
    auto pack = std::make_shared<AppFolderPack>();
    pack->settled_before_ns = now_ns() - kSettled.count();
    std::tie(pack->dos_time, pack->dos_date) = dos_time_utc(std::chrono::system_clock::now());
    const fs::path app_dir = paths.app_dir(app);
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec))
        return core::fail(core::Error::step_failed("archive", fmt::format("{} não existe", app_dir.string())));
    // What the walk leaves out is told when the backup itself is made.
    std::vector<std::string> skipped;
    auto entries = walk_app_folder(app_dir, skipped);
    if (!entries) return core::fail(entries.error());
    pack->entries = std::move(*entries);
    pack->packed.resize(pack->entries.size());
    if (!fs::exists(paths.root / "backups" / std::string(app), ec))
        pack->made_folder = paths.root / "backups" / std::string(app);
    const auto backups = backups_folder(paths, app);
    if (!backups) return core::fail(backups.error());
    if (auto st = write_zip(app_dir, pack->entries, *backups / fmt::format("{}.zip", app), pack->dos_time,
                            pack->dos_date, pack->temp, &pack->packed);
        !st)
        return core::fail(st.error());
    pack->complete = true;
    for (std::size_t i = 0; i < pack->entries.size(); ++i) {
        pack->by_name.emplace(pack->entries[i].name, i);
        if (!pack->packed[i].usable) pack->complete = false;
    }
    return pack;
}

core::Result<fs::path> archive_app_folder(const core::Paths& paths, std::string_view app, std::string_view from,
                                          std::string_view stamp, AppFolderPack* ahead) {
    const fs::path app_dir = paths.app_dir(app);
    std::error_code ec;
    if (!fs::is_directory(app_dir, ec))
        return core::fail(core::Error::step_failed("archive", fmt::format("{} não existe", app_dir.string())));

    auto [dos_time, dos_date] = dos_time_utc(std::chrono::system_clock::now());
    if (ahead) std::tie(dos_time, dos_date) = std::pair{ahead->dos_time, ahead->dos_date};
    // Everything is judged before anything is written.
    std::vector<std::string> skipped;
    auto entries = walk_app_folder(app_dir, skipped);
    if (!entries) return core::fail(entries.error());
    for (const std::string& line : skipped) (void)core::launcher_log(paths, fmt::format("backup de {}: {}", app, line));

    const auto backups = backups_folder(paths, app);
    if (!backups) return core::fail(backups.error());
    if (ahead) ahead->made_folder.clear();  // it holds the backup now
    if (ahead && ahead->whole_match(*entries)) return put_in_place(ahead->temp, *backups, app, from, stamp);

    const fs::path zip_path = *backups / fmt::format("{}_{}_{}.zip", app, from, stamp);
    TempFileGuard temp;
    if (!ahead) {
        if (auto st = write_zip(app_dir, *entries, zip_path, dos_time, dos_date, temp); !st)
            return core::fail(st.error());
        return put_in_place(temp, *backups, app, from, stamp);
    }

    // Entries still as packed are copied from the pack in its order, runs of
    // neighbours at a time; what changed or appeared is read and deflated
    // after them, in walk order, so a folder still comes before what it holds.
    std::vector<std::pair<std::size_t, const WalkEntry*>> kept;  // index in the pack, entry now
    std::vector<WalkEntry> fresh;
    for (const WalkEntry& e : *entries) {
        if (const PackedFile* p = ahead->unchanged(e))
            kept.emplace_back(static_cast<std::size_t>(p - ahead->packed.data()), &e);
        else fresh.push_back(e);
    }
    std::ranges::sort(kept);
    auto packed_from = platform::open_read(ahead->temp.path);
    if (!packed_from) return core::fail(core::Error::io(packed_from.error()));
    const ZipPrefix copy_kept = [&](ZipOut& out, CentralDirectory& directory) -> core::Status {
        for (std::size_t k = 0; k < kept.size();) {
            const std::uint64_t run_begin = ahead->packed[kept[k].first].header_offset;
            const std::uint64_t base = out.position();
            std::uint64_t run_end = run_begin;
            for (; k < kept.size() && ahead->packed[kept[k].first].header_offset == run_end; ++k) {
                const PackedFile& p = ahead->packed[kept[k].first];
                const WalkEntry& e = *kept[k].second;
                CentralRecord r{.name = e.name,
                                .crc = p.crc,
                                .compressed = p.compressed,
                                .size = p.size,
                                .offset = base + (p.header_offset - run_begin),
                                .method = static_cast<std::uint16_t>(e.directory ? 0 : 8),
                                .mode = (e.directory ? 0040000U : 0100000U) | e.permissions};
                if (auto ec = directory.add(r, dos_time, dos_date)) return core::fail(core::Error::io(ec));
                run_end = p.end();
            }
            if (auto ec = out.copy_from(*packed_from, run_begin, run_end - run_begin))
                return core::fail(core::Error::io(ec));
        }
        return {};
    };
    if (auto st = write_zip(app_dir, fresh, zip_path, dos_time, dos_date, temp, nullptr, copy_kept); !st)
        return core::fail(st.error());
    return put_in_place(temp, *backups, app, from, stamp);
}

core::Result<std::vector<fs::path>> prune_app_backups(const core::Paths& paths, std::string_view app,
                                                      const fs::path& keep) {
    const fs::path dir = paths.root / "backups" / std::string(app);
    std::error_code ec;
    std::vector<fs::path> removed;
    if (!fs::is_directory(dir, ec)) return removed;
    std::vector<fs::path> zips;
    fs::directory_iterator it(dir, ec);
    if (ec) return core::fail(core::Error::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".zip") zips.push_back(it->path());
    }
    std::stable_sort(zips.begin(), zips.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    std::size_t remaining = zips.size();
    for (const fs::path& z : zips) {
        if (remaining <= 3) break;
        if (z == keep) continue;
        fs::remove(z, ec);
        if (ec) return core::fail(core::Error::io(ec));
        removed.push_back(z);
        --remaining;
    }
    return removed;
}

}  // namespace vexlo::install
