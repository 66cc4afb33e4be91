/*
 * Wraps raw PCM in a 44-byte RIFF/WAVE header and returns the result as one buffer. Every derived
 * field is first checked against the width of its header slot. The helpers write each field lowest
 * byte first, so the output does not depend on the host's byte order.
 */
#include "core/WAVEncoder.h"

#include <limits>
#include <stdexcept>

namespace tovrin {

namespace {

// RIFF is little-endian: 44100 (0x0000AC44) is written as 44 AC 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Writes the four tag characters; the array's fifth character, the terminating NUL, is not
// written.
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

std::vector<std::uint8_t> WAVEncoder::wrap(std::span<const std::uint8_t> pcm, std::uint32_t sampleRate,
                                           std::uint16_t channels, std::uint16_t bitsPerSample) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t dataSize = pcm.size();
  const std::uint64_t bytesPerSample = bitsPerSample / 8;
  // Computed in 64 bits so the product cannot wrap before it is checked. For example, 16000 Hz, 1
  // channel and 16 bits give a byte rate of 32000 and a block align of 2.
  const std::uint64_t byteRate = std::uint64_t{sampleRate} * channels * bytesPerSample;
  const std::uint64_t blockAlign = std::uint64_t{channels} * bytesPerSample;
  // The RIFF size field holds 36 + dataSize, the whole file minus the 8 bytes of "RIFF" and the
  // field itself, so dataSize must leave room for 36.
  if (dataSize > kU32 - 36) throw std::length_error("WAV data larger than the RIFF size field can hold");
  if (byteRate > kU32) throw std::length_error("WAV byte rate beyond 32 bits");
  if (blockAlign > std::numeric_limits<std::uint16_t>::max())
    throw std::length_error("WAV block align beyond 16 bits");

  std::vector<std::uint8_t> out;
  // kHeaderSize matches what is written before the data: 12 bytes for the RIFF header, 24 for the
  // fmt chunk and 8 for the data chunk header.
  out.reserve(kHeaderSize + pcm.size());
  putTag(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(36 + dataSize));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  // 16 is the fmt body length for plain PCM: format 2, channels 2, rate 4, byte rate 4, block
  // align 2 and bits 2.
  put32(out, 16);
  put16(out, 1);  // integer PCM
  put16(out, channels);
  put32(out, sampleRate);
  put32(out, static_cast<std::uint32_t>(byteRate));
  put16(out, static_cast<std::uint16_t>(blockAlign));
  put16(out, bitsPerSample);
  putTag(out, "data");
  put32(out, static_cast<std::uint32_t>(dataSize));
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

}  // namespace tovrin
