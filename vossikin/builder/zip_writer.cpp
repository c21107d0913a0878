#include "vk/builder/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include "vk/errors.h"

namespace vk::builder {

namespace {

// 1980-01-01 00:00:00, the first moment a ZIP timestamp can hold.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// zlib's default level: libzip's own default (0) means the slow maximum.
constexpr zip_uint32_t kDeflateLevel = 6;
// A regular file, rw-r--r--, as seen from Unix.
constexpr zip_uint32_t kAttributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

}  // namespace

ZipWriter::ZipWriter(std::filesystem::path output) : output_(std::move(output)) {}

ZipWriter::~ZipWriter() = default;

void ZipWriter::add_bytes(const std::string& name, std::string bytes) {
  members_.push_back(std::make_unique<Member>(Member{name, std::move(bytes), {}}));
}

void ZipWriter::add_file(const std::string& name, const std::filesystem::path& file) {
  members_.push_back(std::make_unique<Member>(Member{name, {}, file}));
}

void ZipWriter::finish() {
  int code = 0;
  zip_t* zip = zip_open(output_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw FileError(output_.string() + ": " + reason);
  }
  auto fail = [&](const std::string& what) {
    std::string reason = zip_strerror(zip);
    zip_discard(zip);
    throw Error(output_.string() + ": " + what + ": " + reason);
  };
  for (const auto& m : members_) {
    zip_source_t* source = m->file.empty() ? zip_source_buffer(zip, m->bytes.data(), m->bytes.size(), 0)
                                           : zip_source_file(zip, m->file.c_str(), 0, -1);
    if (source == nullptr) fail(m->file.empty() ? m->name : m->file.string());
    const zip_int64_t index = zip_file_add(zip, m->name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(m->name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 || zip_file_set_dostime(zip, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, kAttributes) != 0) {
      fail(m->name);
    }
  }
  if (zip_close(zip) != 0) fail("writing");
}

}  // namespace vk::builder
