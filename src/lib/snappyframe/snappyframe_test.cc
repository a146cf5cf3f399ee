/*
 * Tests the CRC-32C functions and the framing Reader and Writer. Chunk, Crc, Compressed and
 * Uncompressed build chunks by hand, calling the snappy library directly, so the Reader is also
 * checked against streams the Writer never makes, damaged ones included. Random data comes from
 * fixed seeds, so a failure repeats. PythonSnappyTest runs python3-snappy and crcmod scripts in a
 * temporary directory for each test, passing data through files, and is skipped when those modules
 * are missing.
 */
#include "lib/snappyframe/snappyframe.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace kx::snappyframe {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Each byte takes the low 8 bits of one generator output.
  for (auto& c : s) c = char(gen());
  return s;
}

// Writes a chunk length as three little-endian bytes, the form the Reader parses.
std::string Le24(size_t n) { return {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff)}; }

std::string Chunk(uint8_t type, std::string_view body) {
  return std::string(1, char(type)) + Le24(body.size()) + std::string(body);
}

std::string Crc(std::string_view data) {
  uint32_t c = MaskedCrc32c(data);
  return {char(c & 0xff), char((c >> 8) & 0xff), char((c >> 16) & 0xff), char(c >> 24)};
}

const std::string kIdent = Chunk(0xff, "sNaPpY");

std::string Compressed(std::string_view data) {
  std::string comp;
  snappy::Compress(data.data(), data.size(), &comp);
  return Chunk(0x00, Crc(data) + comp);
}

std::string Uncompressed(std::string_view data) { return Chunk(0x01, Crc(data) + std::string(data)); }

TEST(Crc32cTest, KnownVector) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  std::string big = RandomBytes(1000, 1);
  // The CRC of the last 700 bytes, seeded with the CRC of the first 300, must equal the CRC of all
  // 1000.
  EXPECT_EQ(Crc32c(big.substr(300), Crc32c(big.substr(0, 300))), Crc32c(big));
}

// Inputs for the CRC-32C paths: empty, one byte, and spans at every
// alignment around the 8-byte steps.
std::vector<std::string_view> CrcInputs(const std::string& pool) {
  // The 70000-byte pool leaves room for the longest span, 65536 bytes at offset 8; offsets 0 to 8
  // cover every alignment the instruction path steps through.
  std::vector<std::string_view> out = {"", std::string_view(pool).substr(3, 1)};
  for (size_t off = 0; off < 9; ++off) {
    for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 65536}) {
      out.push_back(std::string_view(pool).substr(off, len));
    }
  }
  return out;
}

TEST(Crc32cTest, InstructionAndTableAgree) {
  if (!HaveCrc32cInstruction()) GTEST_SKIP() << "no CRC-32C instruction on this CPU";
  std::string pool = RandomBytes(70000, 9);
  for (std::string_view in : CrcInputs(pool)) {
    EXPECT_EQ(Crc32cInstruction(in), Crc32cTable(in)) << in.size() << " at " << (in.data() - pool.data());
    EXPECT_EQ(Crc32cInstruction(in, 0x12345678u), Crc32cTable(in, 0x12345678u)) << in.size();
  }
}

TEST(SnappyFrameTest, RoundTrip) {
  for (size_t n : {size_t(0), size_t(1), size_t(7), kMaxBlockSize - 1, kMaxBlockSize, kMaxBlockSize + 1,
                   size_t(200000)}) {
    for (bool compressible : {false, true}) {
      // Runs of 'a' produce compressed chunks and random bytes produce stored ones, so both chunk
      // types are round-tripped at each size around kMaxBlockSize.
      std::string data = compressible ? std::string(n, 'a') : RandomBytes(n, uint32_t(n));
      std::string framed = Encode(data);
      EXPECT_EQ(framed.substr(0, kIdent.size()), kIdent);
      auto back = Decode(framed);
      ASSERT_TRUE(back) << n << ": " << back.error().Message();
      EXPECT_EQ(*back, data) << n;
    }
  }
}

