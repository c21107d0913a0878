/*
 * Writes a ZIP archive into a ".part" file while its members are still being made and compressed.
 * Added groups enter queue_; the compressor thread takes them in order, waits for their members
 * and hands the pieces to the pool; the writer thread then takes them from compressing_ and writes
 * them in that same order. One mutex and one condition variable cover both queues, the pending
 * count and the first failure, which stops both threads. finish() comes after the last add: it
 * writes the central directory and renames the file into place. Without it, the destructor removes
 * the ".part" file.
 */
#include "vk/builder/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "vk/errors.h"

namespace vk::builder {

struct ZipWriter::Piece {
  std::string data;
  uint32_t crc = 0;
  size_t size = 0;
};

namespace {

// 1980-01-01 00:00:00, the first moment a ZIP timestamp can hold.
constexpr uint16_t kDosTime = 0;
// Years since 1980 from bit 9 up, the month from bit 5, the day below: 0, 1 and 1 give 33. A fixed
// stamp keeps the clock out of the archive's bytes.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file, rw-r--r--, as seen from Unix.
constexpr uint32_t kAttributes = static_cast<uint32_t>(S_IFREG | 0644) << 16;
// The high byte names Unix as the host, so that readers take the upper half of kAttributes as a
// file mode; the low byte is version 4.5, which ZIP64 needs.
constexpr uint16_t kMadeByUnix = (3 << 8) | 45;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodStored = 0;
// An extra-field id that means nothing to readers: it only moves a member's data.
constexpr uint16_t kPaddingField = 0xA11C;
// In a 32-bit ZIP field this value means "look in the ZIP64 data", so a real value equal to it
// must go there too; hence the >= tests below.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;

// Pieces deflated apart; each is primed with the window before it, so the ratio stays
// that of one stream.
constexpr size_t kPiece = size_t{1} << 19;
// Deflate can refer back at most 32 KiB, which is also the window that -15 selects in
// deflateInit2().
constexpr size_t kWindow = size_t{1} << 15;

// Raw deflate of bytes[begin, end); the last piece ends the stream, the others end on
// a byte boundary (an empty stored block) so that the pieces can be laid end to end.
ZipWriter::Piece deflate_piece(const std::string& bytes, size_t begin, size_t end, bool last, int level) {
  z_stream z{};
  // Negative window bits give raw deflate, without the zlib header and trailer that a ZIP member
  // must not have. A level outside 1 to 9 is clamped, so 0 still compresses, at level 1.
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("deflate: cannot start the compressor");
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  // The reader will have just decoded these bytes when it reaches this piece, so back-references
  // into them resolve. The piece that begins at 1048576 is primed with bytes from 1015808 on.
  if (begin > 0) {
    const size_t from = begin > kWindow ? begin - kWindow : 0;
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(bytes.data() + from), static_cast<uInt>(begin - from));
  }
  ZipWriter::Piece piece;
  piece.size = end - begin;
  piece.crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + begin), static_cast<uInt>(piece.size)));
  // Only a first estimate: the loop doubles the buffer when the output fills it.
  piece.data.resize(deflateBound(&z, static_cast<uLong>(piece.size)) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + begin));
  z.avail_in = static_cast<uInt>(piece.size);
  size_t produced = 0;
  for (;;) {
    if (produced == piece.data.size()) piece.data.resize(piece.data.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(piece.data.data() + produced);
    z.avail_out = static_cast<uInt>(piece.data.size() - produced);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = piece.data.size() - z.avail_out;
    // A piece that is not the last is complete only if deflate left room in the buffer; a full one
    // may still hold back part of the flush, so the loop goes round again. The last piece is
    // complete only at Z_STREAM_END.
    if (rc == Z_STREAM_END || (!last && rc == Z_OK && z.avail_out > 0)) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Error("deflate failed");
  }
  piece.data.resize(produced);
  return piece;
}

// The CRC-32 of a piece of a member that is stored, not deflated.
ZipWriter::Piece checksum_piece(const std::string& bytes, size_t begin, size_t end) {
  ZipWriter::Piece piece;
  piece.size = end - begin;
  piece.crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + begin), static_cast<uInt>(piece.size)));
  return piece;
}

// ZIP numbers are little-endian whatever the machine: put32 of 0x04034b50 appends the bytes 50 4B
// 03 04, which begin with "PK".
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

}  // namespace

