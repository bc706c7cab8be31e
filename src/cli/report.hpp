// What the commands say: messages on standard error, report lines, and the
// one JSON object --json prints in place of a command's report lines. Every
// line the program prints goes through here. A message is written at once
// and kept as well, so that a failure's object can carry the same text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace morvek {

// fprintf to standard error, the text kept for the failure object.
[[gnu::format(printf, 1, 2)]] void say(const char* fmt, ...);
// perror's line for path and err (errno left as err), kept likewise.
void say_errno(const char* path, int err);
// A message on standard error that no failure object carries.
[[gnu::format(printf, 1, 2)]] void note(const char* fmt, ...);
// A report line (or lines) to stream; never kept.
[[gnu::format(printf, 2, 3)]] void report_line(std::FILE* stream, const char* fmt, ...);

// bytes as a JSON string, quotes included, that holds no raw control
// character. Printable ASCII stays as it is but for '"' and '\', which are
// escaped; \n, \r, \t, \b and \f are escaped so; other C0 controls, DEL and
// the C1 controls become \u00XX of their code point; other well-formed UTF-8
// stays as it is; a byte that is not part of well-formed UTF-8 becomes
// \u00XX of its value (a reader cannot tell it from the code point U+00XX,
// but every name gives valid JSON).
std::string json_quoted(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t n);

// The members of a JSON object, in the order they were added.
class json_fields {
 public:
  void text(const char* key, std::string_view value);
  void number(const char* key, long long value);
  void unsigned_number(const char* key, unsigned long long value);
  void real(const char* key, double value, int decimals);
  void flag(const char* key, bool value);
  void null(const char* key);
  void hex32(const char* key, std::uint32_t value);  // "0x" and 8 digits, as a string
  // value is JSON already (an array or an object).
  void raw(const char* key, std::string_view value);
  // The members as an object of their own.
  std::string object() const;

 protected:
  std::string fields_;  // each member with a ',' before it

 private:
  void key(const char* k);
};

// The version of the objects' vocabulary, in every object: it changes when
// a member is renamed or changes its meaning.
inline constexpr int JSON_SCHEMA = 1;

// A command's JSON object: "command", "ok" and "schema" first, then "message" on
// failure, then the fields in the order they were added. Nothing is printed
// unless on.
class json_report : public json_fields {
 public:
  json_report(const char* command, bool on) : command_(command), on_(on) {}
  bool on() const { return on_; }
  // A verdict that is a report line without --json: the failure's message
  // (else it is what was said on standard error).
  void fail(std::string_view message) { verdict_ = message; }
  // The stream the object goes to (standard output unless said otherwise).
  void to(std::FILE* stream) { stream_ = stream; }
  // Prints the object for a command that exits with status, and returns it.
  // Once printed, the object is not printed again.
  int finish(int status);
  // The same, with one more member last, last_key, whose value is written
  // in pieces as they are made: each call of more appends the next piece to
  // its string and says whether another follows.
  int finish(int status, const char* last_key, const std::function<bool(std::string&)>& more);

 private:
  std::string opening(int status) const;  // the object up to its last member

  const char* command_;
  bool on_;
  std::FILE* stream_ = stdout;
  std::string verdict_;
  bool printed_ = false;
};

}  // namespace morvek
