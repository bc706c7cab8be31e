// The commands that move files: create, extract, list and test. Each opens
// its input and output, hands them to the container a window of slices at a
// time, and turns outcomes into the report lines, messages and exit
// statuses.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/clock.hpp"
#include "cli/input.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/settings.hpp"
#include "container/container.hpp"
#include "engine/codec_table.hpp"

namespace morvek {
namespace {

using ull = unsigned long long;

void report_errno(const char* path, int err) {
  errno = err;
  std::perror(path);
}

const char* container_label(std::int32_t kind) { return kind == ARC_MORVEK01 ? "MORVEK01" : "legacy-MRVK1"; }

bool open_or_report(const char* path, input_file& in, std::int32_t threads) {
  if (in.open(path, threads)) return true;
  std::perror(path);
  return false;
}

// The report for an input that shrank while it was mapped: what a read cut
// short gives.
bool cut_short(const char* path, const input_file& in) {
  if (!in.truncated()) return false;
  report_errno(path, EIO);
  return true;
}

// An input rewritten while it was read: what came of it may be neither its
// old nor its new contents, and nothing is written.
bool changed_under(const char* path, const input_file& in) {
  if (!in.changed()) return false;
  std::fprintf(stderr, "%s: file changed while it was read\n", path);
  return true;
}

// The failures of reading an archive that every command reports alike; true
// when one was reported.
bool read_failure(const char* path, const input_file& in, const restore_outcome& r) {
  if (cut_short(path, in)) return true;
  if (r.status == restore_status::input_failed) {
    report_errno(path, in.error() != 0 ? in.error() : EIO);
    return true;
  }
  if (r.status == restore_status::no_memory) {
    report_errno(path, ENOMEM);
    return true;
  }
  return false;
}

// A build refused for its slice count: the usual message, then why. count
// is the plan's, where the input's length gave one (else 0).
void too_many_slices(std::uint64_t count) {
  std::fprintf(stderr, "compress failed\n");
  if (count != 0)
    std::fprintf(stderr, "%llu slices: an archive holds at most %llu; use a larger --slice-size\n",
                 static_cast<ull>(count), static_cast<ull>(MAX_SLICES));
  else
    std::fprintf(stderr, "more than %llu slices: an archive holds no more; use a larger --slice-size\n",
                 static_cast<ull>(MAX_SLICES));
}

// A report goes where the restored bytes do not: to standard error when
// they go to standard output.
FILE* report_stream(const output_file& out) { return out.is_stdout() ? stderr : stdout; }

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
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
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

// The stored name as it may reach a terminal: it comes from the archive, so
// control characters (C0, DEL, and C1 however encoded) and bytes that are
// not UTF-8 are written as escapes, and no name can move the cursor, recolour
// or clear the screen, or start a line of its own. Printable names, UTF-8
// included, are written as they are.
std::string shown_name(const char* name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  const auto escape = [&](unsigned char b) {
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 15];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  const std::size_t n = std::strlen(name);
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
    } else if (b == '\n' || b == '\r' || b == '\t') {
      out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
      ++i;
    } else if (const std::size_t len = b >= 0x80 ? utf8_length(p + i, n - i) : 0; len == 0) {
      escape(b);
      ++i;
    } else if (len == 2 && b == 0xC2 && p[i + 1] < 0xA0) {  // U+0080 to U+009F
      escape(p[i]);
      escape(p[i + 1]);
      i += 2;
    } else {
      out.append(name + i, len);
      i += len;
    }
  }
  return out;
}