// What the central directory repeats about a member already written. offset is where its local
// header starts, not its data.
struct ZipWriter::Entry {
  std::string name;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool listed_first = false;
  uint16_t method = kMethodDeflate;
};

// A group whose members are being deflated: the pieces of every member were handed to
// the pool at once, so that the next member compresses while this one is written.
struct ZipWriter::Compressing {
  std::vector<ZipMember> members;
  std::vector<std::vector<std::future<Piece>>> pieces;
  bool listed_first = false;
};

ZipWriter::ZipWriter(std::filesystem::path output, TaskPool& pool) : output_(std::move(output)), pool_(pool) {
  std::error_code ec;
  if (std::filesystem::is_directory(output_, ec)) {
    throw FileError(output_.string() + ": is a folder; name the file to write, such as " +
                    (output_ / "pack.vkn").string());
  }
  temp_ = output_;
  temp_ += ".part";
  file_ = std::fopen(temp_.c_str(), "wb");
  if (file_ == nullptr) throw FileError(output_.string() + ": cannot write here: " + std::strerror(errno));
  // The threads start only once the file is open: they use it, and a throw from the checks above
  // must not find a thread still running.
  compressor_ = std::thread([this] { compress_loop(); });
  writer_ = std::thread([this] { write_loop(); });
}

ZipWriter::~ZipWriter() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Marking a failure makes both loops stop early instead of writing out what is still queued.
    // After a successful finish() there is nothing to abandon.
    if (!finished_ && !failure_) failure_ = std::make_exception_ptr(Error("abandoned"));
  }
  changed_.notify_all();
  // Both threads must end before the file is closed, since the writer uses it. finish() may have
  // joined them already, hence the joinable() tests.
  if (compressor_.joinable()) compressor_.join();
  if (writer_.joinable()) writer_.join();
  if (file_ != nullptr) std::fclose(file_);
  if (!finished_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

void ZipWriter::enqueue(Group group) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(group));
    // Counts a group until the writer has written it, so it also covers groups that a thread has
    // taken out of a queue and is working on.
    ++pending_;
  }
  changed_.notify_all();
}

void ZipWriter::add(std::future<std::vector<ZipMember>> members) { enqueue({std::move(members), false}); }

namespace {
// Wraps finished bytes in a future that is already fulfilled, so they take the same path, and keep
// the same order, as members made on the pool.
std::future<std::vector<ZipMember>> ready_member(std::string name, std::string bytes) {
  std::promise<std::vector<ZipMember>> ready;
  std::vector<ZipMember> one;
  one.push_back({std::move(name), std::move(bytes)});
  ready.set_value(std::move(one));
  return ready.get_future();
}
}  // namespace

void ZipWriter::add(std::string name, std::string bytes) { add(ready_member(std::move(name), std::move(bytes))); }

void ZipWriter::add_listed_first(std::string name, std::string bytes) {
  enqueue({ready_member(std::move(name), std::move(bytes)), true});
}

void ZipWriter::rethrow_failure() {
  if (failure_) std::rethrow_exception(failure_);
}

// Lets a caller limit how much is held in memory: with 2, it blocks while a third group is still
// unwritten. A failure ends the wait as well and is rethrown here.
void ZipWriter::wait_until_pending_at_most(size_t groups) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_ <= groups || failure_; });
  rethrow_failure();
}

void ZipWriter::start_compressing(Compressing& group) {
  for (const ZipMember& member : group.members) {
    const std::string& bytes = member.bytes;
    // Rounds up: 1300000 bytes make three pieces, the last of 251424 bytes. An empty member still
    // gets one piece, because its deflate stream has to be ended.
    const size_t count = std::max<size_t>(1, (bytes.size() + kPiece - 1) / kPiece);
    std::vector<std::future<Piece>> pieces;
    pieces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t begin = i * kPiece;
      const size_t end = std::min(bytes.size(), begin + kPiece);
      if (member.stored_aligned) {
        // The tasks hold a reference to the member's bytes, so the group's members must neither
        // move nor go away until every piece is done.
        pieces.push_back(pool_.submit([&bytes, begin, end] { return checksum_piece(bytes, begin, end); }));
        continue;
      }
      pieces.push_back(pool_.submit([&bytes, begin, end, last = i + 1 == count, level = member.level] {
        return deflate_piece(bytes, begin, end, last, level);
      }));
    }
    group.pieces.push_back(std::move(pieces));
  }
}

