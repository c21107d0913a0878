/*
 * Gives read access to a ZIP archive through libzip, from a file or from bytes in memory, and
 * turns libzip's failures into the program's exceptions. The constructors end with an open handle
 * or throw; stat_member then finds a member, and read_member streams it in chunks to read, which
 * gathers a string, or to extract_to, which writes a file. One object owns the handle, and a
 * closed or moved-from archive finds no member and throws on reading.
 */
#include "vk/realm/zip_archive.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vk/errors.h"

namespace vk::realm {

namespace {

std::string zip_error_text(int code, int system_errno = 0) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  if (system_errno != 0) {
    zip_error_fini(&error);
    zip_error_init(&error);
    zip_error_set(&error, code, system_errno);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string member_label(const std::filesystem::path& archive, const std::string& name) {
  return archive.string() + ": member '" + name + "'";
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path) : path_(path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A path that does not exist sets ec too, so it ends here with the system's own message.
  if (ec) throw FileError(path.string() + ": " + ec.message());
  if (std::filesystem::is_directory(status)) throw FileError(path.string() + ": " + std::strerror(EISDIR));
  int code = 0;
  errno = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip_ == nullptr) {
    // errno was cleared before zip_open and is kept here, before the calls that build the message
    // can change it; zero means the system gave no reason, and libzip's text is used.
    int err = errno;
    switch (code) {
      case ZIP_ER_NOENT:
      case ZIP_ER_OPEN:
      case ZIP_ER_READ: throw FileError(path.string() + ": " + (err ? std::strerror(err) : zip_error_text(code)));
      case ZIP_ER_NOZIP: throw Error(path.string() + ": not a ZIP archive");
      default: throw Error(path.string() + ": damaged ZIP archive (" + zip_error_text(code) + ")");
    }
  }
}

// libzip reads from the caller's buffer without copying it (the 0 tells it not to free the buffer
// either), so bytes must outlive this object.
ZipArchive::ZipArchive(std::string_view bytes, const std::filesystem::path& path) : path_(path) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    zip_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A successful zip_open_from_source takes over the source; after a failure it still belongs to
    // the caller and has to be freed here.
    if (zip_ == nullptr) zip_source_free(source);
  }
  if (zip_ == nullptr) {
    const int code = zip_error_code_zip(&error);
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (code == ZIP_ER_NOZIP) throw Error(path.string() + ": not a ZIP archive");
    throw Error(path.string() + ": damaged ZIP archive (" + reason + ")");
  }
  zip_error_fini(&error);
}

ZipArchive::~ZipArchive() { close(); }

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : path_(std::move(other.path_)), zip_(other.zip_) {
  // Without this, both destructors would discard the same archive.
  other.zip_ = nullptr;
}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    zip_ = other.zip_;
    other.zip_ = nullptr;
  }
  return *this;
}

void ZipArchive::close() noexcept {
  if (zip_ != nullptr) {
    // zip_discard frees the archive without writing anything back; the null afterwards lets close
    // run again without effect.
    zip_discard(zip_);
    zip_ = nullptr;
  }
}

bool ZipArchive::contains(const std::string& name) const {
  return zip_ != nullptr && zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

// Throws for a closed archive, and KeyMissing for a name not found. A size in the result counts
// only if its bit in st.valid is set, which the callers test.
zip_stat_t ZipArchive::stat_member(const std::string& name) const {
  if (zip_ == nullptr) throw Error(path_.string() + ": archive is closed");
  zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) throw KeyMissing(name, path_.string() + ": no member '" + name + "'");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw Error(member_label(path_, name) + ": " + zip_strerror(zip_));
  }
  return st;
}

// The sink gets chunks of up to 1 MiB before the checksum and the final length are checked, so a
// caller must drop what it received if this throws.
template <class Sink>
void ZipArchive::read_member(const std::string& name, Sink&& sink) const {
  const zip_stat_t st = stat_member(name);
  zip_file_t* file = zip_fopen_index(zip_, st.index, 0);
  if (file == nullptr) throw Error(member_label(path_, name) + ": " + zip_strerror(zip_));
  std::vector<char> buffer(1 << 20);
  zip_uint64_t total = 0;
  for (;;) {
    // Reading on to the end is what makes libzip compare the CRC-32.
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      std::string reason = zip_file_strerror(file);
      zip_fclose(file);
      throw Error(member_label(path_, name) + ": " + reason);
    }
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    // With 10 bytes declared, a chunk that brings total to 12 is refused before the sink sees it.
    if ((st.valid & ZIP_STAT_SIZE) && total > st.size) {
      // Nothing past the declared size is taken: the checks made on it must hold.
      zip_fclose(file);
      throw Error(member_label(path_, name) + ": expands past its declared " + std::to_string(st.size) + " bytes");
    }
    try {
      sink(buffer.data(), static_cast<size_t>(n));
    } catch (...) {
      zip_fclose(file);
      throw;
    }
  }
  int close_code = zip_fclose(file);
  if (close_code != 0) throw Error(member_label(path_, name) + ": " + zip_error_text(close_code));
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size) {
    throw Error(member_label(path_, name) + ": " + std::to_string(total) + " bytes read, " + std::to_string(st.size) +
                " expected");
  }
}

ZipArchive::Sizes ZipArchive::sizes(const std::string& name) const {
  const zip_stat_t st = stat_member(name);
  return Sizes{(st.valid & ZIP_STAT_SIZE) ? st.size : 0, (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0};
}

std::string ZipArchive::read(const std::string& name, uint64_t max_bytes) const {
  const Sizes declared = sizes(name);
  // Tested before memory is reserved, so a huge declared size is refused without allocating for
  // it; a size equal to max_bytes passes.
  if (declared.size > max_bytes) {
    throw Error(member_label(path_, name) + ": declares " + std::to_string(declared.size) + " bytes, more than the " +
                std::to_string(max_bytes) + " such a member may hold");
  }
  std::string out;
  try {
    out.reserve(static_cast<size_t>(declared.size));
    read_member(name, [&](const char* data, size_t n) { out.append(data, n); });
  } catch (const std::bad_alloc&) {
    throw Error(member_label(path_, name) + ": not enough memory to read its " + std::to_string(declared.size) +
                " declared bytes");
  }
  return out;
}

// Opening target truncates an existing file, and a failure later in the copy leaves there what was
// written so far.
void ZipArchive::extract_to(const std::string& name, const std::filesystem::path& target) const {
  // The member is located before the target is touched, so a missing member leaves no file.
  if (!contains(name)) read_member(name, [](const char*, size_t) {});
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
  if (!out) throw FileError(target.string() + ": " + std::strerror(errno));
  read_member(name, [&](const char* data, size_t n) {
    if (std::fwrite(data, 1, n, out.get()) != n) throw FileError(target.string() + ": " + std::strerror(errno));
  });
  // Closed by hand because fclose flushes the last buffered bytes and can fail; the unique_ptr's
  // deleter would ignore that result.
  if (std::fclose(out.release()) != 0) throw FileError(target.string() + ": " + std::strerror(errno));
}

std::string read_zip_member(const std::filesystem::path& archive, const std::string& name) {
  return ZipArchive(archive).read(name);
}

}  // namespace vk::realm
