// The parser and the extractor on images built here by hand: every
// validation rule of both containers at its boundary, one field changed at a
// time from a valid image, and unarchive's outcomes in each mode, its size
// bound and its whole-output check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "morvek/bytes.hpp"
#include "morvek/checksum.hpp"
#include "morvek/codec_ids.hpp"
#include "support/data.hpp"
#include "support/guarded.hpp"
#include "support/layout.hpp"

namespace morvek {
namespace {

using test::bytes;
using edit = std::function<void(bytes&)>;

namespace morvek01 = test::layout::morvek01;
namespace mrvk1 = test::layout::mrvk1;

// MORVEK01 header fields and table entry fields.
constexpr std::size_t VERSION = morvek01::VERSION.pos, HDR_SIZE = morvek01::HDR_SIZE.pos,
                      ORIG_SIZE = morvek01::ORIG_SIZE.pos, NSLICES = morvek01::NSLICES.pos,
                      TABLE_OFF = morvek01::TABLE_OFF.pos, NAME_LEN = morvek01::NAME_LEN.pos;
// Positions inside one table entry, counted from the entry's start, unlike the header positions
// above, which count from the start of the image. An edit has to add the entry first, as E1 +
// E_CODEC does; used bare, one would land in the header.
constexpr std::size_t E_OFF = morvek01::entry::PAYLOAD_OFF.pos, E_COMP = morvek01::entry::COMP_LEN.pos,
                      E_RAW = morvek01::entry::RAW_LEN.pos, E_CODEC = morvek01::entry::CODEC.pos,
                      E_RAW_CRC = morvek01::entry::RAW_CRC.pos, E_COMP_CRC = morvek01::entry::COMP_CRC.pos;

// A valid MORVEK01 image of stored slices, the payloads back to back after
// the table, with their CRC32C values.
bytes morvek01_image(const std::vector<bytes>& payloads, const std::string& name) {
  // The slice size is taken from the first payload, so {HELLO, XYZ} gets 5, which the descriptor
  // test reads back. An empty list has no first payload to measure, and indexing it would be
  // undefined, so it gets 1.
  return morvek01::stored_image(payloads, {name, payloads.empty() ? 1 : payloads[0].size(), CODEC_STORE});
}

// A valid MRVK1 image: one slice per payload, raw_len = payload size (which
// is right for stored payloads; run-length ones set raw_len afterwards).
bytes mrvk1_image(const std::vector<bytes>& payloads, std::uint32_t rle = 0) { return mrvk1::image(payloads, rle); }

// Captures by value, because the edit is kept in a table of cases and runs later on a copy of the
// image. The store has no bounds check of its own: pos + 4 must lie within the image the edit is
// run on.
edit set32(std::size_t pos, std::uint32_t v) {
  return [=](bytes& b) { store_le32(b.data() + pos, v); };
}
// Nothing here truncates or checks v, so a case can write UINT64_MAX into a length or an offset
// and make a sum in the parser wrap.
edit set64(std::size_t pos, std::uint64_t v) {
  return [=](bytes& b) { store_le64(b.data() + pos, v); };
}
edit set16(std::size_t pos, std::uint16_t v) {
  return [=](bytes& b) { store_le16(b.data() + pos, v); };
}
// Mostly cuts the image. A size above the current one would grow it with zero bytes.
edit resize(std::size_t n) {
  return [=](bytes& b) { b.resize(n); };
}
edit append(std::size_t n) {
  return [=](bytes& b) { b.insert(b.end(), n, 0xA5); };
}
// Toggling one bit guarantees that the byte changes whatever it held: 's' (0x73) becomes 'c'
// (0x63). A fixed value could happen to be there already and leave the image valid. Flipping the
// same position twice would undo the edit.
edit flip(std::size_t pos) {
  return [=](bytes& b) { b[pos] ^= 0x10; };
}
// Applies a, then b, so b wins where they touch the same bytes. Rules that tie two fields together
// need this: to test one rule alone, the other field has to move too, or a different check refuses
// the image first.
edit both(edit a, edit b) {
  return [=](bytes& img) {
    a(img);
    b(img);
  };
}
edit all3(edit a, edit b, edit c) { return both(a, both(b, c)); }
edit none() {
  return [](bytes&) {};
}

struct parse_case {
  const char* name;
  edit change;
  int rc;
};

// Each case starts from a fresh copy of base, so edits do not build up from one row to the next,
// and gets a new arc_info, so no records are left over from an earlier success.
void run_parse_cases(const bytes& base, const std::vector<parse_case>& cases) {
  for (const parse_case& c : cases) {
    bytes img = base;
    c.change(img);
    arc_info info;
    // A guarded copy: an overread of the image faults.
    test::guarded_buffer buf(img);
    // Folds the parser's status into 0 or -1: a row says whether the image is accepted, not which
    // status refused it.
    EXPECT_EQ(parse_image({buf.data(), buf.size()}, info) == parse_status::ok ? 0 : -1, c.rc) << c.name;
    if (c.rc != 0) {
      // A refused image must leave no records behind, even when the parser had read some entries
      // before it met the bad one.
      EXPECT_EQ(info.slices, nullptr) << c.name;
    }
  }
}

// Slices "hello" and "xyz" under the name "ab": table at 66, entries at 66 and
// 114, payloads at 162 and 167, image of 170 bytes.
const bytes HELLO = test::str("hello"), XYZ = test::str("xyz");
// The 64 header bytes and the 2 of the name put the table at 66; two entries of 48 bytes end at
// 162, and 5 + 3 payload bytes end at 170. E0 equals T because the first entry opens the table.
// Another name length or payload size moves all of these.
constexpr std::size_t T = 66, E0 = 66, E1 = 114, IMG = 170;

TEST(ParseMorvek01, rules_at_their_boundaries) {
  const bytes base = morvek01_image({HELLO, XYZ}, "ab");
  // The rows below write at fixed positions, so the test stops here if the layout is not the one
  // they were worked out for.
  ASSERT_EQ(base.size(), IMG);
  const std::uint64_t MAX = UINT64_MAX;
  // Several rows are picked so that careless arithmetic would accept them. 2^60 entries of 48
  // bytes are 3 * 2^64, which wraps to a table of 0 bytes. A comp_len of 2^64 - 1 at 162 wraps to
  // an end of 161, inside the image. Others sit one byte over a limit: name_len 3 ends at 67, past
  // the table at 66, and comp_len 4 at 167 ends at 171, past 170.
  run_parse_cases(
      base,
      {
          {"valid", none(), 0},
          {"trailing bytes are ignored", append(100), 0},
          {"empty image", resize(0), -1},
          {"7 bytes", resize(7), -1},
          {"just the magic", resize(8), -1},
          {"63 bytes", resize(63), -1},
          {"version 2", set32(VERSION, 2), -1},
          {"version 0", set32(VERSION, 0), -1},
          {"hdr_size 63", set32(HDR_SIZE, 63), -1},
          {"hdr_size 65", set32(HDR_SIZE, 65), -1},
          {"nslices 100000000, table beyond the image", set64(NSLICES, 100000000), -1},
          {"nslices 100000001", set64(NSLICES, 100000001), -1},
          {"nslices 2^60", set64(NSLICES, 1ull << 60), -1},
          {"nslices 3, table past the payloads", set64(NSLICES, 3), -1},
          {"table_off past the image", set64(TABLE_OFF, IMG + 1), -1},
          {"table_off huge", set64(TABLE_OFF, MAX), -1},
          {"no slices, table_off at the image end", all3(set64(NSLICES, 0), set64(ORIG_SIZE, 0), set64(TABLE_OFF, IMG)),
           0},
          {"table_off 63", both(set64(TABLE_OFF, 63), set64(NAME_LEN, 0)), -1},
          {"name_len one past the table", set64(NAME_LEN, 3), -1},
          {"name_len huge", set64(NAME_LEN, MAX), -1},
          {"name shorter than its room", set64(NAME_LEN, 0), 0},
          {"no slices, empty input", both(set64(NSLICES, 0), set64(ORIG_SIZE, 0)), 0},
          {"no slices, one byte of input", both(set64(NSLICES, 0), set64(ORIG_SIZE, 1)), -1},
          {"codec 2 parses", set32(E1 + E_CODEC, CODEC_ZSTD), 0},
          {"codec 7 parses", set32(E1 + E_CODEC, CODEC_ANS), 0},
          {"codec 8", set32(E1 + E_CODEC, 8), -1},
          {"codec 100", set32(E0 + E_CODEC, CODEC_RLE), -1},
          {"codec 0xFFFFFFFF", set32(E0 + E_CODEC, 0xFFFFFFFFu), -1},
          {"last payload one byte past the end", set64(E1 + E_COMP, 4), -1},
          {"payload_off at the image end, nothing in it", both(set64(E1 + E_OFF, IMG), set64(E1 + E_COMP, 0)), 0},
          {"payload_off past the image end", both(set64(E1 + E_OFF, IMG + 1), set64(E1 + E_COMP, 0)), -1},
          {"payload_off huge", both(set64(E0 + E_OFF, MAX), set64(E0 + E_COMP, 0)), -1},
          {"comp_len huge", set64(E0 + E_COMP, MAX), -1},
          {"payload over the header is not checked", set64(E0 + E_OFF, 0), 0},
          {"raw sizes one more than orig_size", set64(E1 + E_RAW, 4), -1},
          {"raw sizes one less than orig_size", set64(E1 + E_RAW, 2), -1},
          {"orig_size one more", set64(ORIG_SIZE, 9), -1},
          {"orig_size one less", set64(ORIG_SIZE, 7), -1},
          // 2 + (2^64 - 1) wraps to 1.
          {"raw sizes wrap to orig_size", all3(set64(ORIG_SIZE, 1), set64(E0 + E_RAW, 2), set64(E1 + E_RAW, MAX)), -1},
          {"raw sizes wrap to orig_size, large first",
           all3(set64(ORIG_SIZE, 8), set64(E0 + E_RAW, MAX), set64(E1 + E_RAW, 9)), -1},
      });
}

// One slice of nothing, its payload at the image end right after the table:
// the table is the last thing in the image, and one byte less cuts it.
TEST(ParseMorvek01, table_ending_at_the_image_end) {
  // The name has to stay two bytes long, since T counts on it: 66 + 48 gives 114 bytes, with an
  // empty payload adding nothing. The short case then keeps 113.
  const bytes base = morvek01_image({bytes{}}, "ab");
  ASSERT_EQ(base.size(), T + 48);
  run_parse_cases(base, {{"table ends at the image end", none(), 0}, {"table one byte short", resize(T + 47), -1}});
}

// Each field gets a value that differs from its neighbours where it can, so a field read from the
// wrong place shows. The header's codec is set apart from both entries' codecs for the same
// reason.
TEST(ParseMorvek01, descriptor) {
  bytes img = morvek01_image({HELLO, XYZ}, "ab");
  store_le32(img.data() + 40, CODEC_LZ4);  // the header's codec is taken as it is
  store_le32(img.data() + E1 + E_CODEC, CODEC_ZSTD);
  // This matches no payload, and the image still has to parse: the parser hands comp_crc on as
  // stored and leaves comparing it to a later step.
  store_le32(img.data() + E1 + E_COMP_CRC, 0x12345678u);
  arc_info info;
  ASSERT_EQ(parse_image(img, info), parse_status::ok);
  EXPECT_EQ(info.kind, ARC_MORVEK01);
  EXPECT_EQ(info.orig_size, 8u);
  EXPECT_EQ(info.slice_size, 5u);
  EXPECT_EQ(info.codec, CODEC_LZ4);
  // MORVEK01 carries its checksums per slice, so the whole-output field stays 0 here; for MRVK1 it
  // is the other way round.
  EXPECT_EQ(info.data_crc32, 0u);
  EXPECT_EQ(info.nslices, 2);
  EXPECT_STREQ(info.name, "ab");
  ASSERT_NE(info.slices, nullptr);
  const struct {
    std::uint64_t offset, comp, raw;
    std::int32_t codec;
    std::uint32_t raw_crc, comp_crc;
  } want[] = {{162, 5, 5, CODEC_STORE, crc32c_of(HELLO.data(), 5), crc32c_of(HELLO.data(), 5)},
              {167, 3, 3, CODEC_ZSTD, crc32c_of(XYZ.data(), 3), 0x12345678u}};
  for (int i = 0; i < 2; ++i) {
    const slice_record& s = info.slices[i];
    EXPECT_EQ(s.payload_pos, want[i].offset) << i;
    EXPECT_EQ(s.comp_len, want[i].comp) << i;
    EXPECT_EQ(s.raw_len, want[i].raw) << i;
    EXPECT_EQ(s.codec, want[i].codec) << i;
    EXPECT_EQ(s.raw_crc, want[i].raw_crc) << i;
    EXPECT_EQ(s.comp_crc, want[i].comp_crc) << i;
  }
}

// Lengths on both sides of the limit: 254 and 255 bytes are kept whole, 256 and 300 are both cut
// to 255. A name too long for the descriptor is shortened, not a reason to refuse the image.
TEST(ParseMorvek01, stored_name_is_cut_to_255_bytes) {
  for (std::size_t len : {0, 1, 254, 255, 256, 300}) {
    std::string name(len, '\0');
    for (std::size_t i = 0; i < len; ++i) name[i] = static_cast<char>('a' + i % 26);
    const bytes img = morvek01_image({HELLO}, name);
    arc_info info;
    // Fills the field with nonzero bytes first, so the terminator checked below must come from the
    // parser and not from memory that was zero to begin with.
    std::memset(info.name, 'Z', sizeof info.name);
    ASSERT_EQ(parse_image(img, info), parse_status::ok) << len;
    const std::size_t kept = len < 255 ? len : 255;
    EXPECT_EQ(std::string(info.name), name.substr(0, kept)) << len;
    // For the longest names this reads index 255, so the field needs room for 256 bytes: 255 of
    // the name and its terminator.
    EXPECT_EQ(info.name[kept], '\0') << len;
  }
}

// MRVK1 header fields.
constexpr std::size_t L_VERSION = mrvk1::VERSION.pos, L_NSLICES = mrvk1::NSLICES.pos, L_ORIG = mrvk1::ORIG_SIZE.pos,
                      L_RLE = mrvk1::RLE.pos, L_CRC = mrvk1::DATA_CRC32.pos;
// Slices "hello" and "xyz": slice headers at 26 and 47, payloads at 42 and 63,
// image of 66 bytes.
constexpr std::size_t H0 = 26, H1 = 47, LIMG = 66;

// The parser has to step from slice to slice here, since each slice header sits right before its
// payload. A wrong comp_len therefore also moves the next header: 24 in the first slice ends its
// payload at 42 + 24 = 66, exactly the image end, and leaves no room for the second header. Unlike
// MORVEK01, a count of 0 slices is refused.
TEST(ParseMrvk1, rules_at_their_boundaries) {
  const bytes base = mrvk1_image({HELLO, XYZ});
  // 26 header bytes, then 16 + 5 and 16 + 3 for the two slices, make 66. The fixed positions H0
  // and H1 hold only for these payload lengths.
  ASSERT_EQ(base.size(), LIMG);
  const std::uint64_t MAX = UINT64_MAX;
  run_parse_cases(base,
                  {
                      {"valid", none(), 0},
                      {"trailing bytes are ignored", append(7), 0},
                      {"run-length payloads parse", set32(L_RLE, 1), 0},
                      {"7 bytes", resize(7), -1},
                      {"25 bytes", resize(25), -1},
                      {"bad magic", set32(0, 0x5856524Du), -1},  // "MRVX"
                      {"version '2'", set16(L_VERSION, 0x0032), -1},
                      {"version bytes swapped", set16(L_VERSION, 0x3100), -1},
                      {"nslices 0", set32(L_NSLICES, 0), -1},
                      {"nslices 100000001", set32(L_NSLICES, 100000001), -1},
                      {"nslices 0xFFFFFFFF", set32(L_NSLICES, 0xFFFFFFFFu), -1},
                      {"nslices 3, no third slice", set32(L_NSLICES, 3), -1},
                      {"nslices 1, raw sizes short", set32(L_NSLICES, 1), -1},
                      {"nslices 1 of the whole input", both(set32(L_NSLICES, 1), set64(L_ORIG, 5)), 0},
                      {"rle 2", set32(L_RLE, 2), -1},
                      {"rle 0xFFFFFFFF", set32(L_RLE, 0xFFFFFFFFu), -1},
                      {"data_crc32 is not checked here", set32(L_CRC, 0), 0},
                      {"last payload one byte past the end", set64(H1, 4), -1},
                      {"last payload shorter, bytes after it", set64(H1, 2), 0},
                      {"first comp_len huge", set64(H0, MAX), -1},
                      {"first comp_len runs into the image end", set64(H0, LIMG - 42), -1},
                      {"raw sizes one more than orig_size", set64(H1 + 8, 4), -1},
                      {"raw sizes one less than orig_size", set64(H1 + 8, 2), -1},
                      {"orig_size one more", set64(L_ORIG, 9), -1},
                      {"raw sizes wrap to orig_size", all3(set64(L_ORIG, 1), set64(H0 + 8, 2), set64(H1 + 8, MAX)), -1},
                  });
}

TEST(ParseMrvk1, header_room) {
  // The empty legacy archive: a header and one slice header of zeros.
  const bytes empty = mrvk1_image({bytes{}});
  // 26 + 16 = 42 is the smallest image that can be valid, because at least one slice is required
  // and its header takes 16 bytes even when it holds nothing.
  ASSERT_EQ(empty.size(), 42u);
  run_parse_cases(empty, {{"42 bytes", none(), 0}, {"41 bytes", resize(41), -1}, {"26 bytes", resize(26), -1}});
  // "h" then an empty slice: the second slice header starts at 43 and ends at
  // the image end; one byte less and it ends beyond.
  const bytes two = mrvk1_image({test::str("h"), bytes{}});
  // 26 + 16 + 1 puts the second slice header at 43, and its 16 bytes end at 59. Cutting to 58
  // leaves part of that header and cutting to 43 leaves none of it.
  ASSERT_EQ(two.size(), 59u);
  run_parse_cases(two, {{"second slice header at the end", none(), 0},
                        {"second slice header cut", resize(58), -1},
                        {"second slice header missing", resize(43), -1}});
}

TEST(ParseMrvk1, descriptor) {
  for (std::uint32_t rle : {0u, 1u}) {
    // The payloads are plain text even when rle is 1. That is enough here, because parsing looks
    // at the lengths and does not decode the tokens.
    const bytes img = mrvk1_image({HELLO, XYZ}, rle);
    arc_info info;
    ASSERT_EQ(parse_image(img, info), parse_status::ok);
    // MRVK1 has one rle field in its header and no codec per slice, so both slice records must
    // carry the codec that field selects.
    const std::int32_t codec = rle ? CODEC_RLE : CODEC_STORE;
    EXPECT_EQ(info.kind, ARC_MRVK1);
    EXPECT_EQ(info.orig_size, 8u);
    EXPECT_EQ(info.slice_size, 4u);  // 8 / 2, whatever the slices hold
    EXPECT_EQ(info.codec, codec);
    EXPECT_EQ(info.data_crc32, crc32_of("helloxyz", 8));
    EXPECT_EQ(info.nslices, 2);
    EXPECT_STREQ(info.name, "");
    ASSERT_NE(info.slices, nullptr);
    const std::uint64_t offsets[] = {42, 63}, lens[] = {5, 3};
    for (int i = 0; i < 2; ++i) {
      const slice_record& s = info.slices[i];
      EXPECT_EQ(s.payload_pos, offsets[i]) << i;
      EXPECT_EQ(s.comp_len, lens[i]) << i;
      EXPECT_EQ(s.raw_len, lens[i]) << i;
      EXPECT_EQ(s.codec, codec) << i;
      // The slice headers hold only the two lengths, so a record has no checksum to report and
      // gives 0 for both.
      EXPECT_EQ(s.raw_crc, 0u) << i;
      EXPECT_EQ(s.comp_crc, 0u) << i;
    }
  }
}

// MRVK1's records are found by walking its slice headers from a mark kept
// every 1024 slices or from the places last reached. Whatever the order they
// are asked for in (forward, backward, across marks, two streams a window
// apart as the extractor reads them), each is the one a walk from the first
// header gives.
TEST(ParseMrvk1, records_in_any_order_are_those_of_the_walk) {
  // Enough slices to pass the marks at 1024 and 2048 and to leave a last stretch shorter than
  // 1024.
  constexpr std::uint64_t N = 3000;
  std::vector<bytes> payloads;
  // Lengths run 0, 7, 3, 10 and so on, from 0 to 10, with neighbours always different. A record
  // taken from the slice next door then has the wrong length, and empty payloads are among those
  // walked over.
  for (std::uint64_t i = 0; i < N; ++i) payloads.push_back(bytes(i * 7 % 11, static_cast<std::uint8_t>(i)));
  const bytes img = mrvk1_image(payloads);
  std::vector<std::uint64_t> pos;  // where each payload starts
  // An independent walk to compare with. p is the start of a slice header and the payload begins
  // 16 bytes later: slice 0 is empty, so its payload is at 42 and the next header is at 42 too;
  // slice 1 starts at 58 with 7 bytes, slice 2 at 81.
  for (std::uint64_t i = 0, p = mrvk1::HEADER_LEN; i < N; p += mrvk1::SLICE_HEADER_LEN + payloads[i++].size())
    pos.push_back(p + mrvk1::SLICE_HEADER_LEN);
  arc_info info;
  ASSERT_EQ(parse_image(img, info), parse_status::ok);

  std::vector<std::uint64_t> backward, two_streams, scattered;
  // The test comes before the decrement, so the unsigned index goes from 2999 down to 0 and the
  // loop ends without using a wrapped value.
  for (std::uint64_t i = N; i-- > 0;) backward.push_back(i);
  // Asks for 37 and 0, then 38 and 1, up to 2999 and 2962. Two readers each move forward, but
  // every second request jumps back.
  for (std::uint64_t i = 0; i + 37 < N; ++i) two_streams.insert(two_streams.end(), {i + 37, i});
  // A small fixed generator, so each run asks in the same order: 1, then 48271 % 3000 = 271, and
  // so on. The product stays below 2^47, so it cannot overflow 64 bits.
  for (std::uint64_t i = 0, k = 1; i < 200; ++i, k = k * 48271 % 2147483647) scattered.push_back(k % N);
  const struct {
    const char* name;
    std::vector<std::uint64_t> order;
  } orders[] = {{"backward", backward},
                {"across marks", {2999, 0, 1024, 1023, 2048, 2047, 1025, 5, 2999, 3}},
                {"two streams", two_streams},
                {"scattered", scattered}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    for (const std::uint64_t i : o.order) {
      const slice_record s = info.slices[i];
      ASSERT_EQ(s.payload_pos, pos[i]) << i;
      ASSERT_EQ(s.comp_len, payloads[i].size()) << i;
      ASSERT_EQ(s.raw_len, payloads[i].size()) << i;
      ASSERT_EQ(s.codec, CODEC_STORE) << i;
    }
  }
}

// unarchive's outcome on a changed image: restored (the original bytes), or
// refused with a status and code. Listing only validates the container, so
// it accepts every image but those the parser refuses.
struct unarchive_case {
  const char* name;
  edit change;
  restore_status status;
  // The slice number for bad_payload and the codec id for other_codec. For the other statuses the
  // runner does not read it and expects -1 in both outcome fields.
  std::int32_t code;
};

// Runs each changed image with 1 and with 8 threads and wants the same outcome, so a verdict may
// not depend on which slice happens to finish first. The same image is then listed.
void run_unarchive_cases(const bytes& base, const bytes& original, const std::vector<unarchive_case>& cases) {
  for (const unarchive_case& c : cases) {
    bytes img = base;
    c.change(img);
    test::guarded_buffer buf(img);
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      const unarchived u = unarchive({buf.data(), buf.size()}, threads);
      EXPECT_EQ(u.outcome.status, c.status);
      EXPECT_EQ(u.outcome.failed_slice, c.status == restore_status::bad_payload ? c.code : -1);
      EXPECT_EQ(u.outcome.codec, c.status == restore_status::other_codec ? c.code : -1);
      if (c.status == restore_status::ok) {
        ASSERT_NE(u.data, nullptr);
        // Has to stop the case on a mismatch: the comparison below reads original.size() bytes
        // from u.data, which would run past a shorter output.
        ASSERT_EQ(u.outcome.out_len, original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), u.data.get()));
      } else {
        // No partial output on failure: a caller that gets a refusal gets no buffer with it, even
        // if some slices were restored.
        EXPECT_EQ(u.data, nullptr);
      }
      const unarchived listed = unarchive({buf.data(), buf.size()}, threads, restore_mode::list);
      // Listing decodes nothing, so damage that shows only in a payload, a checksum or an
      // unsupported codec still lists as ok.
      EXPECT_EQ(listed.outcome.status, c.status == restore_status::not_archive ? c.status : restore_status::ok);
      EXPECT_EQ(listed.outcome.failed_slice, -1);
      EXPECT_EQ(listed.outcome.codec, -1);
      EXPECT_EQ(listed.outcome.out_len, 0u);
      EXPECT_EQ(listed.data, nullptr);
    }
  }
}

