/*
 * Builds small PDF, EPUB and PNG inputs byte by byte, so tests need no stored sample files. Both
 * PDF functions share one builder, which takes an optional security object and passes the title
 * and page contents through it. The EPUB writer first gathers all members in memory, then hands
 * them to libzip. The PNG holds only a header and some trailing bytes, enough for code that reads
 * its type and size.
 */
#include "vk/testing/builder/test_documents.h"

#include "vk/fs.h"

#include <openssl/evp.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vk::builder::testing {

void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  vk::fs::write_file(file, bytes);
}

namespace {

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    // Parentheses delimit a PDF string and a backslash escapes, so "a(b)" is written as (a\(b\)).
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

namespace {

// The standard security handler at its simplest (revision 2: RC4 with a 40-bit key),
// as a writer that protects a document with passwords makes it.
class Rc4Security {
 public:
  // The order of steps matters: the file key hashes the padded user password, the owner entry, the
  // permissions and the id, and a reader repeats exactly that from the values in the file. So id_
  // is set first and owner_entry_ before key_. An empty owner password falls back to the user's.
  // Keys are the first 5 bytes of a hash, which is 40 bits.
  Rc4Security(const std::string& user_password, const std::string& owner_password) : id_(md5("a fixed document id")) {
    const std::string owner_key = md5(padded(owner_password.empty() ? user_password : owner_password)).substr(0, 5);
    owner_entry_ = rc4(owner_key, padded(user_password));
    std::string permissions;
    // Low byte first: -44 is 0xFFFFFFD4, so the bytes are D4 FF FF FF.
    for (int i = 0; i < 4; ++i)
      permissions += static_cast<char>((static_cast<uint32_t>(kPermissions) >> (8 * i)) & 0xFF);
    key_ = md5(padded(user_password) + owner_entry_ + permissions + id_).substr(0, 5);
    // The padding alone, encrypted with the file key; a reader compares its own result with this
    // to tell whether a password fits.
    user_entry_ = rc4(key_, padded(""));
  }

  // A string or stream of object `number` (generation 0), encrypted with that object's key.
  std::string encrypt(int number, std::string_view data) const {
    std::string object_key = key_;
    // The object key is the file key, three bytes of the number with the lowest first, and two
    // zero bytes for the generation. Object 6 adds 06 00 00 00 00. The hash is cut to 10 bytes,
    // the 5 of the file key plus 5.
    for (int i = 0; i < 3; ++i) object_key += static_cast<char>((number >> (8 * i)) & 0xFF);
    object_key += std::string(2, '\0');
    return rc4(md5(object_key).substr(0, 10), data);
  }

  std::string dictionary() const {
    return "<< /Filter /Standard /V 1 /R 2 /O " + hex(owner_entry_) + " /U " + hex(user_entry_) + " /P " +
           std::to_string(kPermissions) + " >>";
  }
  std::string id() const { return "[" + hex(id_) + " " + hex(id_) + "]"; }

  static std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "<";
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out + ">";
  }

 private:
  static constexpr int32_t kPermissions = -44;  // printing and copying not allowed

  static std::string padded(const std::string& password) {
    static constexpr unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    // Always gives 32 bytes: "abc" is followed by the first 29 bytes of the padding, an empty
    // password gives the whole padding, and a longer password is cut.
    return (password + std::string(reinterpret_cast<const char*>(kPad), sizeof kPad)).substr(0, 32);
  }
  static std::string md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
      throw std::runtime_error("MD5 failed");
    return std::string(reinterpret_cast<const char*>(digest), size);
  }
  // The state is rebuilt on each call, so strings are encrypted independently and calling it again
  // with the same key decrypts. Output is as long as the input. The key must not be empty, since
  // its size is a divisor.
  static std::string rc4(std::string_view key, std::string_view data) {
    unsigned char state[256];
    for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
      j = (j + state[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
      std::swap(state[i], state[j]);
    }
    std::string out(data);
    for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
      i = (i + 1) & 0xFF;
      j = (j + state[i]) & 0xFF;
      std::swap(state[i], state[j]);
      out[n] = static_cast<char>(out[n] ^ state[(state[i] + state[j]) & 0xFF]);
    }
    return out;
  }

  std::string id_, owner_entry_, user_entry_, key_;
};

