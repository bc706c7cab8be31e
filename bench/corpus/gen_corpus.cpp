// gen_corpus: the deterministic parts of the benchmark corpus, for
// make_corpus.sh beside it.
//
//   gen_corpus classify               paths on stdin -> "KIND SIZE PATH" lines
//                                     (KIND: elf, ar, text, bin)
//   gen_corpus concat LIMIT           the contents of the paths on stdin, one
//                                     after another, cut after LIMIT bytes
//   gen_corpus prose SIZE SEED TRAIN  character-level Markov text trained on TRAIN
//   gen_corpus csv   SIZE SEED        CSV access log
//   gen_corpus json  SIZE SEED        JSON-lines service log
//   gen_corpus img16 SIZE SEED        12-bit greyscale image, 16-bit little-endian
//                                     pixels, 2048 per row
//   gen_corpus rand  SIZE SEED        incompressible bytes
//
// Every generator writes exactly SIZE bytes to stdout, and its output for a
// smaller SIZE is a prefix of its output for a larger one with the same seed,
// so the small corpus is the large one's components cut short. The bytes must
// not depend on the machine's compiler or libraries: the generators use only
// integer arithmetic and their own PRNG (no libm, no <random> distributions,
// no locale), and every draw is a statement of its own, because the order in
// which function arguments are evaluated is the compiler's choice.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// xoshiro256**, its state filled by splitmix64 from the seed.
struct rng {
  std::uint64_t s[4];

  explicit rng(std::uint64_t seed) {
    for (auto& w : s) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      w = z ^ (z >> 31);
    }
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t next() {
    const std::uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }

  // Uniform in [0, n), from the high 32 bits by multiply-shift (no modulo bias
  // worth the name for the small n used here).
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32); }

  // In [0, n), skewed towards small values: the least of three uniform draws,
  // so that a few hosts, paths and users dominate as they do in real logs.
  std::uint32_t skew(std::uint32_t n) {
    const std::uint32_t a = below(n), b = below(n);
    const std::uint32_t c = a < b ? a : b;
    const std::uint32_t d = below(n);
    return c < d ? c : d;
  }
};

// Buffers stdout and lets exactly `limit` bytes through; generators append
// whole records until full() and the last record is cut.
struct sink {
  std::uint64_t limit, done = 0;
  std::string buf;

  explicit sink(std::uint64_t l) : limit(l) { buf.reserve(1 << 20); }
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  ~sink() {
    flush();
    if (std::fflush(stdout) != 0) {
      std::perror("gen_corpus: write");
      std::exit(1);
    }
  }

  bool full() const { return buf.size() >= limit - done; }

  void put(const char* p, std::size_t n) {
    buf.append(p, n);
    if (buf.size() >= (1u << 20)) flush();
  }
  void put(const std::string& t) { put(t.data(), t.size()); }

  void flush() {
    std::size_t n = buf.size();
    if (n > limit - done) n = static_cast<std::size_t>(limit - done);
    if (n != 0 && std::fwrite(buf.data(), 1, n, stdout) != n) {
      std::perror("gen_corpus: write");
      std::exit(1);
    }
    done += n;
    buf.clear();
  }
};

void put_uint(std::string& s, std::uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v));
  s += t;
}

// nhex lowercase hex digits, 16 from each draw, low nibble first.
void put_hex(std::string& s, rng& r, int nhex) {
  static const char* const HEX = "0123456789abcdef";
  for (int i = 0; i < nhex; i += 16) {
    std::uint64_t v = r.next();
    for (int k = 0; k < 16 && i + k < nhex; k++) {
      s += HEX[v & 15];
      v >>= 4;
    }
  }
}

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ", by the civil-from-days
// conversion of the proleptic Gregorian calendar in integers (eras of 400
// years, years starting in March so that the leap day comes last).
void put_timestamp(std::string& s, std::uint64_t ms) {
  const std::int64_t days = static_cast<std::int64_t>(ms / 86400000ull);
  const std::uint64_t rem = ms % 86400000ull;
  const std::int64_t z = days + 719468, era = z / 146097;
  const std::uint64_t doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  char t[64];
  std::snprintf(t, sizeof t, "%04lld-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(y),
                static_cast<unsigned long long>(m), static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(rem / 3600000), static_cast<unsigned long long>(rem / 60000 % 60),
                static_cast<unsigned long long>(rem / 1000 % 60), static_cast<unsigned long long>(rem % 1000));
  s += t;
}

// Thousandths as a decimal with three places: 12345 -> "12.345".
void put_fixed3(std::string& s, std::uint64_t thousandths) {
  char t[32];
  std::snprintf(t, sizeof t, "%llu.%03llu", static_cast<unsigned long long>(thousandths / 1000),
                static_cast<unsigned long long>(thousandths % 1000));
  s += t;
}