// Six stored slices of four bytes; slice i's entry and payload.
const std::vector<bytes> SIX = {test::str("s0s0"), test::str("s1s1"), test::str("s2s2"),
                                test::str("s3s3"), test::str("s4s4"), test::str("s5s5")};
// The 1 is the length of the name "u", so these positions hold only for images with a one-byte
// name. Entries start at 65 and the payloads at 65 + 6 * 48 = 353.
constexpr std::size_t U_ENTRY0 = morvek01::HEADER_LEN + 1, U_PAYLOAD0 = U_ENTRY0 + 6 * morvek01::ENTRY_LEN;
constexpr std::size_t entry(int i) { return U_ENTRY0 + morvek01::ENTRY_LEN * static_cast<std::size_t>(i); }
// Counts on four-byte payloads placed back to back: payload(4) is 353 + 16 = 369.
constexpr std::size_t payload(int i) { return U_PAYLOAD0 + 4 * static_cast<std::size_t>(i); }

TEST(Unarchive, morvek01_error_codes) {
  const bytes base = morvek01_image(SIX, "u");
  bytes original;
  for (const bytes& p : SIX) original.insert(original.end(), p.begin(), p.end());
  // Far more than can be allocated, yet small enough that adding the 20 bytes of the other five
  // slices does not wrap 64 bits.
  const std::uint64_t HUGE = 1ull << 60;
  auto bad_raw_crc = [](int i) { return flip(entry(i) + E_RAW_CRC); };
  auto codec = [](int i, std::uint32_t id) { return set32(entry(i) + E_CODEC, id); };
  // Slice i claims HUGE raw bytes; orig_size follows, so the table is consistent.
  auto huge_raw = [&](int i) { return both(set64(entry(i) + E_RAW, HUGE), set64(ORIG_SIZE, 20 + HUGE)); };
  constexpr restore_status OK = restore_status::ok, NOT_ARCHIVE = restore_status::not_archive,
                           CORRUPT = restore_status::corrupt, OTHER = restore_status::other_codec;
  // When two slices fail, the lower-numbered one decides: zstd in slice 3 and a bad checksum in
  // slice 5 give other_codec, and the reverse gives corrupt. This holds for the size check too, so
  // an unsupported codec in slice 0 is reported ahead of the 2^60 bytes claimed by slice 1.
  run_unarchive_cases(
      base, original,
      {
          {"intact", none(), OK, 0},
          {"comp_crc is not checked here", flip(entry(2) + E_COMP_CRC), OK, 0},
          {"not an archive", resize(40), NOT_ARCHIVE, 0},
          {"wrong raw_crc, right comp_crc", bad_raw_crc(3), CORRUPT, -1},
          {"flipped payload byte", flip(payload(4) + 1), CORRUPT, -1},
          {"store comp_len != raw_len", both(set64(entry(5) + E_RAW, 5), set64(ORIG_SIZE, 25)), CORRUPT, -1},
          {"zstd in the last slice", codec(5, CODEC_ZSTD), OTHER, CODEC_ZSTD},
          {"gdeflate in the first slice", codec(0, CODEC_GDEFLATE), OTHER, CODEC_GDEFLATE},
          {"ans", codec(2, CODEC_ANS), OTHER, CODEC_ANS},
          {"slices 3 and 5 fail: bad crc, zstd", both(bad_raw_crc(3), codec(5, CODEC_ZSTD)), CORRUPT, -1},
          {"slices 3 and 5 fail: zstd, bad crc", both(codec(3, CODEC_ZSTD), bad_raw_crc(5)), OTHER, CODEC_ZSTD},
          {"slices 3 and 5 fail: bitcomp, zstd", both(codec(3, CODEC_BITCOMP), codec(5, CODEC_ZSTD)), OTHER,
           CODEC_BITCOMP},
          {"slices 3 and 5 fail: zstd, too large", both(codec(3, CODEC_ZSTD), huge_raw(5)), OTHER, CODEC_ZSTD},
          {"slices 3 and 5 fail: bad crc, too large", both(bad_raw_crc(3), huge_raw(5)), CORRUPT, -1},
          // Refused before the output is allocated: 2^60 bytes cannot be had.
          {"store slice claims 2^60 bytes", huge_raw(5), CORRUPT, -1},
          {"lz4 slice claims 2^60 bytes", both(huge_raw(5), codec(5, CODEC_LZ4)), CORRUPT, -1},
          {"deflate slice claims 2^60 bytes", both(huge_raw(1), codec(1, CODEC_DEFLATE)), CORRUPT, -1},
          {"snappy slice claims 2^60 bytes", both(huge_raw(1), codec(1, CODEC_SNAPPY)), CORRUPT, -1},
          {"no codec first, then 2^60 bytes", both(codec(0, CODEC_ZSTD), huge_raw(1)), OTHER, CODEC_ZSTD},
      });
}

