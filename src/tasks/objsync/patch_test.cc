/*
 * Tests of the patch format's integer coding and of Apply through string, file and custom sources
 * and sinks. Expected outputs are built by simulating each control triple by hand, or by running
 * Apply once through the string types and comparing. Every failure path is matched against its
 * exact error text and its corrupt-patch payload. A last test checks interop with patches
 * converted from bsdiff output.
 */
#include "tasks/objsync/patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/unique_fd.h"
#include "lib/snappyframe/snappyframe.h"

namespace kx::tasks::objsync {
namespace {

// Deterministic bytes: the same seed always gives the same string, so old, diff and extra data are
// reproducible across runs. char(gen()) keeps the low 8 bits of each 32-bit draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// The 8-byte sign-magnitude form of v, for building headers and triples by hand.
std::string Int(int64_t v) {
  std::string s(8, '\0');
  EncodeInt(v, s.data());
  return s;
}

// Writes the three header fields raw, so tests can claim lengths that do not match the blocks that
// follow, including negative or huge ones.
std::string Header(int64_t c, int64_t d, int64_t n) { return std::string(kPatchMagic) + Int(c) + Int(d) + Int(n); }

// Each int is truncated to one char, so 0x80 and 0xff can be written as plain numbers.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

TEST(PatchIntTest, SignMagnitude) {
  // Bit 7 of the last byte is the sign alone: with a zero magnitude it still decodes to 0.
  EXPECT_EQ(DecodeInt(Bytes({0, 0, 0, 0, 0, 0, 0, 0x80}).data()), 0);
  EXPECT_EQ(DecodeInt(Bytes({1, 0, 0, 0, 0, 0, 0, 0x80}).data()), -1);
  EXPECT_EQ(DecodeInt(Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}).data()),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Int(-1), Bytes({1, 0, 0, 0, 0, 0, 0, 0x80}));
  // 258 is 0x0102, so the low byte 2 comes first.
  EXPECT_EQ(Int(258), Bytes({2, 1, 0, 0, 0, 0, 0, 0}));
  for (int64_t v : {int64_t(0), int64_t(-5), int64_t(1) << 40, -(int64_t(1) << 62),
                    std::numeric_limits<int64_t>::max(), -std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(DecodeInt(Int(v).data()), v);
  }
}

// Records the size of every write.
class PieceSink final : public PatchSink {
 public:
  // Only Write is overridden, so Apply goes through the default Reserve/Commit and each recorded
  // size is one default piece.
  Result<void> Write(std::string_view data) override {
    out.append(data);
    pieces.push_back(data.size());
    return Ok();
  }
  std::string out;
  std::vector<size_t> pieces;
};

TEST(PatchApplyTest, AddInPiecesModulo256) {
  std::string old = RandomBytes(70000, 1);
  std::string diff = RandomBytes(70000, 2);
  std::vector<ControlTriple> ctrl = {{70000, 0, 0}};
  StringSource src(old);
  PieceSink sink;
  ASSERT_TRUE(Apply(src, sink, BuildPatch(ctrl, diff, "", 70000)));
  // 70000 bytes in default pieces: 32768 + 32768 + 4464 = 70000.
  EXPECT_EQ(sink.pieces, (std::vector<size_t>{32768, 32768, 4464}));
  // The uint8_t cast of the sum keeps the low 8 bits, which is the same wraparound that AddBytes
  // uses.
  for (size_t i = 0; i < old.size(); ++i) ASSERT_EQ(uint8_t(sink.out[i]), uint8_t(old[i] + diff[i])) << i;
}

// Add and copy runs that start and end inside the streams' 64 KiB chunks,
// so pieces straddle chunk ends.
TEST(PatchApplyTest, PiecesAcrossChunkEnds) {
  std::string old = RandomBytes(200000, 3);
  std::string diff = RandomBytes(150000, 4);
  std::string extra = RandomBytes(80000, 5);
  // New size is 210548. The add runs use 135547 diff bytes and the copies use 75001 extra bytes,
  // so both streams have unread tails. Old stays within 200000: it ends at 135644 after seeks of
  // 0, -3 and +100.
  std::vector<ControlTriple> ctrl = {{10, 5, 0}, {70000, 70000, -3}, {65530, 1, 100}, {7, 4995, 0}};
  std::string want;
  // o, d and e are the read cursors into old, diff and extra, stepped as Apply steps them.
  size_t o = 0, d = 0, e = 0;
  for (const auto& t : ctrl) {
    for (int64_t i = 0; i < t.add; ++i) want.push_back(char(uint8_t(old[o++]) + uint8_t(diff[d++])));
    want += extra.substr(e, size_t(t.copy));
    e += size_t(t.copy);
    // The seek is applied after the copy, as Apply does.
    o = size_t(int64_t(o) + t.seek);
  }
  StringSource src(old);
  StringSink sink;
  auto st = Apply(src, sink, BuildPatch(ctrl, diff, extra, int64_t(want.size())));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sink.out == want);
}

