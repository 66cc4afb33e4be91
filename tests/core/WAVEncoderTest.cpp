#include "core/WAVEncoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tovrin::WAVEncoder;

namespace {

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
std::uint16_t u16At(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8);
}

}  // namespace

TEST(WAVEncoder, GoldenHeaderFor16kMono16Bit) {
  const std::vector<std::uint8_t> pcm{0x01, 0x02, 0xFE, 0xFF};
  const std::vector<std::uint8_t> expected{'R',  'I',  'F',  'F',  0x28, 0x00, 0x00, 0x00,  // 36 + 4
                                           'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',   //
                                           0x10, 0x00, 0x00, 0x00,                          // fmt size 16
                                           0x01, 0x00,                                      // PCM
                                           0x01, 0x00,                                      // 1 channel
                                           0x80, 0x3E, 0x00, 0x00,                          // 16000
                                           0x00, 0x7D, 0x00, 0x00,                          // 32000 bytes/s
                                           0x02, 0x00,                                      // block align 2
                                           0x10, 0x00,                                      // 16 bits
                                           'd',  'a',  't',  'a',  0x04, 0x00, 0x00, 0x00,  // data size 4
                                           0x01, 0x02, 0xFE, 0xFF};
  EXPECT_EQ(WAVEncoder::wrap(pcm, 16000, 1, 16), expected);
}

TEST(WAVEncoder, FieldTable) {
  struct Row {
    const char* what;
    std::size_t pcmBytes;
    std::uint32_t rate;
    std::uint16_t channels, bits;
    std::uint32_t riffSize, byteRate;
    std::uint16_t blockAlign;
  };
  const Row rows[] = {
      {"empty", 0, 16000, 1, 16, 36, 32000, 2},
      {"odd length, no pad", 3, 16000, 1, 16, 39, 32000, 2},
      {"stereo", 8, 16000, 2, 16, 44, 64000, 4},
      {"12 bits count as one byte", 2, 16000, 1, 12, 38, 16000, 1},
      {"44.1 kHz stereo 24 bit", 6, 44100, 2, 24, 42, 264600, 6},
      {"4 bits count as zero bytes", 1, 8000, 1, 4, 37, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint8_t> pcm(r.pcmBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto wav = WAVEncoder::wrap(pcm, r.rate, r.channels, r.bits);
    ASSERT_EQ(wav.size(), 44 + r.pcmBytes);
    EXPECT_EQ(u32At(wav, 4), r.riffSize);
    EXPECT_EQ(u16At(wav, 22), r.channels);
    EXPECT_EQ(u32At(wav, 24), r.rate);
    EXPECT_EQ(u32At(wav, 28), r.byteRate);
    EXPECT_EQ(u16At(wav, 32), r.blockAlign);
    EXPECT_EQ(u16At(wav, 34), r.bits);
    EXPECT_EQ(u32At(wav, 40), r.pcmBytes);
    EXPECT_TRUE(
        std::equal(pcm.begin(), pcm.end(), wav.begin() + 44));  // PCM unchanged; the retry skips 44 bytes
  }
}

TEST(WAVEncoder, RefusesValuesTheHeaderCannotHold) {
  const std::vector<std::uint8_t> pcm(2);
  EXPECT_THROW(WAVEncoder::wrap(pcm, 0xFFFFFFFFu, 2, 16), std::length_error);  // byte rate beyond 32 bits
  EXPECT_THROW(WAVEncoder::wrap(pcm, 8000, 0xFFFF, 16), std::length_error);    // block align beyond 16 bits
  EXPECT_NO_THROW(WAVEncoder::wrap(pcm, 8000, 0xFFFF, 8));                     // block align exactly 0xFFFF
}