// 2024-03-01T12:00:00Z, where both logs start.
constexpr std::uint64_t LOG_START_MS = 1709294400000ull;

const char* const HOSTS[] = {"web-01", "web-02", "web-03", "web-04", "api-01",
                             "api-02", "api-03", "edge-a", "edge-b", "batch-7"};
const char* const METHODS[] = {"GET", "GET", "GET", "GET", "GET", "POST", "POST", "PUT", "DELETE", "HEAD"};
// Each takes two unsigned arguments; those without conversions ignore them.
const char* const PATHS[] = {"/api/v1/users/%u",
                             "/api/v1/users/%u/orders",
                             "/api/v1/orders/%u/items?page=%u",
                             "/static/js/app.%u.js",
                             "/static/css/site.css",
                             "/images/p/%u.jpg",
                             "/login",
                             "/logout",
                             "/search?q=item%u&sort=price",
                             "/api/v2/cart/%u",
                             "/health",
                             "/metrics",
                             "/api/v1/products/%u/reviews?limit=20&offset=%u",
                             "/checkout/step/%u",
                             "/favicon.ico"};
const char* const AGENTS[] = {
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
    "curl/7.88.1",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "okhttp/4.12.0"};
const unsigned STATUSES[] = {200, 200, 200, 200, 200, 200, 200, 200, 304, 304, 301, 404, 404, 500, 503, 201, 204, 403};

int gen_csv(std::uint64_t size, std::uint64_t seed) {
  rng r(seed);
  sink o(size);
  o.put("timestamp,host,client_ip,method,path,status,bytes,latency_ms,user_agent,request_id\n");
  std::uint64_t ms = LOG_START_MS;
  std::string s;
  char path[160];
  while (!o.full()) {
    s.clear();
    ms += r.below(40);
    put_timestamp(s, ms);
    s += ',';
    s += HOSTS[r.skew(10)];
    s += ",10.";
    put_uint(s, r.skew(4));
    s += '.';
    put_uint(s, r.skew(64));
    s += '.';
    put_uint(s, r.skew(256));
    s += ',';
    s += METHODS[r.below(10)];
    s += ',';
    const unsigned offset = r.below(50);
    const unsigned id = r.skew(100000);
    const char* const pattern = PATHS[r.skew(15)];
    std::snprintf(path, sizeof path, pattern, id, offset);
    s += path;
    s += ',';
    const unsigned status = STATUSES[r.below(18)];
    put_uint(s, status);
    s += ',';
    put_uint(s, status == 304 || status == 204 ? 0 : 200 + r.skew(60000));
    s += ',';
    put_fixed3(s, 300 + r.skew(250000));
    s += ",\"";
    s += AGENTS[r.skew(10)];
    s += "\",";
    put_hex(s, r, 16);
    s += '\n';
    o.put(s);
  }
  return 0;
}

const char* const LEVELS[] = {"INFO", "INFO", "INFO", "INFO", "DEBUG", "DEBUG", "WARN", "ERROR"};
constexpr unsigned FIRST_PROBLEM_LEVEL = 6;  // WARN and ERROR carry an error object
const char* const SERVICES[] = {"auth", "billing", "catalog", "checkout", "gateway", "inventory", "search", "notify"};
const char* const MESSAGES[] = {"request completed",
                                "user login succeeded",
                                "user login failed: bad password",
                                "cache miss, loading from store",
                                "cache hit",
                                "payment authorised",
                                "payment declined by issuer",
                                "retrying upstream call",
                                "connection pool exhausted",
                                "slow query detected",
                                "order created",
                                "order shipped",
                                "token refreshed",
                                "rate limit exceeded",
                                "background job finished",
                                "config reloaded"};

// The messages about money (payment authorised, declined, order created)
// carry an amount object.
bool has_amount(unsigned message) { return message == 5 || message == 6 || message == 10; }