// The header line of list and test, once the archive has parsed.
std::string header_line(const char* path, const arc_info& info, std::uint64_t image_len) {
  const std::string name = shown_name(info.name);
  const auto print = [&](char* buf, std::size_t room) {
    return std::snprintf(buf, room, "%s: %s slices=%d orig=%llu codec=%s archive=%llu ratio=%.2f%%%s%s\n", path,
                         container_label(info.kind), info.nslices, static_cast<ull>(info.orig_size),
                         codec_name(info.codec), static_cast<ull>(image_len), percent(image_len, info.orig_size),
                         info.name[0] ? " name=" : "", name.c_str());
  };
  const int len = print(nullptr, 0);
  std::string line(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  print(line.data(), line.size() + 1);
  return line;
}

// Prints the header line once the archive has parsed, or, when quiet, keeps
// it for a failure's verdict to follow.
parsed_fn describe(const char* path, const input_file& in, bool quiet, std::string& held) {
  return [path, &in, quiet, &held](const arc_info& info, std::uint64_t image_len) {
    if (in.truncated()) return;
    held = header_line(path, info, image_len);
    if (!quiet) std::fputs(held.c_str(), stdout);
  };
}

}  // namespace

int cmd_create(const settings& s) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  input_file in;
  if (!open_or_report(in_path, in, threads)) return 1;
  const std::string name = stored_name(s.positional[0]);
  const build_params p = build_params_of(s, name);
  // A stream whose plan needs its length is planned once it has all come.
  if (in.is_stream() && plan_slice_size_without_length(p.nslices, p.slice_size) == 0 && !in.hold_whole()) {
    std::perror(in_path);
    return 1;
  }
  const std::optional<std::uint64_t> in_len = in.is_stream() ? std::nullopt : std::optional(in.size());
  const std::optional<std::uint64_t> head_len = head_len_before(p, in_len);
  // The plan's slice count, where the input's length settles it.
  const std::uint64_t planned = in_len ? plan_slices(*in_len, p.nslices, p.slice_size, p.legacy).count : 0;
  if (in_len && !head_len) {  // a plan no reader could take
    too_many_slices(planned);
    return 1;
  }

  output_file out;
  if (!out.open(out_path, {.sync = s.sync})) {
    std::perror(out_path);
    return 1;
  }
  // The body goes straight to its place in a new file when the head's
  // length is known; otherwise (a stream, or an output that cannot seek)
  // it is spooled and follows the head once that is made.
  const bool in_place = out.seekable() && head_len.has_value();
  spool_file spool;
  if (in_place ? !out.seek(*head_len) : !spool.open(out.directory())) {
    std::perror(out_path);
    return 1;
  }
  progress_line progress(progress_wanted(s.progress));
  const double t0 = now_s();
  const build_outcome r = build_archive(p, in, in_place ? static_cast<byte_sink&>(out) : spool, progress.callback());
  const double t1 = now_s();
  progress.erase();
  if (cut_short(in_path, in) || changed_under(in_path, in)) return 1;
  switch (r.status) {
    case build_status::ok: break;
    case build_status::failed: std::fprintf(stderr, "compress failed\n"); return 1;
    case build_status::no_memory: report_errno(in_path, ENOMEM); return 1;
    case build_status::too_many_slices: too_many_slices(planned); return 1;
    case build_status::input_failed: report_errno(in_path, in.error() != 0 ? in.error() : EIO); return 1;
    case build_status::output_failed: report_errno(out_path, in_place ? out.error() : spool.error()); return 1;
  }
  const piece head{r.head.get(), static_cast<std::size_t>(r.head_len)};
  const bool written = in_place ? out.write_at(0, head) : out.write({&head, 1}) && spool.copy_to(out);
  if (!written) {
    report_errno(out_path, out.error());
    return 1;
  }
  if (const struct stat* st = in.file_status()) out.carry_from(*st);
  if (!out.commit()) {
    std::perror(out_path);
    return 1;
  }
  if (s.quiet) return 0;
  std::fprintf(report_stream(out),
               "created %s: %llu -> %llu bytes (%.2f%%) slices=%d codec=%s%s threads=%d %.1f MB/s\n", out_path,
               static_cast<ull>(r.in_len), static_cast<ull>(r.image_len), percent(r.image_len, r.in_len), r.nslices,
               codec_name(s.codec), s.legacy ? " legacy-MRVK1" : "", threads, mb_per_s(r.in_len, t1 - t0));
  return 0;
}

