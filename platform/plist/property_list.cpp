#include "platform/plist/property_list.h"

#include <iconv.h>
#include <openssl/evp.h>

#include <string.h>  // explicit_bzero

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <pugixml.hpp>

namespace krv::platform {

namespace {

constexpr int64_t kUnixTo2001 = 978307200;  // seconds from 1970-01-01 to 2001-01-01

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// ---------------------------------------------------------------------------
// Text helpers

bool convert(const char* to, const char* from, const char* in, size_t inSize, std::string* out) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->assign(inSize * 2 + 8, '\0');
  char* src = const_cast<char*>(in);
  char* dst = out->data();
  size_t left = inSize, room = out->size();
  const size_t r = ::iconv(cd, &src, &left, &dst, &room);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || left != 0) return false;
  out->resize(out->size() - room);
  return true;
}

bool isAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

WipedString base64Encode(const PlistValue::Data& data) {
  WipedString out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool base64Decode(const char* text, PlistValue::Data* out) {
  WipedString clean;
  for (const char* p = text; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') clean.push_back(*p);
  }
  if (clean.size() % 4 != 0) return false;
  out->assign(clean.size() / 4 * 3 + 3, 0);
  const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return false;
  size_t size = static_cast<size_t>(n);
  // The block decoder counts the padding as zero bytes; take them off again.
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && size > 0; --i) --size;
  out->resize(size);
  return true;
}

bool parseDate(const char* text, PlistDate* out) {
  int y, mo, d, h, mi, s;
  char z = 0;
  int consumed = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &z, &consumed) != 7 ||
      z != 'Z' || text[consumed] != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      s > 60) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  out->secondsSince2001 = static_cast<double>(::timegm(&tm) - kUnixTo2001);
  return true;
}

// The dates the XML form can write: the years 1 to 9999, in seconds since 2001.
constexpr double kFirstWritableDate = -63113904000.0;  // 0001-01-01T00:00:00Z
constexpr double kLastWritableDate = 252423993599.0;   // 9999-12-31T23:59:59Z

std::string formatDate(const PlistDate& date) {
  // A date read from a binary list may be any double: outside the writable
  // years (or not a number) it is written as the nearest one it can be.
  double seconds = std::floor(date.secondsSince2001);
  if (!(seconds >= kFirstWritableDate)) seconds = kFirstWritableDate;
  if (seconds > kLastWritableDate) seconds = kLastWritableDate;
  const auto t = static_cast<time_t>(seconds) + kUnixTo2001;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// ---------------------------------------------------------------------------
// XML form

// pugixml's blocks (the copy of the text it parses, the text of the nodes
// it writes) are wiped before they are freed. Its allocator is global, and
// this file is its only user: installed before the first document is made.
constexpr size_t kXmlBlockHeader = alignof(std::max_align_t);

void* allocateXmlBlock(size_t size) {
  auto* block = static_cast<unsigned char*>(::operator new(size + kXmlBlockHeader, std::nothrow));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kXmlBlockHeader;
}

void freeXmlBlock(void* p) {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kXmlBlockHeader;
  size_t size;
  std::memcpy(&size, block, sizeof size);
  ::explicit_bzero(p, size);
  ::operator delete(block);
}

void useWipedXmlMemory() {
  static const bool installed = [] {
    pugi::set_memory_management_functions(allocateXmlBlock, freeXmlBlock);
    return true;
  }();
  (void)installed;
}

// Collects the saved document in a wiped buffer.
struct WipedXmlWriter : pugi::xml_writer {
  WipedBytes out;
  void write(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
  }
};

struct XmlReader {
  std::string* error;
  size_t nodes = 0;

  bool read(const pugi::xml_node& node, int depth, PlistValue* out) {
    if (depth > kPlistMaxDepth || ++nodes > kPlistMaxNodes) return fail("property list too deep or too large");
    const std::string name = node.name();
    const char* text = node.child_value();
    if (name == "dict") {
      PlistValue::Dictionary dict;
      for (pugi::xml_node k = node.first_child(); k; k = k.next_sibling()) {
        if (k.type() != pugi::node_element) continue;
        if (std::string(k.name()) != "key") return fail("dictionary entry without key");
        pugi::xml_node v = k.next_sibling();
        while (v && v.type() != pugi::node_element) v = v.next_sibling();
        if (!v) return fail("dictionary key without value");
        PlistValue value;
        if (!read(v, depth + 1, &value)) return false;
        dict[k.child_value()] = std::move(value);
        k = v;
      }
      *out = std::move(dict);
    } else if (name == "array") {
      PlistValue::Array array;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        PlistValue value;
        if (!read(c, depth + 1, &value)) return false;
        array.push_back(std::move(value));
      }
      *out = std::move(array);
    } else if (name == "string") {
      *out = std::string(text);
    } else if (name == "data") {
      PlistValue::Data data;
      if (!base64Decode(text, &data)) return fail("invalid base64 data");
      *out = std::move(data);
    } else if (name == "integer") {
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(text, &end, 10);
      if (errno != 0 || end == text || *end != '\0') return fail("invalid integer");
      *out = static_cast<int64_t>(v);
    } else if (name == "real") {
      char* end = nullptr;
      const double v = std::strtod(text, &end);
      if (end == text || *end != '\0') return fail("invalid real");
      *out = v;
    } else if (name == "date") {
      PlistDate date;
      if (!parseDate(text, &date)) return fail("invalid date");
      *out = date;
    } else if (name == "true" || name == "false") {
      *out = name == "true";
    } else {
      return fail("unknown element <" + name + ">");
    }
    return true;
  }

  bool fail(const std::string& text) {
    setError(error, text);
    return false;
  }
};