TEST(SnappyFrameTest, WriterSplitsAtBlockSizeAcrossWrites) {
  std::string out;
  Writer w([&](std::string_view b) {
    out.append(b);
    return Ok();
  });
  std::string data = RandomBytes(3 * kMaxBlockSize + 10, 9);
  for (size_t i = 0; i < data.size(); i += 1000) ASSERT_TRUE(w.Write(std::string_view(data).substr(i, 1000)));
  ASSERT_TRUE(w.Close());
  // Random data is stored uncompressed: 4 data chunks, three of them full.
  size_t pos = kIdent.size();
  std::vector<size_t> lens;
  while (pos < out.size()) {
    size_t len = uint8_t(out[pos + 1]) | uint8_t(out[pos + 2]) << 8 | uint8_t(out[pos + 3]) << 16;
    // The 4 bytes removed here are the checksum, so what is left is the data length of the chunk.
    lens.push_back(len - 4);
    pos += 4 + len;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{kMaxBlockSize, kMaxBlockSize, kMaxBlockSize, 10}));
  EXPECT_EQ(*Decode(out), data);
}

TEST(SnappyFrameTest, SkipsPaddingAndSkippableChunksAndRepeatedIdentifier) {
  std::string s = kIdent + Chunk(0xfe, std::string(10, '\0')) + Compressed("hello ") + Chunk(0x80, "x") +
                  kIdent + Uncompressed("world") + Chunk(0xfd, "") + Uncompressed("");
  auto r = Decode(s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "hello world");
}

TEST(SnappyFrameTest, DamagedStreams) {
  std::string big_block(kMaxBlockSize + 1, 'z');
  std::string bad_crc = Uncompressed("abc");
  // Byte 4 is the first checksum byte, just after the 4-byte header.
  bad_crc[4] ^= 1;
  std::string bad_ccrc = Compressed("abcabcabc");
  bad_ccrc[5] ^= 1;
  // A skippable type is used so that only the length check can refuse it; the body is present in
  // full.
  std::string long_len = std::string(1, '\x80') + Le24(kMaxChunkLen + 1) + std::string(kMaxChunkLen + 1, 0);
  struct Case {
    const char* name;
    std::string input;
    Error want;
  };
  std::vector<Case> cases = {
      {"no identifier", Uncompressed("abc"), kErrCorrupt},
      {"padding before identifier", Chunk(0xfe, "") + kIdent, kErrCorrupt},
      {"wrong identifier", Chunk(0xff, "sNaPpy"), kErrCorrupt},
      {"identifier wrong length", Chunk(0xff, "sNaPpYx"), kErrCorrupt},
      {"uncompressed checksum", kIdent + bad_crc, kErrCorrupt},
      {"compressed checksum", kIdent + bad_ccrc, kErrCorrupt},
      {"compressed garbage", kIdent + Chunk(0x00, Crc("") + "\xff\xff\xff\xff\x0f garbage"), kErrCorrupt},
      {"compressed too big", kIdent + Compressed(big_block), kErrCorrupt},
      {"uncompressed too big", kIdent + Uncompressed(big_block), kErrCorrupt},
      {"chunk shorter than checksum", kIdent + Chunk(0x01, "abc"), kErrCorrupt},
      {"truncated header", kIdent + "\x01\x05", kErrCorrupt},
      {"truncated body", (kIdent + Uncompressed("abcdef")).substr(0, kIdent.size() + 8), kErrCorrupt},
      {"reserved 0x02", kIdent + Chunk(0x02, "abcd"), kErrUnsupported},
      {"reserved 0x7f", kIdent + Chunk(0x7f, ""), kErrUnsupported},
      {"chunk too long", kIdent + long_len, kErrUnsupported},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Message();
    // The message must equal the sentinel's own, so the Reader returns it without adding context.
    EXPECT_EQ(r.error().Message(), c.want.Message()) << c.name;
  }
}

TEST(SnappyFrameTest, ReaderReturnsDataBeforeDamageThenStickyError) {
  std::string s = kIdent + Uncompressed("good") + Chunk(0x02, "");
  Reader r(s);
  std::array<uint8_t, 16> buf;
  // This call gets the 4 bytes of "good" even though the reserved chunk behind them fails in the
  // same call.
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  for (int i = 0; i < 2; ++i) {
    auto e = r.Read(buf);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(kErrUnsupported));
  }
}

TEST(SnappyFrameTest, EmptyInputIsEmptyStream) {
  auto r = Decode("");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  // A stream made only of the identifier also decodes to empty.
  EXPECT_EQ(*Decode(kIdent), "");
}