// An LZ4 payload cannot hold more than 255 raw bytes per payload byte.
TEST(Unarchive, lz4_slice_past_its_expansion_is_refused) {
  bytes img = morvek01_image({test::str("abcd")}, "");
  // The name is empty, so the only table entry begins right after the 64 header bytes.
  const std::size_t e = 64;
  store_le32(img.data() + e + E_CODEC, CODEC_LZ4);
  store_le64(img.data() + e + E_RAW, 255 * 4 + 1);
  // orig_size has to follow raw_len, or the parser would refuse the image as not an archive and
  // the bound would never be reached. Four payload bytes allow 1020 raw bytes, and this claims
  // 1021.
  store_le64(img.data() + ORIG_SIZE, 255 * 4 + 1);
  const unarchived u = unarchive(img, 1);
  EXPECT_EQ(u.data, nullptr);
  EXPECT_EQ(u.outcome.status, restore_status::corrupt);
  EXPECT_EQ(u.outcome.codec, -1);
  // One byte less is within the bound: the decode itself refuses it.
  store_le64(img.data() + e + E_RAW, 255 * 4);
  store_le64(img.data() + ORIG_SIZE, 255 * 4);
  EXPECT_EQ(unarchive(img, 1).outcome.status, restore_status::corrupt);
}