TEST(PatchApplyTest, CopySeekBackAndLeftovers) {
  std::string old = "0123456789";
  // "0123" unchanged, extra "AB", seek back 4 to reuse "0123" +1 each,
  // then extra "Z"; the trailing triple and bytes are ignored.
  std::string diff = std::string(4, '\0') + std::string(4, '\1') + "leftover";
  std::vector<ControlTriple> ctrl = {{4, 2, -4}, {4, 1, 0}, {100, 100, 100}};
  StringSource src(old);
  StringSink sink;
  // A new size of 11 = 4+2+4+1 ends the loop after two triples, so the third triple is never
  // decoded.
  auto st = Apply(src, sink, BuildPatch(ctrl, diff, "ABZextra", 11));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sink.out, "0123AB1234Z");
}

// A file read through its read-ahead buffer gives what the same bytes in
// memory give, across buffer ends and with seeks back into and before it.
TEST(PatchApplyTest, FileSourceMatchesStringSource) {
  // Just over two read-ahead buffers (2 × 262144 + 1000 = 525288 bytes).
  const size_t size = (1 << 18) * 2 + 1000;
  std::string old = RandomBytes(size, 7);
  // The pid in the name keeps parallel test processes off each other's files.
  auto path = std::filesystem::temp_directory_path() / ("patchsrc." + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << old;
  // The first add ends 5 bytes before the first buffer's end; seeking back 100 lands inside that
  // buffer. The second add crosses into the next buffer, then the seek to 99895 goes before it.
  // The seek to 439895 jumps ahead.
  std::vector<ControlTriple> ctrl = {{(1 << 18) - 5, 3, -100},
                                     {200000, 0, -(1 << 18) - 100000},
                                     {40000, 0, 300000},
                                     {0, 2, 0},
                                     {1000, 0, 0}};
  int64_t new_size = 0;
  // 262139 + 3 + 200000 + 40000 + 2 + 1000 = 503144. The 5 extra bytes are the two copies of 3 and
  // 2.
  for (const auto& t : ctrl) new_size += t.add + t.copy;
  std::string diff = RandomBytes(size_t(new_size), 8);
  std::string patch = BuildPatch(ctrl, diff, "XYZAB", new_size);
  StringSource want_src(old);
  StringSink want;
  auto want_st = Apply(want_src, want, patch);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FileSource got_src(fd.get(), path.string());
  StringSink got;
  // Apply's add pieces are at most 32768 bytes, below kReadAhead / 4, so every old read goes
  // through FileSource's buffer rather than straight into the piece.
  auto got_st = Apply(got_src, got, patch);
  fd.reset();
  // The file is removed before any assertion can return, so a failure leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(bool(got_st), bool(want_st));
  if (!want_st) {
    EXPECT_EQ(got_st.error().Message(), want_st.error().Message());
  }
  EXPECT_TRUE(want_st);  // the table stays within the old snapshot
  EXPECT_EQ(got.out, want.out);
}

TEST(PatchApplyTest, FailedSeekLeavesPosition) {
  // From position 2, a seek of -100 would go below zero. StringSource refuses it and stays put,
  // and Apply ignores the result, so the second add reads "cd".
  std::vector<ControlTriple> ctrl = {{2, 0, -100}, {2, 0, 0}};
  StringSource src("abcd");
  StringSink sink;
  ASSERT_TRUE(Apply(src, sink, BuildPatch(ctrl, std::string(4, '\0'), "", 4)));
  EXPECT_EQ(sink.out, "abcd");
}

// With new size 0 the loop never runs. The header's lengths match the blocks, so nothing fails
// before it, and the unframed control bytes are never decoded.
TEST(PatchApplyTest, ZeroNewSizeReadsNoTriple) {
  // A damaged control stream is never looked at.
  std::string ctrl = "garbage";
  std::string diff = snappyframe::Encode("");
  std::string patch = Header(int64_t(ctrl.size()), int64_t(diff.size()), 0) + ctrl + diff;
  StringSource src("");
  StringSink sink;
  auto st = Apply(src, sink, patch);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(sink.out, "");
}

TEST(PatchApplyTest, Failures) {
  const std::string old = "abcdefgh";
  auto patch = [](std::vector<ControlTriple> c, std::string diff, std::string extra, int64_t n) {
    return BuildPatch(c, diff, extra, n);
  };
  // A patch with one add of 4 over zero diff bytes, the base for the byte-level damage below.
  std::string good = patch({{4, 0, 0}}, std::string(4, '\0'), "", 4);
  std::string bad_magic = good;
  // Changes the magic's last byte, which the first 8 bytes are compared against.
  bad_magic[7] = '1';
  // One framed triple {4, 0, 0}; the expected messages below show it is 25 bytes.
  std::string ctrl_block = snappyframe::Encode(Int(4) + Int(0) + Int(0));
  // A chunk header of type 0x02, which Snappy framing reserves as unskippable, with length 0.
  std::string reserved = snappyframe::Encode("") + std::string("\x02\x00\x00\x00", 4);
  std::string bad_crc_diff = snappyframe::Encode(std::string(4, '\0'));
  // Byte 14 follows the 10-byte stream identifier and the first chunk's 4-byte header, so the flip
  // falls in that chunk's checksum.
  bad_crc_diff[14] ^= 1;
  std::string bad_crc_ctrl = ctrl_block;
  bad_crc_ctrl[14] ^= 1;
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
  };
  // Sizes in messages: 57 = 32 + 25, 59 = 32 + 25 + 2. "huge control length" has nothing after the
  // header, so it reports EOF. Control-stream snappy errors come back unwrapped, but diff-stream
  // ones are wrapped as corrupt.
  std::vector<Case> cases = {
      {"empty patch", "", "patch of 0 bytes is shorter than its 32-byte header: EOF"},
      {"short header", good.substr(0, 31), "patch of 31 bytes is shorter than its 32-byte header: unexpected EOF"},
      {"wrong magic", bad_magic, "corrupt patch: header magic mismatch"},
      {"negative control length", Header(-1, 0, 0), "corrupt patch: header fields invalid"},
      {"negative diff length", Header(0, -1, 0), "corrupt patch: header fields invalid"},
      {"negative new size", Header(0, 0, -1), "corrupt patch: header fields invalid"},
      {"control beyond patch", Header(1000, 0, 4) + ctrl_block,
       "patch of 57 bytes is shorter than its header claims (1000-byte control and 0-byte diff blocks): unexpected EOF"},
      {"diff beyond patch", Header(int64_t(ctrl_block.size()), 1 << 30, 4) + ctrl_block + "xy",
       "patch of 59 bytes is shorter than its header claims (25-byte control and 1073741824-byte diff blocks): "
       "unexpected EOF"},
      {"huge control length", Header(std::numeric_limits<int64_t>::max(), 0, 4),
       "patch of 32 bytes is shorter than its header claims (9223372036854775807-byte control and 0-byte diff "
       "blocks): EOF"},
      {"add overruns", patch({{5, 0, 0}}, std::string(5, '\0'), "", 4), "corrupt patch: header NewSize wrong"},
      {"copy overruns", patch({{2, 3, 0}}, std::string(2, '\0'), "xyz", 4),
       "corrupt patch: Copy larger than NewSize"},
      {"add overflows", patch({{std::numeric_limits<int64_t>::max(), 0, 0}, {}}, "", "", 4),
       "corrupt patch: header NewSize wrong"},
      {"negative add", patch({{-4, 4, 0}}, "", "wxyz", 4), "corrupt patch: negative add or copy length"},
      {"negative copy", patch({{4, -4, 0}, {4, 0, 0}}, std::string(8, '\0'), "", 8),
       "corrupt patch: negative add or copy length"},
      {"control ends", patch({{2, 0, 0}}, std::string(4, '\0'), "", 4),
       "control block ended at byte 2 of the claimed new size 4: EOF"},
      {"control ends inside triple", Header(int64_t(snappyframe::Encode(Int(4)).size()), 0, 4) +
                                         snappyframe::Encode(Int(4)) + snappyframe::Encode(""),
       "control block ended at byte 0 of the claimed new size 4: unexpected EOF"},
      {"diff ends", patch({{4, 0, 0}}, std::string(2, '\0'), "", 4),
       "corrupt patch: short read on patch: unexpected EOF"},
      {"extra ends", patch({{0, 4, 0}}, "", "", 4), "corrupt patch: copy failed: EOF"},
      {"old too short", patch({{4, 0, 6}, {4, 0, 0}}, std::string(8, '\0'), "", 8),
       "corrupt patch: short read on old: EOF"},
      {"old short inside piece", patch({{4, 0, 2}, {4, 0, 0}}, std::string(8, '\0'), "", 8),
       "corrupt patch: short read on old: unexpected EOF"},
      {"control checksum", Header(int64_t(bad_crc_ctrl.size()), 0, 4) + bad_crc_ctrl, "snappy: corrupt input"},
      {"diff checksum", Header(int64_t(ctrl_block.size()), int64_t(bad_crc_diff.size()), 4) + ctrl_block +
                            bad_crc_diff,
       "corrupt patch: short read on patch: snappy: corrupt input"},
      {"reserved chunk in control", Header(int64_t(reserved.size()), 0, 4) + reserved,
       "snappy: unsupported input"},
  };
  // In "old too short", the seek of 6 moves old to 10, past its 8 bytes. That seek succeeds, and
  // the read then gets 0 bytes: EndAt(0) is EOF. A seek of 2 instead leaves 2 bytes, giving
  // EndAt(2), unexpected EOF.
  for (const auto& c : cases) {
    StringSource src(old);
    StringSink sink;
    auto st = Apply(src, sink, c.patch);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // Only errors made by CorruptPatchError carry the payload; EOF wrappers and snappy errors do
    // not.
    EXPECT_EQ(IsCorruptPatch(st.error()), c.want.starts_with("corrupt patch: ")) << c.name;
  }
}