// Groups are taken in order as soon as their members are made, and their pieces handed
// to the pool at once: the next group compresses while an earlier one is still being
// compressed or written.
void ZipWriter::compress_loop() {
  try {
    for (;;) {
      std::optional<Group> next;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closing_ || failure_; });
        // Closing alone does not stop the loop while groups are queued: they are still compressed.
        // A failure drops them.
        if (failure_ || queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // On the heap, so that the members stay at one address while the pointer passes through
      // compressing_ to the writer.
      auto group = std::make_unique<Compressing>();
      // Waits without the lock, so that adding and writing go on meanwhile. An exception from
      // making the members is rethrown here and becomes the archive's failure.
      group->members = next->members.get();
      group->listed_first = next->listed_first;
      start_compressing(*group);
      {
        std::lock_guard lock(mutex_);
        compressing_.push_back(std::move(group));
      }
      changed_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    // Set on every way out, also after a failure: write_loop() waits for it before it ends.
    compressor_done_ = true;
  }
  changed_.notify_all();
}

void ZipWriter::write_loop() {
  // Written oldest first, each member once all its pieces are in.
  std::unique_ptr<Compressing> group;
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !compressing_.empty() || compressor_done_ || failure_; });
        // An empty queue ends the loop only because the wait then means that the compressor is
        // done and no further group can come.
        if (failure_ || compressing_.empty()) break;
        group = std::move(compressing_.front());
        compressing_.pop_front();
      }
      for (size_t i = 0; i < group->members.size(); ++i)
        write_member(group->members[i], group->pieces[i], group->listed_first);
      // Freed before pending_ drops, so that a caller woken by the lower count finds the memory
      // already released.
      group.reset();
      {
        std::lock_guard lock(mutex_);
        --pending_;
      }
      changed_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  // After a failure here, this wakes a compressor waiting for more groups; otherwise the wait for
  // compressor_done_ below could last forever.
  changed_.notify_all();
  // Pieces still running read the groups' bytes: let them end before the groups go.
  std::deque<std::unique_ptr<Compressing>> left;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return compressor_done_; });
    left = std::move(compressing_);
  }
  // A group whose writing failed may still have pieces running. Those already taken with get() are
  // no longer valid() and are skipped.
  if (group) left.push_front(std::move(group));
  for (auto& g : left) {
    for (auto& pieces : g->pieces) {
      for (auto& p : pieces) {
        if (p.valid()) p.wait();
      }
    }
  }
}

void ZipWriter::write_raw(const void* data, size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    throw FileError(output_.string() + ": cannot write: " + std::strerror(errno));
  }
  // Counted here for every byte written, since member offsets, alignment and the directory's
  // position all derive from it.
  offset_ += size;
}

void ZipWriter::write_member(const ZipMember& member, std::vector<std::future<Piece>>& pieces, bool listed_first) {
  if (member.name.size() >= kMax16) throw Error(output_.string() + ": member name too long: " + member.name);
  const std::string& bytes = member.bytes;
  const size_t count = pieces.size();
  const bool stored = member.stored_aligned;
  Entry entry{member.name, 0, 0, bytes.size(), offset_, listed_first, stored ? kMethodStored : kMethodDeflate};
  std::vector<Piece> done;
  done.reserve(count);
  // All pieces are awaited before the header is written, so it can carry the final CRC and sizes.
  // crc32_combine() joins the pieces' checksums from their lengths, without reading the bytes
  // again.
  for (auto& p : pieces) {
    done.push_back(p.get());
    entry.crc =
        static_cast<uint32_t>(crc32_combine(entry.crc, done.back().crc, static_cast<z_off_t>(done.back().size)));
    entry.compressed += stored ? done.back().size : done.back().data.size();
  }
  const bool zip64 = entry.size >= kMax32 || entry.compressed >= kMax32;
  size_t extra = zip64 ? 20 : 0;
  size_t padding = 0;  // the padding field's own bytes, its 4-byte header included
  if (stored) {
    // 30 is the local header's fixed length; the name and the ZIP64 field also come before the
    // data.
    const uint64_t data_at = offset_ + 30 + member.name.size() + extra;
    padding = static_cast<size_t>((STORED_ALIGNMENT - data_at % STORED_ALIGNMENT) % STORED_ALIGNMENT);
    // A padding field cannot be shorter than its own 4-byte header. If the alignment were 64, data
    // at 100 would need 28 bytes, but data at 126 would need 2, which becomes 66.
    if (padding > 0 && padding < 4) padding += STORED_ALIGNMENT;
    extra += padding;
  }
  std::string header;
  put32(header, 0x04034b50);
  put16(header, zip64 ? 45 : 20);
  put16(header, kFlagUtf8);
  put16(header, entry.method);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, entry.crc);
  put32(header, zip64 ? kMax32 : static_cast<uint32_t>(entry.compressed));
  put32(header, zip64 ? kMax32 : static_cast<uint32_t>(entry.size));
  put16(header, static_cast<uint16_t>(member.name.size()));
  put16(header, static_cast<uint16_t>(extra));
  header += member.name;
  if (zip64) {
    // A local header carries both sizes here even if only one is too large: 16 bytes after a
    // 4-byte header, the 20 counted above.
    put16(header, 0x0001);
    put16(header, 16);
    put64(header, entry.size);
    put64(header, entry.compressed);
  }
  if (padding > 0) {
    put16(header, kPaddingField);
    put16(header, static_cast<uint16_t>(padding - 4));
    header.append(padding - 4, '\0');
  }
  write_raw(header.data(), header.size());
  if (stored) {
    write_raw(bytes.data(), bytes.size());
  } else {
    for (const Piece& piece : done) write_raw(piece.data.data(), piece.data.size());
  }
  directory_.push_back(std::move(entry));
}