TEST(Unarchive, empty_archive_is_an_empty_result) {
  const bytes img = morvek01_image({}, "nothing");
  ASSERT_EQ(img.size(), 64u + 7);
  const unarchived u = unarchive(img, 4);
  EXPECT_EQ(u.outcome.status, restore_status::ok);
  // Zero bytes restored is still a success, so the result owns a non-null buffer; a null one is
  // what a refusal gives.
  EXPECT_NE(u.data, nullptr);
  EXPECT_EQ(u.outcome.out_len, 0u);
  EXPECT_EQ(u.outcome.failed_slice, -1);
  EXPECT_EQ(u.outcome.codec, -1);
  EXPECT_EQ(u.outcome.image_len, img.size());
  const arc_info& info = u.outcome.info;
  EXPECT_EQ(info.kind, ARC_MORVEK01);
  EXPECT_EQ(info.nslices, 0);
  EXPECT_STREQ(info.name, "nothing");
}

TEST(Unarchive, descriptor_goes_to_the_caller) {
  const bytes img = morvek01_image(SIX, "u");
  for (restore_mode mode : {restore_mode::extract, restore_mode::test, restore_mode::list}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const unarchived u = unarchive(img, 3, mode);
    ASSERT_EQ(u.outcome.status, restore_status::ok);
    EXPECT_EQ(u.data != nullptr, mode == restore_mode::extract);
    // Test mode decodes and counts all 6 * 4 = 24 bytes although it returns no buffer, while list
    // mode restores nothing and reports 0.
    EXPECT_EQ(u.outcome.out_len, mode == restore_mode::list ? 0u : 24u);
    EXPECT_EQ(u.outcome.image_len, img.size());
    const arc_info& info = u.outcome.info;
    EXPECT_EQ(info.nslices, 6);
    EXPECT_EQ(info.orig_size, 24u);
    EXPECT_STREQ(info.name, "u");
    ASSERT_NE(info.slices, nullptr);
    EXPECT_EQ(info.slices[5].payload_pos, payload(5));
    EXPECT_EQ(info.slices[5].raw_len, 4u);
  }
}