Status fromXml(std::span<const uint8_t> bytes, PlistValue* out, std::string* error) {
  useWipedXmlMemory();
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                      pugi::encoding_utf8);
  if (!parsed) {
    setError(error, std::string("XML error: ") + parsed.description());
    return kStatusFail;
  }
  pugi::xml_node root = doc.child("plist");
  pugi::xml_node top = root.first_child();
  while (top && top.type() != pugi::node_element) top = top.next_sibling();
  if (!root || !top) {
    setError(error, "not a property list");
    return kStatusFail;
  }
  XmlReader reader{error};
  PlistValue value;
  if (!reader.read(top, 0, &value)) return kStatusFail;
  *out = std::move(value);
  return kStatusSuccess;
}

void writeXml(const PlistValue& value, pugi::xml_node parent) {
  const auto& s = value.storage();
  if (const bool* b = std::get_if<bool>(&s)) {
    parent.append_child(*b ? "true" : "false");
  } else if (const int64_t* i = std::get_if<int64_t>(&s)) {
    parent.append_child("integer").text().set(static_cast<long long>(*i));
  } else if (const double* r = std::get_if<double>(&s)) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", *r);
    parent.append_child("real").text().set(buf);
  } else if (const PlistDate* d = std::get_if<PlistDate>(&s)) {
    parent.append_child("date").text().set(formatDate(*d).c_str());
  } else if (const std::string* str = std::get_if<std::string>(&s)) {
    parent.append_child("string").append_child(pugi::node_pcdata).set_value(str->c_str());
  } else if (const auto* data = std::get_if<PlistValue::Data>(&s)) {
    parent.append_child("data").text().set(base64Encode(*data).c_str());
  } else if (const auto* array = std::get_if<PlistValue::Array>(&s)) {
    pugi::xml_node node = parent.append_child("array");
    for (const auto& v : *array) writeXml(v, node);
  } else if (const auto* dict = std::get_if<PlistValue::Dictionary>(&s)) {
    pugi::xml_node node = parent.append_child("dict");
    for (const auto& [k, v] : *dict) {
      node.append_child("key").append_child(pugi::node_pcdata).set_value(k.c_str());
      writeXml(v, node);
    }
  }
}