int cmd_extract(const settings& s) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  input_file in;
  if (!open_or_report(in_path, in, threads)) return 1;
  // A path that cannot be written is reported only after the archive has
  // been checked: damage is what the user must hear of first.
  output_file out;
  const bool opened = out.open(out_path, {.sync = s.sync});
  const int open_error = errno;
  progress_line progress(progress_wanted(s.progress));
  const double t0 = now_s();
  const restore_outcome r =
      restore_archive(in, opened ? &out : nullptr, restore_mode::extract, threads, {}, progress.callback());
  const double t1 = now_s();
  progress.erase();
  if (read_failure(in_path, in, r) || changed_under(in_path, in)) return 1;
  switch (r.status) {
    case restore_status::ok: break;
    case restore_status::other_codec:
      std::fprintf(stderr, "archive uses codec %s, not in portable CPU build; extract with core build\n",
                   codec_name(r.code));
      return 1;
    default: std::fprintf(stderr, "corrupt or unsupported archive\n"); return 1;
  }
  if (!opened) {
    report_errno(out_path, open_error);
    return 1;
  }
  if (const struct stat* st = in.file_status()) out.carry_from(*st);
  if (!out.commit()) {
    std::perror(out_path);
    return 1;
  }
  if (s.quiet) return 0;
  std::fprintf(report_stream(out), "extracted %s: %llu bytes slices=%d%s threads=%d %.1f MB/s crc ok\n", out_path,
               static_cast<ull>(r.out_len), r.info.nslices, r.info.kind != ARC_MORVEK01 ? " legacy-MRVK1" : "", threads,
               mb_per_s(r.out_len, t1 - t0));
  return 0;
}

int cmd_list(const settings& s) {
  const char* path = s.positional[0].c_str();
  input_file in;
  if (!open_or_report(path, in, s.effective_threads())) return 1;
  std::string header;
  const restore_outcome r =
      restore_archive(in, nullptr, restore_mode::list, s.effective_threads(), describe(path, in, false, header));
  if (read_failure(path, in, r)) return 1;
  if (r.status != restore_status::ok) {
    std::fprintf(stderr, "not a morvek archive\n");
    return 1;
  }
  const arc_info& info = r.info;
  const std::int32_t shown = info.nslices < 16 ? info.nslices : 16;
  for (std::int32_t i = 0; i < shown; ++i) {
    const slice_job& j = info.slices[i];
    std::printf("  slice %-5d %-8s comp=%-10llu raw=%llu\n", i, codec_name(j.codec), static_cast<ull>(j.comp_len),
                static_cast<ull>(j.raw_len));
  }
  if (info.nslices > 16) std::printf("  ... (%d more)\n", info.nslices - 16);
  return 0;
}

int cmd_test(const settings& s) {
  const char* path = s.positional[0].c_str();
  input_file in;
  if (!open_or_report(path, in, s.effective_threads())) return 1;
  std::string header;
  progress_line progress(progress_wanted(s.progress));
  const parsed_fn describe_it = describe(path, in, s.quiet, header);
  // A stream's header line comes at its end, after the progress line.
  const auto erase_then_describe = [&](const arc_info& info, std::uint64_t image_len) {
    progress.erase();
    describe_it(info, image_len);
  };
  const restore_outcome r =
      restore_archive(in, nullptr, restore_mode::test, s.effective_threads(), erase_then_describe, progress.callback());
  progress.erase();
  if (read_failure(path, in, r)) return 1;
  // Quiet, a verdict of failure still comes with the line it belongs to.
  if (s.quiet && r.status != restore_status::ok && r.status != restore_status::not_archive)
    std::fputs(header.c_str(), stdout);
  switch (r.status) {
    case restore_status::ok:
      if (!s.quiet) std::printf("test ok (%llu bytes, crc ok)\n", static_cast<ull>(r.out_len));
      return 0;
    case restore_status::not_archive: std::fprintf(stderr, "not a morvek archive\n"); return 1;
    case restore_status::bad_payload: std::printf("test FAILED (slice %d compressed CRC32C)\n", r.code); return 1;
    case restore_status::other_codec:
      std::printf("test FAILED (codec %s not in portable CPU build)\n", codec_name(r.code));
      return 1;
    default: std::printf("test FAILED\n"); return 1;
  }
}

}  // namespace morvek
