// Messages and JSON reports. The messages of one run are kept in one place
// for the whole process: a command runs once, on one thread, and its
// failure object carries what it said.
#include "cli/report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace morvek {
namespace {

// Built on first use and returned by reference, so what keep appends is what finish later reads.
std::string& said() {
  static std::string text;
  return text;
}

void keep(const char* line) {
  std::string& t = said();
  // Separates messages only where the previous one did not end its line: "a" then "b\n" is kept as
  // "a\nb\n".
  if (!t.empty() && t.back() != '\n') t += '\n';
  t += line;
}

// The formatted text, printed to stream and handed back.
std::string print(std::FILE* stream, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int len = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string line(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  std::vsnprintf(line.data(), line.size() + 1, fmt, again);
  va_end(again);
  std::fputs(line.c_str(), stream);
  return line;
}

}  // namespace

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  keep(print(stderr, fmt, ap).c_str());
  va_end(ap);
}

void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(stderr, fmt, ap);
  va_end(ap);
}

void report_line(std::FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print(stream, fmt, ap);
  va_end(ap);
}

void say_errno(const char* path, int err) {
  const std::string line = (path[0] != '\0' ? std::string(path) + ": " : std::string()) + std::strerror(err) + "\n";
  std::fputs(line.c_str(), stderr);
  keep(line.c_str());
  // Writing and allocating may change errno, so it is set last.
  errno = err;
}

// Reads p[0] before it looks at n, so n must be at least 1. ASCII gives 0 too: json_quoted handles
// printable bytes first and counts on 0 for the remaining controls. Lead bytes 0xC0 and 0xC1 could
// only start overlong forms and are refused.
std::size_t utf8_length(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // not overlong
    if (b == 0xED) hi = 0x9F;  // not a surrogate
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // not past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off by the end is refused without reading past
  // it.
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

std::string json_quoted(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  const auto escape = [&](unsigned char code) {
    out += "\\u00";
    out += HEX[code >> 4];
    out += HEX[code & 15];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t len = 1;
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else if (b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f') {
      out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : b == '\t' ? "\\t" : b == '\b' ? "\\b" : "\\f";
    } else if (len = b >= 0x80 ? utf8_length(p + i, n - i) : 0; len == 0) {
      escape(b);  // not UTF-8, or C0 or DEL
      len = 1;
    } else if (len == 2 && b == 0xC2 && p[i + 1] < 0xA0) {
      escape(p[i + 1]);  // C1: valid JSON, but a terminal may act on it
    } else {
      out.append(bytes.data() + i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

// Starts each member with its comma, whether or not it is the first; object drops the leading one,
// while finish needs it after "ok".
void json_fields::key(const char* k) {
  fields_ += ',';
  fields_ += json_quoted(k);
  fields_ += ':';
}

void json_fields::text(const char* k, std::string_view value) {
  key(k);
  fields_ += json_quoted(value);
}

void json_fields::number(const char* k, long long value) {
  key(k);
  fields_ += std::to_string(value);
}

void json_fields::unsigned_number(const char* k, unsigned long long value) {
  key(k);
  fields_ += std::to_string(value);
}

void json_fields::real(const char* k, double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  key(k);
  fields_ += buf;
}

void json_fields::flag(const char* k, bool value) {
  key(k);
  fields_ += value ? "true" : "false";
}

void json_fields::hex32(const char* k, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\"0x%08x\"", static_cast<unsigned>(value));
  key(k);
  fields_ += buf;
}

void json_fields::null(const char* k) {
  key(k);
  fields_ += "null";
}

void json_fields::raw(const char* k, std::string_view value) {
  key(k);
  fields_ += value;
}

std::string json_fields::object() const {
  std::string out = "{";
  // Skips the first member's comma: ,"a":1 becomes {"a":1}. The test is needed because append
  // throws when the start position lies past the end of an empty string.
  if (!fields_.empty()) out.append(fields_, 1);
  out += '}';
  return out;
}

std::string json_report::opening(int status) const {
  std::string out = "{\"command\":" + json_quoted(command_) + ",\"ok\":" + (status == 0 ? "true" : "false") +
                    ",\"schema\":" + std::to_string(JSON_SCHEMA);
  if (status != 0) {
    std::string message = verdict_.empty() ? said() : verdict_;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    out += ",\"message\":" + json_quoted(message);
  }
  out += fields_;
  return out;
}

int json_report::finish(int status) {
  // A usage error prints its message only, wherever it was found.
  if (!on_ || status == 2 || printed_) return status;
  printed_ = true;
  std::fputs((opening(status) + "}\n").c_str(), stream_);
  return status;
}

int json_report::finish(int status, const char* last_key, const std::function<bool(std::string&)>& more) {
  if (!on_ || status == 2 || printed_) return status;
  printed_ = true;
  std::string out = opening(status);
  out += ',';
  out += json_quoted(last_key);
  out += ':';
  // Each piece is printed as soon as it is made, so that a value of
  // gigabytes never stands in memory whole.
  for (bool going = true; going;) {
    going = more(out);
    if (!going) out += "}\n";
    std::fputs(out.c_str(), stream_);
    out.clear();
  }
  return status;
}

}  // namespace morvek