// With no checksum per slice, a flipped byte in a stored payload goes unnoticed until the CRC32 of
// the whole output is compared. A length mismatch is found in the slice itself: raw_len 3 against
// 2 stored bytes, with orig_size raised to 9 so that the parser still accepts the image.
TEST(Unarchive, mrvk1_results) {
  const std::vector<bytes> three = {test::str("abc"), test::str("def"), test::str("gh")};
  const bytes base = mrvk1_image(three);
  const bytes original = test::str("abcdefgh");
  // Slice headers at 26, 45, 64; payloads at 42, 61, 80; 82 bytes.
  // The whole-output CRC32 is no slice's failure: its code is 0.
  run_unarchive_cases(
      base, original,
      {
          {"intact", none(), restore_status::ok, 0},
          {"flipped payload byte: whole-output CRC32", flip(61), restore_status::corrupt, 0},
          {"wrong data_crc32", flip(L_CRC), restore_status::corrupt, 0},
          {"store comp_len != raw_len", both(set64(64 + 8, 3), set64(L_ORIG, 9)), restore_status::corrupt, -1},
          {"store slice claims 2^60 bytes", both(set64(64 + 8, 1ull << 60), set64(L_ORIG, 6 + (1ull << 60))),
           restore_status::corrupt, -1},
          {"cut inside the last payload", resize(81), restore_status::not_archive, 0},
      });
}