// ---------------------------------------------------------------------------
// Binary form

constexpr char kBinaryMagic[] = "bplist00";

uint64_t readBe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct BinaryReader {
  std::span<const uint8_t> bytes;
  std::string* error;
  size_t offsetSize = 0, refSize = 0;
  uint64_t objectCount = 0, tableOffset = 0;
  size_t nodes = 0;

  bool fail(const std::string& text) {
    setError(error, text);
    return false;
  }

  bool offsetOf(uint64_t ref, uint64_t* out) {
    if (ref >= objectCount) return fail("object reference out of range");
    const uint64_t at = tableOffset + ref * offsetSize;
    *out = readBe(bytes.data() + at, offsetSize);
    if (*out < 8 || *out >= tableOffset) return fail("object offset out of range");
    return true;
  }

  // Reads the length that follows a marker whose low nibble is 0xF.
  bool length(uint64_t* pos, uint8_t marker, uint64_t* out) {
    const uint8_t nibble = marker & 0x0F;
    if (nibble != 0x0F) {
      *out = nibble;
      return true;
    }
    if (*pos >= tableOffset) return fail("truncated length");
    const uint8_t intMarker = bytes[*pos];
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) return fail("invalid length");
    const size_t n = size_t{1} << (intMarker & 0x0F);
    if (*pos + 1 + n > tableOffset) return fail("truncated length");
    *out = readBe(bytes.data() + *pos + 1, n);
    *pos += 1 + n;
    return true;
  }

  bool read(uint64_t ref, int depth, PlistValue* out) {
    if (depth > kPlistMaxDepth || ++nodes > kPlistMaxNodes) return fail("property list too deep or too large");
    uint64_t pos = 0;
    if (!offsetOf(ref, &pos)) return false;
    const uint8_t marker = bytes[pos++];
    const uint64_t room = tableOffset - pos;  // bytes an object may take
    switch (marker & 0xF0) {
      case 0x00:
        if (marker == 0x08 || marker == 0x09) {
          *out = marker == 0x09;
          return true;
        }
        return fail("unsupported object");
      case 0x10: {
        const size_t n = size_t{1} << (marker & 0x0F);
        if ((marker & 0x0F) > 3 || n > room) return fail("invalid integer");
        *out = static_cast<int64_t>(readBe(bytes.data() + pos, n));
        return true;
      }
      case 0x20: {
        const size_t n = size_t{1} << (marker & 0x0F);
        if ((n != 4 && n != 8) || n > room) return fail("invalid real");
        const uint64_t bits = readBe(bytes.data() + pos, n);
        if (n == 4) {
          float f;
          const auto b32 = static_cast<uint32_t>(bits);
          std::memcpy(&f, &b32, 4);
          *out = static_cast<double>(f);
        } else {
          double d;
          std::memcpy(&d, &bits, 8);
          *out = d;
        }
        return true;
      }
      case 0x30: {
        if (marker != 0x33 || room < 8) return fail("invalid date");
        const uint64_t bits = readBe(bytes.data() + pos, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        *out = PlistDate{d};
        return true;
      }
      case 0x40:
      case 0x50:
      case 0x60: {
        uint64_t count = 0;
        if (!length(&pos, marker, &count)) return false;
        const uint64_t size = (marker & 0xF0) == 0x60 ? count * 2 : count;
        if (count > tableOffset || size > tableOffset - pos) return fail("object runs past the end");
        const char* p = reinterpret_cast<const char*>(bytes.data() + pos);
        if ((marker & 0xF0) == 0x40) {
          *out = PlistValue::Data(bytes.data() + pos, bytes.data() + pos + size);
        } else if ((marker & 0xF0) == 0x50) {
          std::string s(p, size);
          if (!isAscii(s)) return fail("invalid ASCII string");
          *out = std::move(s);
        } else {
          std::string s;
          if (!convert("UTF-8", "UTF-16BE", p, size, &s)) return fail("invalid UTF-16 string");
          *out = std::move(s);
        }
        return true;
      }
      case 0xA0:
      case 0xD0: {
        uint64_t count = 0;
        if (!length(&pos, marker, &count)) return false;
        const bool dict = (marker & 0xF0) == 0xD0;
        const uint64_t refs = dict ? count * 2 : count;
        if (count > tableOffset || refs * refSize > tableOffset - pos) return fail("object runs past the end");
        if (dict) {
          PlistValue::Dictionary d;
          for (uint64_t i = 0; i < count; ++i) {
            PlistValue key, value;
            if (!read(readBe(bytes.data() + pos + i * refSize, refSize), depth + 1, &key)) return false;
            if (!key.is<std::string>()) return fail("dictionary key is not a string");
            if (!read(readBe(bytes.data() + pos + (count + i) * refSize, refSize), depth + 1, &value)) {
              return false;
            }
            d[*key.as<std::string>()] = std::move(value);
          }
          *out = std::move(d);
        } else {
          PlistValue::Array a;
          for (uint64_t i = 0; i < count; ++i) {
            PlistValue value;
            if (!read(readBe(bytes.data() + pos + i * refSize, refSize), depth + 1, &value)) return false;
            a.push_back(std::move(value));
          }
          *out = std::move(a);
        }
        return true;
      }
      default:
        return fail("unsupported object");
    }
  }
};