// Interoperability with an independent implementation (python3-snappy).
class PythonSnappyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KX_SYSTEM_PYTHON is put in front of the command as the interpreter; a non-zero exit means a
    // module failed to import.
    if (std::system(KX_SYSTEM_PYTHON " -c 'import snappy, crcmod' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-snappy or python3-crcmod is not installed";
    }
    // The pid and the test name in the path keep parallel runs and separate tests out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("snappyframe_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static void WriteFile(const std::filesystem::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary).write(s.data(), std::streamsize(s.size()));
  }
  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Debian's python3-snappy 0.5.3 cannot compute CRC-32C on Python 3.11 (its C
  // helper fails with "PY_SSIZE_T_CLEAN macro must be defined"), so its framing
  // code is given crcmod's CRC-32C instead.
  int Python(const std::string& script) {
    WriteFile(dir_ / "s.py",
              "import crcmod.predefined, snappy.snappy\n"
              "snappy.snappy._crc32c = crcmod.predefined.mkCrcFun('crc-32c')\n" + script);
    return std::system((std::string(KX_SYSTEM_PYTHON " ") + (dir_ / "s.py").string()).c_str());
  }
  std::filesystem::path dir_;
};

// Both CRC-32C paths against crcmod's.
TEST_F(PythonSnappyTest, Crc32cMatchesCrcmod) {
  std::string pool = RandomBytes(70000, 10);
  auto inputs = CrcInputs(pool);
  std::string lens;
  // Each line gives a span as an offset into the pool and a length, in the order of inputs, so the
  // CRCs read back line by line line up with inputs.
  for (auto in : inputs) lens += std::to_string(in.data() - pool.data()) + " " + std::to_string(in.size()) + "\n";
  WriteFile(dir_ / "pool", pool);
  WriteFile(dir_ / "spans", lens);
  ASSERT_EQ(Python("import sys\n"
                   "crc = crcmod.predefined.mkCrcFun('crc-32c')\n"
                   "d = sys.argv[0].replace('s.py', '')\n"
                   "pool = open(d + 'pool', 'rb').read()\n"
                   "with open(d + 'crcs', 'w') as out:\n"
                   "    for line in open(d + 'spans'):\n"
                   "        off, n = map(int, line.split())\n"
                   "        out.write('%d\\n' % crc(pool[off:off + n]))\n"),
            0);
  std::istringstream crcs(ReadFile(dir_ / "crcs"));
  for (auto in : inputs) {
    uint32_t want = 0;
    ASSERT_TRUE(crcs >> want);
    EXPECT_EQ(Crc32cTable(in), want) << in.size();
    if (HaveCrc32cInstruction()) {
      EXPECT_EQ(Crc32cInstruction(in), want) << in.size();
    }
    EXPECT_EQ(Crc32c(in), want) << in.size();
  }
}

TEST_F(PythonSnappyTest, TheyDecodeOurs) {
  // Random bytes followed by a long run of 'q' make our Writer emit both stored and compressed
  // chunks for them to decode.
  std::string data = RandomBytes(150000, 3) + std::string(100000, 'q');
  WriteFile(dir_ / "framed", Encode(data));
  ASSERT_EQ(Python("import snappy,sys\n"
                   "d = snappy.StreamDecompressor()\n"
                   "out = d.decompress(open(sys.argv[0].replace('s.py','framed'),'rb').read())\n"
                   "d.flush()\n"
                   "open(sys.argv[0].replace('s.py','plain'),'wb').write(out)\n"),
            0);
  EXPECT_EQ(ReadFile(dir_ / "plain"), data);
}

TEST_F(PythonSnappyTest, WeDecodeTheirs) {
  std::string data = RandomBytes(150000, 4) + std::string(100000, 'q');
  WriteFile(dir_ / "plain", data);
  ASSERT_EQ(Python("import snappy,sys\n"
                   "c = snappy.StreamCompressor()\n"
                   "src = open(sys.argv[0].replace('s.py','plain'),'rb').read()\n"
                   "out = c.add_chunk(src[:1000]) + c.add_chunk(src[1000:])\n"
                   "open(sys.argv[0].replace('s.py','framed'),'wb').write(out)\n"),
            0);
  auto r = Decode(ReadFile(dir_ / "framed"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, data);
}

}  // namespace
}  // namespace kx::snappyframe