// Run-length slices, coded by hand: a run token of five 'a', and a literal.
TEST(Unarchive, mrvk1_run_length) {
  // A token is a kind byte, a 16-bit little-endian count and its data: kind 1 repeats one byte
  // count times, kind 0 copies count bytes.
  const bytes run = {0x01, 0x05, 0x00, 'a'};
  const bytes lit = {0x00, 0x02, 0x00, 'x', 'y'};
  // The builder sets raw_len to the coded sizes, 4 and 5, and takes its totals from the coded
  // bytes. The stores below replace these with values for the decoded 5 + 2 = 7 bytes; without
  // them even the intact case would fail.
  bytes img = mrvk1_image({run, lit}, 1);
  const bytes original = test::str("aaaaaxy");
  store_le64(img.data() + L_ORIG, 7);
  store_le32(img.data() + L_CRC, crc32_of(original.data(), original.size()));
  store_le64(img.data() + 26 + 8, 5);       // raw_len of the run
  store_le64(img.data() + 26 + 20 + 8, 2);  // raw_len of the literal
  // The edits at 42 hit the first token. Raising its count to 6 makes the run overshoot its
  // raw_len of 5, and 0x00000502 is stored as 02 05 00 00, a token of kind 2.
  run_unarchive_cases(img, original,
                      {
                          {"intact", none(), restore_status::ok, 0},
                          {"run one byte longer", set16(42 + 1, 6), restore_status::corrupt, -1},
                          {"bad token kind", set32(42, 0x00000502u), restore_status::corrupt, -1},
                          {"wrong data_crc32", flip(L_CRC + 3), restore_status::corrupt, 0},
                          {"slice claims 2^60 bytes", both(set64(26 + 8, 1ull << 60), set64(L_ORIG, 2 + (1ull << 60))),
                           restore_status::corrupt, -1},
                      });
}

