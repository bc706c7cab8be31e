// Near-optimal parser: every parse must re-expand to exactly its range from
// matches that are legal in DEFLATE, the window must span the ranges of a
// slice, the parse must never cost more than a greedy one over the same
// candidates, and a reused parser must give what a fresh one gives.
#include "deflate_dyn_opt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/data.hpp"

namespace morvek::deflate_dyn {
namespace {

using test::bytes;

// Costs shaped like a dynamic block's: literals 6 to 11 bits by byte value,
// short lengths and near distances cheaper.
bit_costs typical_costs() {
  bit_costs c;
  for (unsigned i = 0; i < 256; ++i) c.lit[i] = (6 + i % 6) << COST_SHIFT;
  for (unsigned i = 0; i < 29; ++i) c.len_sym[i] = (4 + i / 4) << COST_SHIFT;
  for (unsigned i = 0; i < 30; ++i) c.dist_sym[i] = (3 + i / 6) << COST_SHIFT;
  return c;
}

std::uint32_t item_cost(const bit_costs& c, lz_item it) {
  if (it.len == 0) return c.lit[it.dist];
  const std::uint32_t k = opt_detail::LEN_SYM[it.len];
  const std::uint32_t d = deflate::dist_sym_of(it.dist);
  return c.len_sym[k] + c.dist_sym[d] + ((deflate::len_ext[k] + deflate::dist_ext[d]) << COST_SHIFT);
}

std::uint64_t parse_cost(const bit_costs& c, const std::vector<lz_item>& items) {
  std::uint64_t sum = 0;
  for (const lz_item& it : items) sum += item_cost(c, it);
  return sum;
}

// Appends the expansion of items to out, which holds the slice up to the
// range's begin; false at the first item DEFLATE does not allow there.
::testing::AssertionResult expand(const std::vector<lz_item>& items, std::size_t end, bytes& out) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    const lz_item it = items[k];
    if (it.len == 0) {
      if (it.dist > 255) return ::testing::AssertionFailure() << "item " << k << ": literal " << it.dist;
      out.push_back(static_cast<std::uint8_t>(it.dist));
      continue;
    }
    if (it.len < 3 || it.len > 258 || it.dist < 1 || it.dist > 32768 || it.dist > out.size() ||
        it.len > end - out.size())
      return ::testing::AssertionFailure() << "item " << k << " at " << out.size() << ": len " << it.len << " dist "
                                           << it.dist << ", range ends at " << end;
    for (std::size_t j = 0; j < it.len; ++j) out.push_back(out[out.size() - it.dist]);
  }
  if (out.size() != end) return ::testing::AssertionFailure() << "expands to " << out.size() << ", not " << end;
  return ::testing::AssertionSuccess();
}

struct range_parse {
  std::size_t begin, end;
  std::vector<lz_item> items;
};

// Parses src in ranges of at most step bytes and checks each one's
// expansion against src.
std::vector<range_parse> parse_all(near_optimal_parser& p, const bytes& src, std::size_t step, std::int32_t level,
                                   const bit_costs& costs) {
  std::vector<range_parse> parts;
  p.start(src);
  bytes out;
  for (std::size_t begin = 0; begin < src.size() || parts.empty();) {
    const std::size_t end = begin + std::min(step, src.size() - begin);
    p.find_matches(begin, end, level);
    std::vector<lz_item> items(end - begin);
    items.resize(p.parse(costs, items.data()));
    EXPECT_TRUE(expand(items, end, out)) << "range " << begin << ".." << end << " level " << level;
    parts.push_back({begin, end, std::move(items)});
    begin = end;
  }
  EXPECT_TRUE(out == src) << "level " << level;
  return parts;
}

std::unique_ptr<near_optimal_parser> make_parser() {
  auto p = std::make_unique<near_optimal_parser>();
  EXPECT_TRUE(p->allocate());
  return p;
}

bytes periodic(std::size_t n, std::size_t period) {
  bytes v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>("abcdefghijklmnopqrstuvwxyz0123456789"[i % period % 36] ^ (i % period / 36));
  return v;
}