int gen_json(std::uint64_t size, std::uint64_t seed) {
  rng r(seed);
  sink o(size);
  std::uint64_t ms = LOG_START_MS;
  std::string s;
  while (!o.full()) {
    s.clear();
    ms += r.below(25);
    s += "{\"ts\":\"";
    put_timestamp(s, ms);
    s += "\",\"level\":\"";
    const unsigned level = r.skew(8);
    s += LEVELS[level];
    s += "\",\"service\":\"";
    s += SERVICES[r.skew(8)];
    s += "\",\"host\":\"";
    s += HOSTS[r.skew(10)];
    s += "\",\"trace_id\":\"";
    put_hex(s, r, 32);
    s += "\",\"span_id\":\"";
    put_hex(s, r, 16);
    s += "\",\"msg\":\"";
    const unsigned message = r.skew(16);
    s += MESSAGES[message];
    s += "\",\"user_id\":";
    put_uint(s, 1000 + r.skew(200000));
    s += ",\"latency_ms\":";
    put_fixed3(s, 100 + r.skew(900000));
    if (has_amount(message)) {
      s += ",\"amount\":{\"value\":";
      put_uint(s, r.skew(100000));
      s += ",\"currency\":\"";
      s += r.below(3) != 0 ? "EUR" : "USD";
      s += "\"}";
    }
    if (level >= FIRST_PROBLEM_LEVEL) {
      s += ",\"error\":{\"code\":";
      put_uint(s, 1000 + r.below(40));
      s += ",\"retryable\":";
      s += r.below(2) != 0 ? "true" : "false";
      s += "}";
    }
    s += ",\"tags\":[\"";
    s += SERVICES[r.skew(8)];
    s += "\",\"v";
    put_uint(s, 1 + r.skew(5));
    s += "\"]}\n";
    o.put(s);
  }
  return 0;
}

// Character-level Markov text of order 3 trained on file TRAIN (whitespace
// runs folded to one blank), wrapped after 64 columns at a blank, with a
// paragraph break after one sentence end in six. Order 3 gives LZ and Huffman
// coders roughly the statistics of English prose (DEFLATE near 2.7, LZ4 near
// 1.6, as for a novel); order 2 reads as noise, order 4 copies the licences.
int gen_prose(std::uint64_t size, std::uint64_t seed, const char* train) {
  constexpr int ORDER = 3;
  constexpr std::size_t WRAP = 64;
  FILE* f = std::fopen(train, "rb");
  if (f == nullptr) {
    std::perror(train);
    return 1;
  }
  std::string text;
  char b[65536];
  std::size_t n;
  while ((n = std::fread(b, 1, sizeof b, f)) > 0) {
    for (std::size_t i = 0; i < n; i++) {
      const char c = b[i];
      if (static_cast<unsigned char>(c) <= ' ') {
        if (!text.empty() && text.back() != ' ') text += ' ';
      } else {
        text += c;
      }
    }
  }
  std::fclose(f);
  if (text.size() < 1000) {
    std::fprintf(stderr, "gen_corpus: training text %s too small\n", train);
    return 1;
  }
  auto context_of = [](const char* p) {
    std::uint64_t k = 0;
    for (int j = 0; j < ORDER; j++) k = k * 257 + static_cast<unsigned char>(p[j]);
    return k;
  };
  // Successors of each context in text order, so a uniform pick among them
  // follows the training frequencies; only looked up, never iterated.
  std::unordered_map<std::uint64_t, std::string> successors;
  for (std::size_t i = ORDER; i < text.size(); i++) successors[context_of(&text[i - ORDER])] += text[i];
  rng r(seed);
  sink o(size);
  char ctx[ORDER];
  std::memcpy(ctx, text.data(), ORDER);
  std::string line(text.data(), ORDER);
  while (!o.full()) {
    const auto it = successors.find(context_of(ctx));
    const char c = it == successors.end() ? ' ' : it->second[r.below(static_cast<std::uint32_t>(it->second.size()))];
    std::memmove(ctx, ctx + 1, ORDER - 1);
    ctx[ORDER - 1] = c;
    if (c == ' ' && line.size() >= WRAP) {
      const bool paragraph = line.back() == '.' && r.below(6) == 0;
      line += paragraph ? "\n\n" : "\n";
      o.put(line);
      line.clear();
    } else {
      line += c;
    }
  }
  o.put(line);
  return 0;
}