// Gives room of at most `room` bytes in a buffer of its own; Write is never
// expected, as the applier fills the room in place.
class RoomSink final : public PatchSink {
 public:
  // room caps each Reserve, so pieces of any size can be forced.
  explicit RoomSink(size_t room) : room_(room) {}
  Result<void> Write(std::string_view data) override {
    writes++;
    out.append(data);
    return Ok();
  }
  Result<std::span<char>> Reserve(size_t max) override {
    // Filling the room with 0x55 makes any byte Apply fails to overwrite show up in out.
    buf_.assign(std::min(max, room_), '\x55');
    return std::span<char>(buf_.data(), buf_.size());
  }
  Result<void> Commit(size_t n) override {
    // Commit may hand over less than the room but never more.
    EXPECT_LE(n, buf_.size());
    out.append(buf_.data(), n);
    return Ok();
  }
  std::string out;
  int writes = 0;

 private:
  size_t room_;
  std::vector<char> buf_;
};

// Whatever room a sink gives, the result and every error text are those of
// the default 32 KiB pieces: a stream that ends where a piece would begin is
// the end of data, one that ends inside it is cut short.
TEST(PatchApplyTest, SinkRoomChangesNeitherResultNorErrors) {
  // k is the default piece size, 32768; each case's error depends on where a stream ends relative
  // to multiples of k.
  const int64_t k = int64_t(kAddPieceSize);
  std::string old = RandomBytes(200000, 11);
  std::string diff = RandomBytes(200000, 12);
  std::string extra = RandomBytes(100000, 13);
  auto p = [&](std::vector<ControlTriple> c, size_t diff_len, size_t extra_len, int64_t n) {
    return BuildPatch(c, std::string_view(diff).substr(0, diff_len), std::string_view(extra).substr(0, extra_len), n);
  };
  struct Case {
    const char* name;
    std::string old;
    std::string patch;
    std::string want;  // empty: applies
  };
  std::vector<ControlTriple> good = {{10, 5, 0}, {70000, 70000, -3}, {65530, 1, 100}, {7, 4995, 0}};
  // "diff complete for its piece": old ends at 10, so only the diff bytes up to k are needed; k+3
  // covers them, and old is reported as unexpected EOF at 10. With only 100 diff bytes, the diff
  // runs out first and its own error wins.
  std::vector<Case> cases = {
      {"applies", old, p(good, 200000, 100000, 210548), ""},
      {"diff ends at a piece end", old, p({{k + 10, 0, 0}}, size_t(k), 0, k + 10),
       "corrupt patch: short read on patch: EOF"},
      {"diff ends inside a piece", old, p({{k + 10, 0, 0}}, size_t(k + 3), 0, k + 10),
       "corrupt patch: short read on patch: unexpected EOF"},
      {"old ends at a piece end", old.substr(0, size_t(k)), p({{k + 10, 0, 0}}, size_t(k + 10), 0, k + 10),
       "corrupt patch: short read on old: EOF"},
      {"old ends inside a piece", old.substr(0, size_t(k + 5)), p({{k + 10, 0, 0}}, size_t(k + 10), 0, k + 10),
       "corrupt patch: short read on old: unexpected EOF"},
      {"old ends first, diff complete for its piece", old.substr(0, 10), p({{2 * k, 0, 0}}, size_t(k + 3), 0, 2 * k),
       "corrupt patch: short read on old: unexpected EOF"},
      {"old ends first, diff short in its piece", old.substr(0, 10), p({{2 * k, 0, 0}}, 100, 0, 2 * k),
       "corrupt patch: short read on patch: unexpected EOF"},
      {"extra ends at a piece end", old, p({{0, k + 10, 0}}, 0, size_t(k), k + 10), "corrupt patch: copy failed: EOF"},
      {"extra ends inside a piece", old, p({{0, k + 10, 0}}, 0, size_t(k + 1), k + 10),
       "corrupt patch: copy failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    StringSource want_src(c.old);
    StringSink want;
    auto want_st = Apply(want_src, want, c.patch);
    ASSERT_EQ(want_st ? "" : want_st.error().Message(), c.want) << c.name;
    // Rooms of 1, 5, k-1, k+7 and 1 MiB give pieces smaller than, misaligned with, and larger than
    // the default piece.
    for (size_t room : {size_t(1), size_t(5), size_t(k - 1), size_t(k + 7), size_t(1) << 20}) {
      StringSource src(c.old);
      RoomSink sink(room);
      auto st = Apply(src, sink, c.patch);
      EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.name << ", room " << room;
      // Apply fills room in place and never calls Write.
      EXPECT_EQ(sink.writes, 0) << c.name << ", room " << room;
      if (c.want.empty()) EXPECT_TRUE(sink.out == want.out) << c.name << ", room " << room;
    }
  }
}

// The file sink fills its own buffer in place and writes what the string
// sink holds.
TEST(PatchApplyTest, FileSinkMatchesStringSink) {
  std::string old = RandomBytes(600000, 14);
  // New size 590014 and diff and extra sizes of 320003 and 270011 follow from the triples. The
  // 300000-byte add is longer than FileSink's 262144-byte buffer, so Reserve must flush part way
  // through it.
  std::vector<ControlTriple> ctrl = {{300000, 10, 5}, {3, 270000, -1000}, {20000, 1, 0}};
  std::string diff = RandomBytes(320003, 15);
  std::string extra = RandomBytes(270011, 16);
  std::string patch = BuildPatch(ctrl, diff, extra, 590014);
  StringSource want_src(old);
  StringSink want;
  ASSERT_TRUE(Apply(want_src, want, patch));
  auto path = std::filesystem::temp_directory_path() / ("patchsink." + std::to_string(::getpid()));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  StringSource src(old);
  FileSink sink(fd.get(), path.string());
  auto st = Apply(src, sink, patch);
  // Apply leaves buffered bytes unwritten; only Flush writes them to the file.
  if (st) st = sink.Flush();
  fd.reset();
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  std::filesystem::remove(path);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got.str() == want.out);
}