void ZipWriter::finish() {
  {
    std::unique_lock lock(mutex_);
    // closing_ is set only once every group is written or something has failed. After the joins,
    // directory_ and offset_ belong to this thread alone and need no lock.
    changed_.wait(lock, [&] { return pending_ == 0 || failure_; });
    closing_ = true;
  }
  changed_.notify_all();
  compressor_.join();
  writer_.join();
  rethrow_failure();

  // Listed-first members lead the directory; the rest keep their order.
  std::stable_partition(directory_.begin(), directory_.end(), [](const Entry& e) { return e.listed_first; });
  // Only the directory was reordered; the members' data stays where it was written, and each
  // entry's offset still finds it.
  const uint64_t directory_offset = offset_;
  std::string out;
  for (const Entry& e : directory_) {
    std::string extra;
    // Unlike the local header, this field holds just the values that do not fit, in this fixed
    // order. A small member at offset 5000000000 gets 8 bytes here, 12 with the field's header.
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressed >= kMax32) put64(extra, e.compressed);
    if (e.offset >= kMax32) put64(extra, e.offset);
    const bool zip64 = !extra.empty();
    put32(out, 0x02014b50);
    put16(out, kMadeByUnix);
    put16(out, zip64 ? 45 : 20);
    put16(out, kFlagUtf8);
    put16(out, e.method);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, e.crc);
    put32(out, clamp32(e.compressed));
    put32(out, clamp32(e.size));
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, static_cast<uint16_t>(zip64 ? extra.size() + 4 : 0));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, kAttributes);
    put32(out, clamp32(e.offset));
    out += e.name;
    if (zip64) {
      put16(out, 0x0001);
      put16(out, static_cast<uint16_t>(extra.size()));
      out += extra;
    }
  }
  const uint64_t directory_size = out.size();
  const uint64_t count = directory_.size();
  if (count >= kMax16 || directory_offset >= kMax32 || directory_size >= kMax32) {
    const uint64_t record = directory_offset + directory_size;
    put32(out, 0x06064b50);
    // The length of the rest of this record: 2 + 2 + 4 + 4 and four 8-byte values.
    put64(out, 44);
    put16(out, kMadeByUnix);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory_size);
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator gives the position of the record above, which starts right after the directory.
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  put16(out, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  put32(out, clamp32(directory_size));
  put32(out, clamp32(directory_offset));
  put16(out, 0);
  write_raw(out.data(), out.size());
  // fclose() writes out what is still buffered, so a full disk may show only here; it is checked
  // before the rename. file_ is cleared first so that the destructor does not close it again.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) throw FileError(output_.string() + ": cannot write: " + std::strerror(errno));
  std::error_code ec;
  std::filesystem::rename(temp_, output_, ec);
  if (ec) throw FileError(output_.string() + ": " + ec.message());
  // Set last: if the rename fails, the destructor still removes the ".part" file.
  finished_ = true;
}

}  // namespace vk::builder