std::string pdf_with(const std::vector<std::vector<std::string>>& pages, const std::string& title,
                     const Rc4Security* security) {
  // Objects: 1 catalog, 2 page tree, 3 font, 4 info, then a page and its content each;
  // last the encryption dictionary, when there is one (never encrypted itself).
  auto string_of = [&](int number, const std::string& text) {
    return security ? Rc4Security::hex(security->encrypt(number, text)) : pdf_string(text);
  };
  // An object's number is its position in this list plus one, so the order of the pushes must
  // match the references written in the text. Page i is object 5 + 2i and its content 6 + 2i: two
  // pages take 5, 6 and 7, 8.
  std::vector<std::string> objects;
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back(title.empty() ? "<< >>" : "<< /Title " + string_of(4, title) + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string content = "BT /F1 12 Tf 16 TL 72 740 Td";
    // Lines are written as plain strings even in an encrypted file, because the whole content
    // stream is encrypted afterwards and must not be encrypted twice.
    for (const std::string& line : pages[i]) content += " " + pdf_string(line) + " Tj T*";
    content += " ET";
    const int content_number = static_cast<int>(6 + 2 * i);
    if (security) content = security->encrypt(content_number, content);
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(content_number) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  if (security) objects.push_back(security->dictionary());
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the cross-reference table needs the byte where
    // each object starts.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, which is why a space stands before the newline: 10
    // digits, space, 5 digits, space, n, space, newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R";
  // The encryption dictionary was pushed last, so its number equals the object count. The id has
  // to be in the trailer because the file key was derived from it.
  if (security) pdf += " /Encrypt " + std::to_string(objects.size()) + " 0 R /ID " + security->id();
  pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace

std::string tiny_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& title) {
  return pdf_with(pages, title, nullptr);
}

std::string encrypted_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& user_password,
                          const std::string& owner_password, const std::string& title) {
  const Rc4Security security(user_password, owner_password);
  return pdf_with(pages, title, &security);
}

// The title and chapter markup go into the XML unescaped, so callers must pass text that is
// already well formed there. Throws runtime_error when the archive cannot be created, filled or
// written.
void write_epub(const std::filesystem::path& file, const std::string& title,
                const std::vector<EpubChapterSource>& chapters,
                const std::vector<std::pair<std::string, std::string>>& images) {
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("mimetype", "application/epub+zip");
  members.emplace_back("META-INF/container.xml",
                       "<?xml version=\"1.0\"?><container version=\"1.0\" "
                       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                       "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                       "</rootfiles></container>");
  std::string manifest, spine;
  // Ids come from the chapter's index, not its place in the manifest, so the spine can still list
  // c0, c1, c2 in reading order.
  for (size_t i = chapters.size(); i-- > 0;) {
    manifest += "<item id=\"c" + std::to_string(i) + "\" href=\"" + chapters[i].file +
                "\" media-type=\"application/xhtml+xml\"/>";
  }
  for (size_t i = 0; i < chapters.size(); ++i) spine += "<itemref idref=\"c" + std::to_string(i) + "\"/>";
  members.emplace_back("OEBPS/content.opf",
                       "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
                           title + "</dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine +
                           "</spine></package>");
  for (const EpubChapterSource& c : chapters) {
    members.emplace_back("OEBPS/" + c.file,
                         "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title +
                             "</title></head><body>" + c.xhtml + "</body></html>");
  }
  for (const auto& [name, bytes] : images) members.emplace_back("OEBPS/" + name, bytes);

  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) throw std::runtime_error("cannot create " + file.string());
  for (const auto& [name, bytes] : members) {
    // The final 0 leaves ownership of the bytes here. libzip reads them only in zip_close, so
    // members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(zip);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write " + file.string());
}

std::string png_of_size(int width, int height, const std::string& tail) {
  // Explicit lengths are needed for the literals with zero bytes, which would otherwise end at the
  // first zero.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (int v : {width, height}) {
    // Highest byte first: 640 becomes 00 00 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  }
  // Five header bytes complete the 13 announced above (0x0d), after 8 for the size. The checksum
  // is left as zeros, so this suits only readers that do not verify it.
  png += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return png + tail;
}

}  // namespace vk::builder::testing