Status fromBinary(std::span<const uint8_t> bytes, PlistValue* out, std::string* error) {
  if (bytes.size() < 8 + 32 + 1) {
    setError(error, "binary property list too short");
    return kStatusFail;
  }
  BinaryReader r{bytes, error};
  const uint8_t* trailer = bytes.data() + bytes.size() - 32;
  r.offsetSize = trailer[6];
  r.refSize = trailer[7];
  r.objectCount = readBe(trailer + 8, 8);
  const uint64_t top = readBe(trailer + 16, 8);
  r.tableOffset = readBe(trailer + 24, 8);
  const uint64_t end = bytes.size() - 32;
  if (r.offsetSize < 1 || r.offsetSize > 8 || r.refSize < 1 || r.refSize > 8 || r.tableOffset < 9 ||
      r.tableOffset > end || r.objectCount == 0 || r.objectCount > (end - r.tableOffset) / r.offsetSize ||
      top >= r.objectCount) {
    setError(error, "invalid binary property list trailer");
    return kStatusFail;
  }
  PlistValue value;
  if (!r.read(top, 0, &value)) return kStatusFail;
  *out = std::move(value);
  return kStatusSuccess;
}

class BinaryWriter {
 public:
  bool build(const PlistValue& root) {
    return add(root) >= 0;
  }

