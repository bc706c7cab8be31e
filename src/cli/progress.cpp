/*
 * Throttles and formats a status line that a callback drives. The callback captures this, so the
 * object must outlive its use; an unwanted line hands out an empty function instead. An update
 * returns early until both waiting times have passed, then overwrites the line from its first
 * column and clears what a longer one left behind. shown_ records whether text is on the screen,
 * so that erase, which the destructor also runs, prints nothing when there is none.
 */
#include "cli/progress.hpp"

#include <cstdio>
#include <string>

#include "cli/settings.hpp"
#include "platform/system.hpp"

namespace morvek {
namespace {

// A command this quick is over before a line would help; redrawing more
// often than this only costs the terminal.
constexpr double QUIET_START_S = 1.0;
constexpr double REDRAW_S = 0.25;

// "1:05" or "2:01:05".
std::string clock_text(double seconds) {
  // Rounds before splitting into fields, so 59.7 gives "1:00" and not "0:60".
  const auto s = static_cast<unsigned long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
  return buf;
}

}  // namespace

bool progress_wanted(std::int32_t choice) { return choice > 0 || (choice == 0 && stderr_is_terminal()); }

progress_line::progress_line(bool wanted) : wanted_(wanted), start_(now_s()) {}

progress_fn progress_line::callback() {
  if (!wanted_) return {};
  return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

void progress_line::update(std::uint64_t done, std::uint64_t total) {
  if (!wanted_) return;
  const double now = now_s(), elapsed = now - start_;
  if (elapsed < QUIET_START_S || (shown_ && now - drawn_at_ < REDRAW_S)) return;
  drawn_at_ = now;
  const double rate = mb_per_s(done, elapsed);
  char line[160];
  // A done beyond total would wrap the unsigned subtraction below, so it takes the same form as an
  // unknown length.
  if (total != 0 && done <= total) {
    // Megabytes over MB/s are seconds: 50 MB left at 20 MB/s is 2.5, shown as "0:03".
    const double left = rate > 0 ? static_cast<double>(total - done) / 1e6 / rate : 0;
    std::snprintf(line, sizeof line, "\r%.1f / %.1f MB (%.0f%%)  %.1f MB/s  %s left\x1b[K", done / 1e6, total / 1e6,
                  percent(done, total), rate, rate > 0 ? clock_text(left).c_str() : "?");
  } else {
    std::snprintf(line, sizeof line, "\r%.1f MB  %.1f MB/s\x1b[K", done / 1e6, rate);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  shown_ = true;
}

void progress_line::erase() {
  if (!shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace morvek
