// The five commands. Each reads whole files, hands them to the container and
// turns results into the report lines, messages and exit statuses.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.hpp"
#include "container/container.hpp"
#include "engine/engine.hpp"

namespace morvek {
namespace {

using ull = unsigned long long;

double mb_per_s(std::uint64_t len, double seconds) {
  return seconds > 0 ? static_cast<double>(len) / seconds / 1000000.0 : 0.0;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// read_all, with the perror report for path when it fails.
byte_buf read_or_report(const char* path, std::uint64_t& len, std::int32_t threads) {
  byte_buf buf = read_all(path, len, threads);
  if (!buf) std::perror(path);
  return buf;
}

const char* container_label(std::int32_t kind) { return kind == ARC_MORVEK01 ? "MORVEK01" : "legacy-MRVK1"; }

// Loads the archive of a command that only reads it, with the perror report
// for path when it fails.
bool load_or_report(const char* path, archive_input& input, std::int32_t threads) {
  if (input.load(path, threads)) return true;
  std::perror(path);
  return false;
}

// The report for an archive that shrank while it was being read: what a
// read cut short gives.
bool cut_short(const char* path, const archive_input& input) {
  if (!input.truncated()) return false;
  errno = EIO;
  std::perror(path);
  return true;
}

// The header line that list and test share; false when the archive could
// not be read or parsed (reported).
bool read_and_describe(const settings& s, archive_input& input, arc_info& info) {
  const char* path = s.positional[0].c_str();
  if (!load_or_report(path, input, s.effective_threads())) return false;
  const std::span<const std::uint8_t> image = input.bytes();
  const bool parsed = parse_arc(image, info) == 0;
  if (cut_short(path, input)) return false;
  if (!parsed) {
    std::fprintf(stderr, "not a morvek archive\n");
    return false;
  }
  std::printf("%s: %s slices=%d orig=%llu codec=%s archive=%llu ratio=%.2f%%%s%s\n", path,
              container_label(info.kind), info.nslices, static_cast<ull>(info.orig_size), codec_name(info.codec),
              static_cast<ull>(image.size()), percent(image.size(), info.orig_size), info.name[0] ? " name=" : "",
              info.name);
  return true;
}

}  // namespace

int cmd_create(const settings& s) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  std::uint64_t in_len = 0;
  byte_buf input = read_or_report(in_path, in_len, threads);
  if (!input) return 1;
  const double t0 = now_s();
  const std::string name = stored_name(s.positional[0]);
  // The file gets the pieces as they are: laying them out in one image first
  // would cost a copy and as much fresh memory as the archive's size.
  archive_pieces parts;
  const bool built = archive_to_pieces({input.get(), in_len}, name, s.slices, s.slice_size, s.codec, s.level,
                                       threads, s.legacy, parts);
  const double t1 = now_s();
  if (!built) {
    std::fprintf(stderr, "compress failed\n");
    return 1;
  }
  const std::uint64_t image_len = parts.image_len;
  const std::int32_t nslices = parts.nslices;
  if (write_all(out_path, byte_pieces{parts.piece_count(), [&](std::uint64_t k) { return parts.piece(k); }}) != 0) {
    std::perror(out_path);
    return 1;
  }
  std::printf("created %s: %llu -> %llu bytes (%.2f%%) slices=%d codec=%s%s threads=%d %.1f MB/s\n", out_path,
              static_cast<ull>(in_len), static_cast<ull>(image_len), percent(image_len, in_len), nslices,
              codec_name(s.codec), s.legacy ? " legacy-MRVK1" : "", threads, mb_per_s(in_len, t1 - t0));
  return 0;
}

int cmd_extract(const settings& s) {
  const char* in_path = s.positional[0].c_str();
  const char* out_path = s.positional[1].c_str();
  const std::int32_t threads = s.effective_threads();
  archive_input input;
  if (!load_or_report(in_path, input, threads)) return 1;
  std::int32_t code = 0;
  std::uint64_t out_len = 0;
  arc_info info;
  const double t0 = now_s();
  byte_buf out = unarchive(input.bytes(), threads, out_len, &info, code);
  const double t1 = now_s();
  if (cut_short(in_path, input)) return 1;
  if (!out) {
    if (code == 0 || code == -1)
      std::fprintf(stderr, "corrupt or unsupported archive\n");
    else
      std::fprintf(stderr, "archive uses codec %s, not in portable CPU build; extract with core build\n",
                   codec_name(code));
    return 1;
  }
  if (write_all(out_path, out.get(), out_len) != 0) {
    std::perror(out_path);
    return 1;
  }
  std::printf("extracted %s: %llu bytes slices=%d%s threads=%d %.1f MB/s crc ok\n", out_path,
              static_cast<ull>(out_len), info.nslices, info.kind != ARC_MORVEK01 ? " legacy-MRVK1" : "", threads,
              mb_per_s(out_len, t1 - t0));
  return 0;
}

int cmd_list(const settings& s) {
  archive_input input;
  arc_info info;
  if (!read_and_describe(s, input, info)) return 1;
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
  archive_input input;
  arc_info info;
  if (!read_and_describe(s, input, info)) return 1;
  const std::int32_t threads = s.effective_threads();
  if (info.kind == ARC_MORVEK01) {
    const std::int32_t bad = first_bad_payload(input.bytes(), info, threads);
    if (cut_short(path, input)) return 1;
    if (bad >= 0) {
      std::printf("test FAILED (slice %d compressed CRC32C)\n", bad);
      return 1;
    }
  }
  std::int32_t code = 0;
  std::uint64_t out_len = 0;
  byte_buf out = unarchive(input.bytes(), threads, out_len, nullptr, code);
  if (cut_short(path, input)) return 1;
  if (!out) {
    if (code == 0 || code == -1)
      std::printf("test FAILED\n");
    else
      std::printf("test FAILED (codec %s not in portable CPU build)\n", codec_name(code));
    return 1;
  }
  std::printf("test ok (%llu bytes, crc ok)\n", static_cast<ull>(out_len));
  return 0;
}

bench_outcome bench_loop(std::span<const std::uint8_t> input, const std::string& path, const settings& s,
                         void (*tamper)(std::uint8_t*, std::uint64_t)) {
  bench_outcome r;
  r.iterations = s.iters > 0 ? s.iters : 1;
  const std::int32_t threads = s.effective_threads();
  for (std::int32_t it = 0; it < r.iterations; ++it) {
    std::uint64_t image_len = 0;
    std::int32_t nslices = 0;
    const double t0 = now_s();
    const std::string name = stored_name(path);
    byte_buf image = archive(input, name, s.slices, s.slice_size, s.codec, s.level, threads, s.legacy, image_len,
                             nslices);
    const double t1 = now_s();
    if (!image) {
      r.compress_failed = true;
      return r;
    }
    r.image_len = image_len;
    r.nslices = nslices;
    if (tamper) tamper(image.get(), image_len);
    std::int32_t code = 0;
    std::uint64_t out_len = 0;
    const double t2 = now_s();
    byte_buf out = unarchive({image.get(), image_len}, threads, out_len, nullptr, code);
    const double t3 = now_s();
    r.iterations_run = it + 1;
    r.roundtrip_ok = out && out_len == input.size() &&
                     (input.empty() || std::memcmp(out.get(), input.data(), input.size()) == 0);
    if (t1 - t0 < r.best_compress) r.best_compress = t1 - t0;
    if (t3 - t2 < r.best_decompress) r.best_decompress = t3 - t2;
    image.reset();
    out.reset();
    if (!r.roundtrip_ok) break;
  }
  return r;
}

int cmd_bench(const settings& s) {
  const char* path = s.positional[0].c_str();
  std::uint64_t in_len = 0;
  byte_buf input = read_or_report(path, in_len, s.effective_threads());
  if (!input) return 1;
  const bench_outcome r = bench_loop({input.get(), in_len}, s.positional[0], s);
  if (r.compress_failed) {
    std::fprintf(stderr, "compress failed\n");
    return 1;
  }
  std::printf("bench %s: %llu -> %llu bytes ratio=%.2f%% slices=%d codec=%s%s threads=%d cpus=%d iters=%d (best)\n",
              path, static_cast<ull>(in_len), static_cast<ull>(r.image_len), percent(r.image_len, in_len), r.nslices,
              codec_name(s.codec), s.legacy ? " legacy-MRVK1" : "", s.effective_threads(), processor_count(),
              r.iterations);
  std::printf("  compress %.3fs %.1f MB/s | decompress %.3fs %.1f MB/s | roundtrip %s\n", r.best_compress,
              mb_per_s(in_len, r.best_compress), r.best_decompress, mb_per_s(in_len, r.best_decompress),
              r.roundtrip_ok ? "OK" : "FAILED");
  return r.roundtrip_ok ? 0 : 1;
}

}  // namespace morvek
