// The bench command: repeated round trips in memory, best times.
#include "cli/bench.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/report.hpp"
#include "container/container.hpp"
#include "engine/codec_table.hpp"
#include "engine/engine.hpp"
#include "platform/input.hpp"
#include "platform/system.hpp"

namespace morvek {

// Runs whole round trips in memory and reports the fastest time of each direction. Every pass of
// the loop builds an archive image from the same input, lets the optional hook change it, restores
// it and compares the result with the input; the first mismatch or failure ends the loop. The
// command below reads the file, hands it to this loop and turns the outcome into messages, a JSON
// object or two report lines, plus an exit status. The hook runs between the second and third
// clock readings, so its time counts towards neither direction.
bench_outcome bench_loop(std::span<const std::uint8_t> input, const std::string& path, const settings& s,
                         image_hook between) {
  bench_outcome r;
  r.iterations = s.iters > 0 ? s.iters : 1;
  const std::int32_t threads = s.effective_threads();
  for (std::int32_t it = 0; it < r.iterations; ++it) {
    std::uint64_t image_len = 0;
    std::int32_t nslices = 0;
    const double t0 = now_s();
    const std::string name = stored_name(path);
    build_status built = build_status::ok;
    byte_buf image = archive(input, build_params_of(s, name), image_len, nslices, &built);
    const double t1 = now_s();
    if (!image) {
      (built == build_status::no_memory ? r.no_memory : r.compress_failed) = true;
      return r;
    }
    r.image_len = image_len;
    r.nslices = nslices;
    if (between) between(image.get(), image_len);
    const double t2 = now_s();
    unarchived out = unarchive({image.get(), image_len}, threads);
    const double t3 = now_s();
    // Only a lack of memory returns here. Any other restore failure goes on to the comparison
    // below and ends as a failed round trip.
    if (out.outcome.status == restore_status::no_memory) {
      r.no_memory = true;
      return r;
    }
    // Counts a pass whose comparison fails, but not one left by an early return: a mismatch in the
    // second of 3 passes gives 2 here while iterations stays 3.
    r.iterations_run = it + 1;
    // The order matters: the lengths must agree before memcmp may read input.size() bytes of the
    // output, and an empty input skips memcmp, whose pointers must not be null even for zero
    // bytes.
    r.roundtrip_ok = out.outcome.status == restore_status::ok && out.outcome.out_len == input.size() &&
                     (input.empty() || std::memcmp(out.data.get(), input.data(), input.size()) == 0);
    if (t1 - t0 < r.best_compress) r.best_compress = t1 - t0;
    if (t3 - t2 < r.best_decompress) r.best_decompress = t3 - t2;
    image.reset();
    out.data.reset();
    if (!r.roundtrip_ok) break;
  }
  return r;
}

namespace {

int bench(const settings& s, json_report& j) {
  const char* path = s.positional[0].c_str();
  std::uint64_t in_len = 0;
  byte_buf input = read_all(path, in_len, s.effective_threads());
  if (!input) {
    say_errno(path, errno);
    return 1;
  }
  const bench_outcome r = bench_loop({input.get(), in_len}, s.positional[0], s);
  // Both failures leave before any figure is printed, since a first pass that fails leaves the
  // best times at their 1e30 start.
  if (r.no_memory) {
    say_errno(path, ENOMEM);
    return 1;
  }
  if (r.compress_failed) {
    say("compress failed\n");
    return 1;
  }
  if (j.on()) {
    j.text("input", path);
    j.unsigned_number("orig_len", in_len);
    j.unsigned_number("archive_len", r.image_len);
    j.real("ratio_percent", percent(r.image_len, in_len), 2);
    j.number("slice_count", r.nslices);
    j.text("codec", codec_name(s.codec));
    j.number("codec_id", s.codec);
    j.flag("dynamic", s.dynamic);
    j.text("container", s.legacy ? "legacy-MRVK1" : "MORVEK01");
    j.number("threads", s.effective_threads());
    j.number("cpus", processor_count());
    j.number("iters", r.iterations);
    j.real("compress_seconds", r.best_compress, 6);
    j.real("compress_mb_per_s", mb_per_s(in_len, r.best_compress), 1);
    j.real("decompress_seconds", r.best_decompress, 6);
    j.real("decompress_mb_per_s", mb_per_s(in_len, r.best_decompress), 1);
    j.flag("roundtrip_ok", r.roundtrip_ok);
    if (!r.roundtrip_ok) j.fail("roundtrip FAILED");
    return r.roundtrip_ok ? 0 : 1;
  }
  // Quiet hides only success; a failed round trip still prints both lines and returns 1.
  if (s.quiet && r.roundtrip_ok) return 0;
  report_line(stdout,
              "bench %s: %llu -> %llu bytes ratio=%.2f%% slices=%d codec=%s%s threads=%d cpus=%d iters=%d (best)\n",
              path, static_cast<unsigned long long>(in_len), static_cast<unsigned long long>(r.image_len),
              percent(r.image_len, in_len), r.nslices, codec_name(s.codec), s.legacy ? " legacy-MRVK1" : "",
              s.effective_threads(), processor_count(), r.iterations);
  report_line(stdout, "  compress %.3fs %.1f MB/s | decompress %.3fs %.1f MB/s | roundtrip %s\n", r.best_compress,
              mb_per_s(in_len, r.best_compress), r.best_decompress, mb_per_s(in_len, r.best_decompress),
              r.roundtrip_ok ? "OK" : "FAILED");
  return r.roundtrip_ok ? 0 : 1;
}

}  // namespace

int cmd_bench(const settings& s) {
  json_report j("bench", s.json);
  // The argument is evaluated first, so the report has its members before finish receives the exit
  // status.
  return j.finish(bench(s, j));
}

}  // namespace morvek