// A test checks every payload against its comp_crc before anything else:
// the first bad payload is its verdict even when an earlier slice would fail
// to decode. With every payload intact it finds what an extract finds.
TEST(Unarchive, test_mode_names_the_first_bad_payload) {
  const bytes base = morvek01_image(SIX, "u");
  struct row {
    const char* name;
    edit change;
    restore_status status;
    // Read as in unarchive_case: a slice number for bad_payload, a codec id for other_codec. These
    // rows have their own loop because the shared runner expects the restored bytes back, which a
    // test does not return.
    std::int32_t code;
  } const rows[] = {
      {"intact", none(), restore_status::ok, 0},
      {"payload 4 flipped", flip(payload(4) + 3), restore_status::bad_payload, 4},
      {"payloads 2 and 4 flipped", both(flip(payload(4)), flip(payload(2))), restore_status::bad_payload, 2},
      {"comp_crc of slice 1 wrong", flip(entry(1) + E_COMP_CRC), restore_status::bad_payload, 1},
      {"comp_crc of the last slice wrong", flip(entry(5) + E_COMP_CRC), restore_status::bad_payload, 5},
      {"raw_crc of slice 0 wrong: the decode finds it", flip(entry(0) + E_RAW_CRC), restore_status::corrupt, -1},
      {"raw_crc of slice 1 wrong, payload 4 flipped", both(flip(entry(1) + E_RAW_CRC), flip(payload(4))),
       restore_status::bad_payload, 4},
      {"zstd in slice 2", set32(entry(2) + E_CODEC, CODEC_ZSTD), restore_status::other_codec, CODEC_ZSTD},
      {"zstd in slice 2, payload 4 flipped", both(set32(entry(2) + E_CODEC, CODEC_ZSTD), flip(payload(4))),
       restore_status::bad_payload, 4},
      {"slice 1 claims 2^60 bytes, payload 3 flipped",
       all3(set64(entry(1) + E_RAW, 1ull << 60), set64(ORIG_SIZE, 20 + (1ull << 60)), flip(payload(3))),
       restore_status::bad_payload, 3},
  };
  // Both thread counts must name the same slice. With payloads 2 and 4 damaged the answer is 2,
  // even if another thread reaches 4 first.
  for (const row& r : rows) {
    bytes img = base;
    r.change(img);
    test::guarded_buffer buf(img);
    for (std::int32_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << r.name << ", " << threads << " threads");
      const unarchived u = unarchive({buf.data(), buf.size()}, threads, restore_mode::test);
      EXPECT_EQ(u.outcome.status, r.status);
      EXPECT_EQ(u.outcome.failed_slice, r.status == restore_status::bad_payload ? r.code : -1);
      EXPECT_EQ(u.outcome.codec, r.status == restore_status::other_codec ? r.code : -1);
      // Null for the ok rows as well: a test gives a verdict and no bytes.
      EXPECT_EQ(u.data, nullptr);
    }
  }
  // With no slices there is no payload to check and nothing to decode, and that counts as a pass.
  const bytes none_img = morvek01_image({}, "");
  EXPECT_EQ(unarchive(none_img, 2, restore_mode::test).outcome.status, restore_status::ok);
}

}  // namespace
}  // namespace morvek