// A patch made by an independent differ (Debian's bsdiff), recompressed into
// Snappy framing by python3-snappy, applies to the expected result.
TEST(PatchInteropTest, BsdiffOutputApplies) {
  // Skips when bsdiff, python3-snappy or python3-crcmod is missing, rather than failing.
  if (std::system("command -v bsdiff >/dev/null && /usr/bin/python3 -c 'import snappy, crcmod' 2>/dev/null") != 0) {
    GTEST_SKIP() << "bsdiff, python3-snappy or python3-crcmod is not installed";
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("patch_interop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string old = RandomBytes(300000, 7);
  // next keeps old's first 1000 bytes, inserts 13 bytes, and drops old bytes 151000 to 160000.
  // Bits flipped every 997 bytes and 5000 new random bytes follow, so the patch needs adds with
  // nonzero difference, copies and seeks.
  std::string next = old.substr(0, 1000) + "inserted text" + old.substr(1000, 150000) + old.substr(160000);
  for (size_t i = 5000; i < next.size(); i += 997) next[i] = char(next[i] ^ 0x21);
  next += RandomBytes(5000, 8);
  auto write = [](const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
  };
  write(dir / "old", old);
  write(dir / "new", next);
  std::string script = fs::path(KX_OBJSYNC_TESTDATA) / "bsdiff_to_patch.py";
  std::string cmd = "cd " + dir.string() + " && bsdiff old new bs.patch && /usr/bin/python3 " + script +
                    " bs.patch kx.patch";
  // bs.patch is bsdiff's output; the script rewrites it into this format as kx.patch.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "kx.patch", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  StringSource src(old);
  StringSink sink;
  auto st = Apply(src, sink, ss.str());
  // The directory is removed before the assertions so a failure leaves nothing behind.
  fs::remove_all(dir);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sink.out == next);
}

}  // namespace
}  // namespace kx::tasks::objsync
