#pragma once
// Raw PCM to a complete in-memory WAV file: a 44-byte RIFF/WAVE header, then the
// PCM bytes unchanged (no pad byte, no other chunk).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin {

struct WAVEncoder {
  WAVEncoder() = delete;

  static constexpr std::size_t kHeaderSize = 44;

  // Throws std::length_error when a header field cannot hold its value (more than
  // 2^32 - 37 PCM bytes, a byte rate beyond 32 bits, a block align beyond 16 bits).
  static std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> pcm, std::uint32_t sampleRate,
                                        std::uint16_t channels, std::uint16_t bitsPerSample);
};

}  // namespace tovrin
