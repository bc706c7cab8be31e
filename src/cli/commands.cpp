// The commands that move files: create, extract, list and test. Each opens
// its input and output, hands them to the container a window of slices at a
// time, and turns outcomes into the report lines, messages and exit
// statuses.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/progress.hpp"
#include "cli/report.hpp"
#include "cli/settings.hpp"
#include "container/container.hpp"
#include "engine/codec_table.hpp"
#include "platform/input.hpp"
#include "platform/output.hpp"
#include "platform/system.hpp"

namespace morvek {
namespace {

// Threads that can work at once: more than the processors this process may
// run on would only hold slots and memory. The reports still give the
// count as asked.
// The memory this process may still take, for the windows to fit in.
memory_room process_room() { return {memory_allowance(), address_space_left()}; }

std::int32_t work_threads(const settings& s) {
  const std::int32_t asked = s.effective_threads(), cores = processor_count();
  return asked < cores ? asked : cores;
}

using ull = unsigned long long;

const char* container_label(std::int32_t kind) { return kind == ARC_MORVEK01 ? "MORVEK01" : "legacy-MRVK1"; }

bool open_or_report(const char* path, input_file& in, std::int32_t threads) {
  if (in.open(path, threads)) return true;
  say_errno(path, errno);
  return false;
}

// The report for an input that shrank while it was mapped: what a read cut
// short gives.
bool cut_short(const char* path, const input_file& in) {
  if (!in.truncated()) return false;
  say_errno(path, EIO);
  return true;
}

// An input rewritten while it was read: what came of it may be neither its
// old nor its new contents, and nothing is written.
bool changed_under(const char* path, const input_file& in) {
  if (!in.changed()) return false;
  say("%s: file changed while it was read\n", path);
  return true;
}

// An output that is the input, through whatever path, link or hard link:
// writing it would destroy what is being read (for a range, for good).
bool is_the_input(const char* out_path, const input_file& in, const output_file& out) {
  if (!out.target().same_as(in.identity())) return false;
  say("%s: is the input file\n", out_path);
  return true;
}

// The failures of reading an archive that every command reports alike; true
// when one was reported.
bool read_failure(const char* path, const input_file& in, const restore_outcome& r) {
  if (cut_short(path, in)) return true;
  if (r.status == restore_status::input_failed) {
    say_errno(path, in.error() != 0 ? in.error() : EIO);
    return true;
  }
  if (r.status == restore_status::no_memory) {
    say_errno(path, ENOMEM);
    return true;
  }
  return false;
}

// A build refused for its slice count: the usual message, then why. count
// is the plan's, where the input's length gave one (else 0).
void too_many_slices(std::uint64_t count) {
  say("compress failed\n");
  if (count != 0)
    say("%llu slices: an archive holds at most %llu; use a larger --slice-size\n", static_cast<ull>(count),
        static_cast<ull>(MAX_SLICES));
  else
    say("more than %llu slices: an archive holds no more; use a larger --slice-size\n", static_cast<ull>(MAX_SLICES));
}

// A range of an MRVK1 archive is checked by nothing: its one CRC32 covers
// the whole input and its slices have none. The report must not say "crc ok"
// over bytes no checksum vouched for.
bool range_unchecked(const settings& s, const arc_info& info) { return s.range && info.kind == ARC_MRVK1; }
constexpr const char* UNCHECKED_NOTE = "not checked (a range of an MRVK1 archive: no checksum covers it)";

// Whether checksums vouched for the bytes: crc_ok only where one did.
void crc_fields(json_report& j, bool unchecked) {
  j.flag("crc_checked", !unchecked);
  if (!unchecked) j.flag("crc_ok", true);
}

// A range past the end of the input is the command line's fault.
int past_the_end(const restore_outcome& r) {
  say("--range reaches past the end of the input (%llu bytes)\n", static_cast<ull>(r.info.orig_size));
  return 2;
}

// A report goes where the restored bytes do not: to standard error when
// they go to standard output.
FILE* report_stream(const output_file& out) { return out.is_stdout() ? stderr : stdout; }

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

// The header line's figures as members of list's and test's object.
void header_fields(json_fields& j, const char* path, const arc_info& info, std::uint64_t image_len) {
  j.text("path", path);
  j.text("container", container_label(info.kind));
  j.text("name", info.name);
  j.number("slice_count", info.nslices);
  j.unsigned_number("orig_len", info.orig_size);
  j.text("codec", codec_name(info.codec));
  j.number("codec_id", info.codec);
  j.unsigned_number("archive_len", image_len);
  j.real("ratio_percent", percent(image_len, info.orig_size), 2);
  if (info.kind != ARC_MORVEK01) j.hex32("data_crc32", info.data_crc32);
}

// Prints the header line once the archive has parsed, or, when quiet, keeps
// it for a failure's verdict to follow; with --json its figures go to j
// instead.
parsed_fn describe(const char* path, const input_file& in, bool quiet, std::string& held, json_report& j) {
  return [path, &in, quiet, &held, &j](const arc_info& info, std::uint64_t image_len) {
    if (in.truncated()) return;
    if (j.on()) {
      header_fields(j, path, info, image_len);
      return;
    }
    held = header_line(path, info, image_len);
    if (!quiet) report_line(stdout, "%s", held.c_str());
  };
}

// One slice's object in list --json, member for member what json_fields
// would make of it, without its cost per member: an archive may have 10^8.
void append_slice(std::string& out, std::int32_t i, const slice_record& s, bool crcs) {
  const std::string codec = json_quoted(codec_name(s.codec));
  // Room for the longest object: every number at its longest.
  static constexpr std::size_t MOST = 208;
  const std::size_t at = out.size();
  out.resize(at + codec.size() + MOST);
  char* p = out.data() + at;
  char* const end = p + codec.size() + MOST;
  const auto put = [&](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  const auto num = [&](auto v) { p = std::to_chars(p, end, v).ptr; };
  const auto hex = [&](std::uint32_t v) {
    static constexpr char HEX[] = "0123456789abcdef";
    put("\"0x");
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = HEX[(v >> shift) & 15];
    *p++ = '"';
  };
  put("{\"index\":");
  num(i);
  put(",\"offset\":");
  num(s.payload_pos);
  put(",\"payload_len\":");
  num(s.comp_len);
  put(",\"raw_len\":");
  num(s.raw_len);
  put(",\"codec\":");
  put(codec);
  put(",\"codec_id\":");
  num(s.codec);
  if (crcs) {
    put(",\"raw_crc32c\":");
    hex(s.raw_crc);
    put(",\"payload_crc32c\":");
    hex(s.comp_crc);
  } else {
    put(",\"raw_crc32c\":null,\"payload_crc32c\":null");
  }
  *p++ = '}';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Every slice of a parsed archive, for list --json, as the pieces of one
// array of a few thousand slices each: the table is read as it is printed.
std::function<bool(std::string&)> slice_pieces(const arc_info& info) {
  static constexpr std::int32_t PIECE = 4096;
  return [&info, i = std::int32_t{0}, started = false](std::string& out) mutable {
    const bool crcs = info.kind == ARC_MORVEK01;  // MRVK1 keeps one CRC32 for the whole input
    if (!started) out += '[';
    started = true;
    const std::int32_t end = info.nslices - i > PIECE ? i + PIECE : info.nslices;
    for (; i < end; ++i) {
      if (i > 0) out += ',';
      append_slice(out, i, info.slices[i], crcs);
    }
    if (i < info.nslices) return true;
    out += ']';
    return false;
  };
}

// Where create's body waits when the container cannot put it in place: a
// spool in the output's own directory, made only when asked for.
class output_spool : public byte_spool {
 public:
  explicit output_spool(output_file& out) : out_(out) {}
  bool open() override {
    if (file_.open(out_.directory())) return true;
    open_error_ = errno;
    return false;
  }
  bool write(std::span<const piece> pieces) override { return file_.write(pieces); }
  // The spool only ever goes to the output it was made for.
  bool hand_on(byte_sink&) override { return file_.copy_to(out_); }
  int error() const { return open_error_ != 0 ? open_error_ : file_.error(); }

 private:
  output_file& out_;
  spool_file file_;
  int open_error_ = 0;
};

// Where a stream's large table waits to be read in place: an unnamed file in
// the system's temporary directory, made only when asked for and mapped once
// written.
class table_store : public byte_store {
 public:
  bool open() override { return file_.open(""); }
  bool write(std::span<const piece> pieces) override { return file_.write(pieces); }
  // Mapped anew each time, over all that was written.
  byte_source* hold() override {
    map_.emplace();
    return file_.map_into(*map_) ? &held_ : nullptr;
  }

 private:
  class held_bytes : public byte_source {
   public:
    explicit held_bytes(table_store& s) : s_(s) {}
    const std::uint8_t* data() const override { return s_.map_->data(); }
    std::uint64_t size() const override { return s_.file_.size(); }
    void release(std::uint64_t from, std::uint64_t to) override { s_.map_->drop(from, to); }
    std::int64_t read(std::uint8_t*, std::uint64_t) override { return -1; }

   private:
    table_store& s_;
  };
  spool_file file_;
  std::optional<file_mapping> map_;
  held_bytes held_{*this};
};

// Where create's and extract's object goes: where the report line would.
json_report output_report(const char* command, const settings& s) {
  json_report j(command, s.json);
  if (names_stdout(s.positional[1].c_str())) j.to(stderr);
  return j;
}

int create(const settings& s, json_report& j) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  input_file in;
  if (!open_or_report(in_path, in, threads)) return 1;
  const std::string name = stored_name(s.positional[0]);
  const build_params p = build_params_of(s, name);
  // A stream whose plan needs its length is planned once it has all come.
  if (in.is_stream() && plan_slice_size_without_length(p.nslices, p.slice_size) == 0 && !in.hold_whole()) {
    say_errno(in_path, errno);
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
    say_errno(out_path, errno);
    return 1;
  }
  if (is_the_input(out_path, in, out)) return 1;
  // Binary bytes on a screen help nobody and can leave the terminal in any
  // state.
  if (out.is_terminal()) {
    say("%s: will not write an archive to a terminal\n", out_path);
    return 1;
  }
  output_spool spool(out);
  // Beside the output, so that the kernel can copy from it to there.
  scratch_file scratch(out.directory());
  progress_line progress(progress_wanted(s.progress));
  const double t0 = now_s();
  build_params work = p;
  work.threads = work_threads(s);
  work.room = process_room();
  const build_outcome r =
      build_archive(work, in, out, {.spool = &spool, .scratch = &scratch, .on_progress = progress.callback()});
  const double t1 = now_s();
  progress.erase();
  if (cut_short(in_path, in) || changed_under(in_path, in)) return 1;
  switch (r.status) {
    case build_status::ok: break;
    case build_status::failed: say("compress failed\n"); return 1;
    case build_status::no_memory: say_errno(in_path, ENOMEM); return 1;
    case build_status::too_many_slices: too_many_slices(planned); return 1;
    case build_status::input_failed: say_errno(in_path, in.error() != 0 ? in.error() : EIO); return 1;
    case build_status::output_failed:
      say_errno(out_path, spool.error() ? spool.error() : scratch.error() ? scratch.error() : out.error());
      return 1;
  }
  if (const file_stamp* st = in.file_status()) out.carry_from(*st);
  if (!out.commit()) {
    say_errno(out_path, errno);
    return 1;
  }
  if (j.on()) {
    j.text("input", in_path);
    j.text("output", out_path);
    j.unsigned_number("orig_len", r.in_len);
    j.unsigned_number("archive_len", r.image_len);
    j.real("ratio_percent", percent(r.image_len, r.in_len), 2);
    j.number("slice_count", r.nslices);
    j.text("codec", codec_name(s.codec));
    j.number("codec_id", s.codec);
    j.flag("dynamic", s.dynamic);
    j.text("container", container_label(s.legacy ? ARC_MRVK1 : ARC_MORVEK01));
    j.number("threads", threads);
    j.real("seconds", t1 - t0, 6);
    j.real("mb_per_s", mb_per_s(r.in_len, t1 - t0), 1);
    return 0;
  }
  if (s.quiet) return 0;
  report_line(report_stream(out), "created %s: %llu -> %llu bytes (%.2f%%) slices=%d codec=%s%s threads=%d %.1f MB/s\n",
              out_path, static_cast<ull>(r.in_len), static_cast<ull>(r.image_len), percent(r.image_len, r.in_len),
              r.nslices, codec_name(s.codec), s.legacy ? " legacy-MRVK1" : "", threads, mb_per_s(r.in_len, t1 - t0));
  return 0;
}

int extract(const settings& s, json_report& j) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  input_file in;
  if (!open_or_report(in_path, in, threads)) return 1;
  // A path that cannot be written is reported only after the archive has
  // been checked: damage is what the user must hear of first.
  output_file out;
  // Zero runs of a restored file become holes unless --no-sparse; a file
  // behind standard output only with --sparse.
  const holes sparse = s.sparse < 0 ? holes::never : s.sparse > 0 ? holes::files_and_stdout : holes::files;
  const bool opened = out.open(out_path, {.sync = s.sync, .sparse = sparse});
  const int open_error = errno;
  if (opened && is_the_input(out_path, in, out)) return 1;
  // Where a large slice waits for its check when it cannot go straight to
  // its place: beside the output, or for a stream in the system's folder.
  scratch_file scratch(out.directory());
  progress_line progress(progress_wanted(s.progress));
  table_store tables;
  const double t0 = now_s();
  const restore_outcome r = restore_archive(in, opened ? &out : nullptr,
                                            {.mode = restore_mode::extract,
                                             .threads = work_threads(s),
                                             .range = s.range,
                                             .scratch = &scratch,
                                             .room = process_room(),
                                             .on_parsed = {},
                                             .on_progress = progress.callback(),
                                             .table_store = &tables});
  const double t1 = now_s();
  progress.erase();
  if (read_failure(in_path, in, r) || changed_under(in_path, in)) return 1;
  switch (r.status) {
    case restore_status::ok: break;
    case restore_status::out_of_range: return past_the_end(r);
    case restore_status::other_codec:
      say("archive uses codec %s, not in portable CPU build; extract with core build\n", codec_name(r.codec));
      return 1;
    default: say("corrupt or unsupported archive\n"); return 1;
  }
  if (!opened) {
    say_errno(out_path, open_error);
    return 1;
  }
  if (scratch.error() != 0) {
    say_errno(out_path, scratch.error());
    return 1;
  }
  if (const file_stamp* st = in.file_status()) out.carry_from(*st);
  if (!out.commit()) {
    say_errno(out_path, errno);
    return 1;
  }
  if (j.on()) {
    j.text("input", in_path);
    j.text("output", out_path);
    j.unsigned_number("out_len", r.out_len);
    j.number("slice_count", r.info.nslices);
    j.text("container", container_label(r.info.kind));
    j.number("threads", threads);
    j.real("seconds", t1 - t0, 6);
    j.real("mb_per_s", mb_per_s(r.out_len, t1 - t0), 1);
    crc_fields(j, range_unchecked(s, r.info));
    j.flag("sparse", out.left_holes());
    return 0;
  }
  if (s.quiet) return 0;
  report_line(report_stream(out), "extracted %s: %llu bytes slices=%d%s threads=%d %.1f MB/s %s\n", out_path,
              static_cast<ull>(r.out_len), r.info.nslices, r.info.kind != ARC_MORVEK01 ? " legacy-MRVK1" : "", threads,
              mb_per_s(r.out_len, t1 - t0), range_unchecked(s, r.info) ? UNCHECKED_NOTE : "crc ok");
  return 0;
}

int list(const settings& s, json_report& j) {
  const char* path = s.positional[0].c_str();
  input_file in;
  if (!open_or_report(path, in, s.effective_threads())) return 1;
  std::string header;
  table_store tables;
  const restore_outcome r = restore_archive(in, nullptr,
                                            {.mode = restore_mode::list,
                                             .threads = work_threads(s),
                                             .range = {},
                                             .scratch = nullptr,
                                             .room = process_room(),
                                             .on_parsed = describe(path, in, false, header, j),
                                             .on_progress = {},
                                             .table_store = &tables});
  if (read_failure(path, in, r)) return 1;
  if (r.status != restore_status::ok) {
    say("not a morvek archive\n");
    return 1;
  }
  const arc_info& info = r.info;
  // The object is printed here, while the archive its slices are read from
  // is still open.
  if (j.on()) return j.finish(0, "slices", slice_pieces(info));
  const std::int32_t shown = info.nslices < 16 ? info.nslices : 16;
  for (std::int32_t i = 0; i < shown; ++i) {
    const slice_record& sj = info.slices[i];
    report_line(stdout, "  slice %-5d %-8s comp=%-10llu raw=%llu\n", i, codec_name(sj.codec),
                static_cast<ull>(sj.comp_len), static_cast<ull>(sj.raw_len));
  }
  if (info.nslices > 16) report_line(stdout, "  ... (%d more)\n", info.nslices - 16);
  return 0;
}

int test(const settings& s, json_report& j) {
  const char* path = s.positional[0].c_str();
  input_file in;
  if (!open_or_report(path, in, s.effective_threads())) return 1;
  std::string header;
  table_store tables;
  progress_line progress(progress_wanted(s.progress));
  const parsed_fn describe_it = describe(path, in, s.quiet, header, j);
  // A stream's header line comes at its end, after the progress line.
  const auto erase_then_describe = [&](const arc_info& info, std::uint64_t image_len) {
    progress.erase();
    describe_it(info, image_len);
  };
  scratch_file unused("");  // a test keeps nothing of what it restores
  const restore_outcome r = restore_archive(in, nullptr,
                                            {.mode = restore_mode::test,
                                             .threads = work_threads(s),
                                             .range = s.range,
                                             .scratch = &unused,
                                             .room = process_room(),
                                             .on_parsed = erase_then_describe,
                                             .on_progress = progress.callback(),
                                             .table_store = &tables});
  progress.erase();
  if (read_failure(path, in, r) || changed_under(path, in)) return 1;
  // Quiet, a verdict of failure still comes with the line it belongs to.
  if (s.quiet && !j.on() && r.status != restore_status::ok && r.status != restore_status::not_archive &&
      r.status != restore_status::out_of_range)
    report_line(stdout, "%s", header.c_str());
  // A verdict is a report line, or with --json the object's message.
  const auto verdict = [&j](const std::string& line) {
    if (j.on())
      j.fail(line);
    else
      report_line(stdout, "%s\n", line.c_str());
    return 1;
  };
  switch (r.status) {
    case restore_status::ok:
      if (j.on()) {
        j.unsigned_number("out_len", r.out_len);
        crc_fields(j, range_unchecked(s, r.info));
      } else if (!s.quiet) {
        report_line(stdout, "test ok (%llu bytes, %s)\n", static_cast<ull>(r.out_len),
                    range_unchecked(s, r.info) ? UNCHECKED_NOTE : "crc ok");
      }
      return 0;
    case restore_status::out_of_range: return past_the_end(r);
    case restore_status::not_archive: say("not a morvek archive\n"); return 1;
    case restore_status::bad_payload:
      j.number("failed_slice", r.failed_slice);
      return verdict("test FAILED (slice " + std::to_string(r.failed_slice) + " compressed CRC32C)");
    case restore_status::other_codec:
      return verdict(std::string("test FAILED (codec ") + codec_name(r.codec) + " not in portable CPU build)");
    default: return verdict("test FAILED");
  }
}

}  // namespace

int cmd_create(const settings& s) {
  json_report j = output_report("create", s);
  return j.finish(create(s, j));
}

int cmd_extract(const settings& s) {
  json_report j = output_report("extract", s);
  return j.finish(extract(s, j));
}

int cmd_list(const settings& s) {
  json_report j("list", s.json);
  return j.finish(list(s, j));
}

int cmd_test(const settings& s) {
  json_report j("test", s.json);
  return j.finish(test(s, j));
}

}  // namespace morvek