// A 12-bit greyscale scan, 2048 pixels per row, rows repeating after 2048: a
// diagonal gradient, 24 smooth blobs, a faint pattern with period 7 rows and
// sensor noise of about 5 bits, clamped at 0 and 4095 (the saturated patches).
int gen_img16(std::uint64_t size, std::uint64_t seed) {
  constexpr std::int64_t WIDTH = 2048;
  constexpr std::int64_t MAX_VALUE = 4095;
  rng r(seed);
  struct blob {
    std::int64_t x, y, amp, spread;
  };
  std::vector<blob> blobs;
  for (int i = 0; i < 24; i++) {
    // A braced list is evaluated left to right.
    blobs.push_back(blob{static_cast<std::int64_t>(r.below(WIDTH)), static_cast<std::int64_t>(r.below(WIDTH)),
                         100 + static_cast<std::int64_t>(r.below(900)),
                         2000 + static_cast<std::int64_t>(r.below(60000))});
  }
  sink o(size);
  std::string row;
  for (std::int64_t y = 0; !o.full(); y++) {
    row.clear();
    const std::int64_t yy = y % WIDTH, row_offset = (y % 7) * 3;
    for (std::int64_t x = 0; x < WIDTH; x++) {
      std::int64_t v = 900 + x / 2 + yy / 3 + row_offset;
      for (const blob& bl : blobs) {
        const std::int64_t dx = x - bl.x, dy = yy - bl.y;
        v += bl.amp * bl.spread / (bl.spread + dx * dx + dy * dy);
      }
      // Four uniform draws in [0, 6) summed: the order of the additions does
      // not change the sum.
      std::int64_t noise = -10;
      for (int k = 0; k < 4; k++) noise += r.below(6);
      v += noise;
      if (v > MAX_VALUE) v = MAX_VALUE;
      if (v < 0) v = 0;
      row += static_cast<char>(v & 255);
      row += static_cast<char>(v >> 8);
    }
    o.put(row);
  }
  return 0;
}

int gen_rand(std::uint64_t size, std::uint64_t seed) {
  rng r(seed);
  sink o(size);
  char b[4096];
  while (!o.full()) {
    for (std::size_t i = 0; i < sizeof b; i += 8) {
      const std::uint64_t v = r.next();
      std::memcpy(b + i, &v, 8);  // host order: the corpus is built and read on little-endian x86-64
    }
    o.put(b, sizeof b);
  }
  return 0;
}

// One path per line, without its line end; false at the end of input.
bool read_path(char* path, std::size_t cap) {
  while (std::fgets(path, static_cast<int>(cap), stdin) != nullptr) {
    std::size_t n = std::strlen(path);
    while (n != 0 && (path[n - 1] == '\n' || path[n - 1] == '\r')) path[--n] = 0;
    if (n != 0) return true;
  }
  return false;
}

// ELF and ar by their magic; any other file with a NUL byte is binary.
int classify() {
  char path[4096];
  static unsigned char b[1 << 16];
  while (read_path(path, sizeof path)) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
      std::perror(path);
      return 1;
    }
    unsigned char head[8] = {0};
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    bool nul = std::memchr(head, 0, got) != nullptr;
    std::uint64_t size = got;
    std::size_t k;
    while ((k = std::fread(b, 1, sizeof b, f)) > 0) {
      if (!nul && std::memchr(b, 0, k) != nullptr) nul = true;
      size += k;
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
      std::perror(path);
      return 1;
    }
    const char* kind = "text";
    if (got >= 4 && std::memcmp(head, "\177ELF", 4) == 0) {
      kind = "elf";
    } else if (got >= 8 && std::memcmp(head, "!<arch>\n", 8) == 0) {
      kind = "ar";
    } else if (nul) {
      kind = "bin";
    }
    std::printf("%s %llu %s\n", kind, static_cast<unsigned long long>(size), path);
  }
  return 0;
}

int concat(std::uint64_t limit) {
  sink o(limit);
  char path[4096];
  static char b[1 << 20];
  while (!o.full() && read_path(path, sizeof path)) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
      std::perror(path);
      return 1;
    }
    std::size_t k;
    while (!o.full() && (k = std::fread(b, 1, sizeof b, f)) > 0) o.put(b, k);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
      std::perror(path);
      return 1;
    }
  }
  if (!o.full()) {
    std::fprintf(stderr, "gen_corpus: the files hold fewer than %llu bytes\n", static_cast<unsigned long long>(limit));
    return 1;
  }
  return 0;
}

// A decimal count with nothing after it.
bool parse_count(const char* s, std::uint64_t& v) {
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != 0) return false;
  v = x;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: gen_corpus classify | concat LIMIT | {csv|json|img16|rand} SIZE SEED | prose SIZE SEED TRAIN\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "classify") == 0) return classify();
  std::uint64_t size = 0, seed = 0;
  if (argc == 3 && std::strcmp(argv[1], "concat") == 0) return parse_count(argv[2], size) ? concat(size) : usage();
  if (argc < 4 || !parse_count(argv[2], size) || !parse_count(argv[3], seed)) return usage();
  const std::string kind = argv[1];
  if (kind == "prose") return argc == 5 ? gen_prose(size, seed, argv[4]) : usage();
  if (argc != 4) return usage();
  if (kind == "csv") return gen_csv(size, seed);
  if (kind == "json") return gen_json(size, seed);
  if (kind == "img16") return gen_img16(size, seed);
  if (kind == "rand") return gen_rand(size, seed);
  return usage();
}