// Text, runs, random stretches, a long-distance repeat and a repeat just
// beyond the window, in that order.
bytes mixed(std::size_t n, std::uint32_t seed) {
  bytes v = test::skewed_bytes(n / 4, seed);
  v.resize(v.size() + n / 8, 0);
  const bytes r = test::random_bytes(n / 8, seed + 1);
  v.insert(v.end(), r.begin(), r.end());
  const bytes copy(v.end() - 20000, v.end() - 10000);
  v.insert(v.end(), copy.begin(), copy.end());
  const bytes far(v.end() - 33000, v.end() - 32000);
  v.insert(v.end(), far.begin(), far.end());
  while (v.size() < n) v.push_back(static_cast<std::uint8_t>(v[v.size() - 1 - v.size() % 4000] + 1));
  v.resize(n);
  return v;
}

struct input_case {
  std::string name;
  bytes data;
  std::size_t step;  // range length
};

std::vector<input_case> inputs() {
  std::string text;
  while (text.size() < 50000) text += "the parse weighs every match of every position, and the cheapest one wins. ";
  return {
      {"empty", {}, near_optimal_parser::MAX_BLOCK},
      {"one byte", {0x41}, near_optimal_parser::MAX_BLOCK},
      {"three bytes", {7, 7, 7}, near_optimal_parser::MAX_BLOCK},
      {"zeros", bytes(100000, 0), near_optimal_parser::MAX_BLOCK},
      {"zeros in small ranges", bytes(5000, 0), 1000},
      {"random", test::random_bytes(70000, 11), near_optimal_parser::MAX_BLOCK},
      {"text", test::str(text), near_optimal_parser::MAX_BLOCK},
      {"text in ranges of 1 byte", test::str(text.substr(0, 600)), 1},
      {"period 3", periodic(20000, 3), near_optimal_parser::MAX_BLOCK},
      {"period 300", periodic(20000, 300), 7000},
      {"period 40000", periodic(100000, 40000), 30000},
      {"skewed across ranges", test::skewed_bytes(200000, 12), near_optimal_parser::MAX_BLOCK},
      {"mixed 1 MiB", mixed(1 << 20, 13), near_optimal_parser::MAX_BLOCK},
  };
}

TEST(DeflateOpt, parses_reexpand_to_their_ranges_with_legal_matches) {
  const auto p = make_parser();
  const bit_costs costs = typical_costs();
  for (const input_case& c : inputs())
    for (std::int32_t level = 10; level <= 12; ++level) {
      SCOPED_TRACE(c.name + ", level " + std::to_string(level));
      parse_all(*p, c.data, c.step, level, costs);
    }
}

// A run costs one match per 258 bytes, and periodic data is all such matches
// but the first period; a range's end may leave up to two bytes as literals.
TEST(DeflateOpt, runs_and_periods_are_covered_by_matches) {
  const auto p = make_parser();
  const bit_costs costs = typical_costs();
  const struct {
    const char* name;
    bytes data;
    std::size_t most_items;
  } cases[] = {
      {"zeros", bytes(258 * 400 + 1, 0), 400 + 2},
      {"period 7", periodic(258 * 100 + 7, 7), 100 + 8},
  };
  for (const auto& c : cases)
    for (std::int32_t level = 10; level <= 12; ++level) {
      const auto parts = parse_all(*p, c.data, near_optimal_parser::MAX_BLOCK, level, costs);
      std::size_t items = 0;
      for (const auto& part : parts) items += part.items.size();
      EXPECT_LE(items, c.most_items + 2 * (parts.size() - 1)) << c.name << " level " << level;
    }
}

// Each range after the first of a periodic slice opens with a match that
// reaches back into the range before it.
TEST(DeflateOpt, matches_reach_back_across_ranges) {
  const auto p = make_parser();
  const bytes src = periodic(60000, 1000);
  for (std::int32_t level = 10; level <= 12; ++level) {
    const auto parts = parse_all(*p, src, 5000, level, typical_costs());
    for (std::size_t k = 1; k < parts.size(); ++k) {
      ASSERT_FALSE(parts[k].items.empty());
      EXPECT_GE(parts[k].items[0].len, 3) << "range " << k << " level " << level;
    }
  }
}