  std::vector<uint8_t> finish() {
    const size_t count = objects_.size();
    const size_t refSize = count < 256 ? 1 : count < 65536 ? 2 : 4;
    std::vector<uint8_t> out(kBinaryMagic, kBinaryMagic + 8);
    std::vector<uint64_t> offsets;
    for (const auto& o : objects_) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.bytes.begin(), o.bytes.end());
      for (size_t ref : o.refs) putBe(out, ref, refSize);
    }
    const uint64_t tableOffset = out.size();
    const size_t offsetSize = tableOffset < 256 ? 1 : tableOffset < 65536 ? 2 : tableOffset < (1ull << 32) ? 4 : 8;
    for (uint64_t off : offsets) putBe(out, off, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    putBe(out, count, 8);
    putBe(out, 0, 8);
    putBe(out, tableOffset, 8);
    return out;
  }

 private:
  struct Object {
    std::vector<uint8_t> bytes;  // marker and inline content
    std::vector<size_t> refs;    // references written after the content
  };

  static void putBe(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t i = n; i > 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
  }

  static void header(std::vector<uint8_t>& out, uint8_t kind, uint64_t count) {
    if (count < 15) {
      out.push_back(static_cast<uint8_t>(kind | count));
      return;
    }
    out.push_back(static_cast<uint8_t>(kind | 0x0F));
    out.push_back(0x13);
    putBe(out, count, 8);
  }

  long addString(const std::string& s) {
    Object o;
    if (isAscii(s)) {
      header(o.bytes, 0x50, s.size());
      o.bytes.insert(o.bytes.end(), s.begin(), s.end());
    } else {
      std::string utf16;
      if (!convert("UTF-16BE", "UTF-8", s.data(), s.size(), &utf16)) return -1;
      header(o.bytes, 0x60, utf16.size() / 2);
      o.bytes.insert(o.bytes.end(), utf16.begin(), utf16.end());
    }
    objects_.push_back(std::move(o));
    return static_cast<long>(objects_.size() - 1);
  }

  long add(const PlistValue& value) {
    const auto& s = value.storage();
    if (const std::string* str = std::get_if<std::string>(&s)) return addString(*str);
    const size_t index = objects_.size();
    objects_.emplace_back();
    Object o;
    if (const bool* b = std::get_if<bool>(&s)) {
      o.bytes.push_back(*b ? 0x09 : 0x08);
    } else if (const int64_t* i = std::get_if<int64_t>(&s)) {
      o.bytes.push_back(0x13);
      putBe(o.bytes, static_cast<uint64_t>(*i), 8);
    } else if (const double* r = std::get_if<double>(&s)) {
      uint64_t bits;
      std::memcpy(&bits, r, 8);
      o.bytes.push_back(0x23);
      putBe(o.bytes, bits, 8);
    } else if (const PlistDate* d = std::get_if<PlistDate>(&s)) {
      uint64_t bits;
      std::memcpy(&bits, &d->secondsSince2001, 8);
      o.bytes.push_back(0x33);
      putBe(o.bytes, bits, 8);
    } else if (const auto* data = std::get_if<PlistValue::Data>(&s)) {
      header(o.bytes, 0x40, data->size());
      o.bytes.insert(o.bytes.end(), data->begin(), data->end());
    } else if (const auto* array = std::get_if<PlistValue::Array>(&s)) {
      header(o.bytes, 0xA0, array->size());
      for (const auto& v : *array) {
        const long ref = add(v);
        if (ref < 0) return -1;
        o.refs.push_back(static_cast<size_t>(ref));
      }
    } else if (const auto* dict = std::get_if<PlistValue::Dictionary>(&s)) {
      header(o.bytes, 0xD0, dict->size());
      std::vector<size_t> values;
      for (const auto& [k, v] : *dict) {
        const long kr = addString(k);
        const long vr = kr < 0 ? -1 : add(v);
        if (vr < 0) return -1;
        o.refs.push_back(static_cast<size_t>(kr));
        values.push_back(static_cast<size_t>(vr));
      }
      o.refs.insert(o.refs.end(), values.begin(), values.end());
    }
    objects_[index] = std::move(o);
    return static_cast<long>(index);
  }

  std::vector<Object> objects_;
};

}  // namespace

Status plistFromBytes(std::span<const uint8_t> bytes, PlistValue* out, std::string* error) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kBinaryMagic, 8) == 0) return fromBinary(bytes, out, error);
  return fromXml(bytes, out, error);
}

WipedBytes plistToXml(const PlistValue& value) {
  useWipedXmlMemory();
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("plist");
  root.append_attribute("version") = "1.0";
  writeXml(value, root);
  WipedXmlWriter writer;
  static constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  writer.write(kDeclaration, sizeof kDeclaration - 1);
  doc.save(writer, "\t", pugi::format_default | pugi::format_no_declaration);
  return std::move(writer.out);
}

Status plistToBinary(const PlistValue& value, std::vector<uint8_t>* out) {
  BinaryWriter writer;
  if (!writer.build(value)) return kStatusFail;
  *out = writer.finish();
  return kStatusSuccess;
}

}  // namespace krv::platform