// Greedy takes the longest candidate wherever there is one: a parse over the
// same candidates, so the minimum costs no more. Checked under costs that
// favour literals, matches, or neither.
TEST(DeflateOpt, costs_no_more_than_greedy_over_the_same_candidates) {
  const auto p = make_parser();
  bit_costs cheap_literals = typical_costs();
  for (auto& l : cheap_literals.lit) l = 3 << COST_SHIFT;
  bit_costs dear_literals = typical_costs();
  for (auto& l : dear_literals.lit) l = 14 << COST_SHIFT;
  bit_costs dear_far = typical_costs();
  for (unsigned i = 10; i < 30; ++i) dear_far.dist_sym[i] = (10 + i) << COST_SHIFT;
  const bit_costs models[] = {typical_costs(), cheap_literals, dear_literals, dear_far};
  const bytes inputs[] = {test::skewed_bytes(60000, 21), mixed(150000, 22), periodic(30000, 77)};
  for (const bytes& src : inputs)
    for (std::int32_t level = 10; level <= 12; ++level)
      for (std::size_t m = 0; m < std::size(models); ++m) {
        p->start(src);
        bool first = true;
        for (std::size_t begin = 0; begin < src.size(); first = false) {
          const std::size_t end = begin + std::min<std::size_t>(30000, src.size() - begin);
          p->find_matches(begin, end, level);
          std::vector<lz_item> items(end - begin);
          items.resize(p->parse(models[m], items.data()));
          std::vector<lz_item> greedy;
          for (std::size_t pos = begin; pos < end;) {
            const auto cands = p->candidates(pos);
            const std::size_t len = cands.empty() ? 0 : std::min<std::size_t>(cands.back().len, end - pos);
            if (len >= 3) {
              greedy.push_back({static_cast<std::uint16_t>(len), cands.back().dist});
              pos += len;
            } else {
              greedy.push_back({0, src[pos]});
              ++pos;
            }
          }
          EXPECT_LE(parse_cost(models[m], items), parse_cost(models[m], greedy))
              << "level " << level << " model " << m << " range " << begin << (first ? " (first)" : "");
          begin = end;
        }
      }
}

// Nothing of an earlier slice, nor of an earlier call with other costs or
// another level, shows in a parse.
TEST(DeflateOpt, reused_parser_parses_as_a_fresh_one) {
  // Random slices: a root left from the earlier slice mostly lies in the
  // window of a position whose hash the new slice has not met yet, and a
  // walk from it would tear up another hash's tree, losing the matches of
  // the repeat that follows.
  const bytes a = test::random_bytes(30000, 31);
  const bytes r = test::random_bytes(30000, 32);
  const bytes b = test::cat({r, r, mixed(100000, 33)});
  bit_costs other = typical_costs();
  for (auto& l : other.lit) l = 2 << COST_SHIFT;
  for (std::int32_t level = 10; level <= 12; ++level) {
    const auto used = make_parser();
    parse_all(*used, a, 30000, 12, typical_costs());
    used->parse(other, std::vector<lz_item>(a.size()).data());
    const auto reused = parse_all(*used, b, 30000, level, typical_costs());
    const auto fresh = parse_all(*make_parser(), b, 30000, level, typical_costs());
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      ASSERT_EQ(reused[k].items.size(), fresh[k].items.size()) << "range " << k << " level " << level;
      for (std::size_t j = 0; j < fresh[k].items.size(); ++j) {
        ASSERT_EQ(reused[k].items[j].len, fresh[k].items[j].len) << "range " << k << " item " << j;
        ASSERT_EQ(reused[k].items[j].dist, fresh[k].items[j].dist) << "range " << k << " item " << j;
      }
    }
  }
}

}  // namespace
}  // namespace morvek::deflate_dyn
