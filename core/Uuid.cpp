/*
 * Parses, generates and prints 16-byte identifiers, and hashes them for unordered containers.
 * random() draws two 64-bit values from one process-wide Mersenne Twister engine, seeded once from
 * std::random_device, and then stamps the version and variant bits. A generator installed by
 * setGeneratorForTesting replaces the engine entirely. parse accepts only the hyphenated
 * 36-character form, and toString writes the same form in upper case, so parse(u.toString()) gives
 * u back. One mutex guards both the override and the engine.
 */
#include "core/Uuid.h"

#include <mutex>
#include <random>

namespace tovrin {

namespace {

// Returns the value of one hex digit in either case, or -1 so that parse can reject the whole
// string.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shared by every call of random(). The engine is seeded once from eight random_device draws, so
// identifiers differ from one run to the next.
struct GeneratorState {
  std::mutex mutex;
  std::function<Uuid()> override;
  std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
};

// A function-local static is built on first use, and the language makes that first initialisation
// thread-safe.
GeneratorState& generatorState() {
  static GeneratorState state;
  return state;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Checking the length first keeps text[i + 1] in bounds. Hex pairs start at 0 to 6, 9, 11, 14,
  // 16, 19, 21 and 24 to 34, so the last pair reads index 35.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t b = 0;
  // i walks characters and b walks bytes; four hyphens and 32 hex digits fill exactly 16 bytes.
  // For example, "1A" becomes 0x1A.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

Uuid Uuid::random() {
  auto& st = generatorState();
  // The override is copied under the lock and called after the lock is released. A generator that
  // itself calls random() or setGeneratorForTesting therefore does not block on this non-recursive
  // mutex.
  std::function<Uuid()> override;
  {
    std::lock_guard lock(st.mutex);
    override = st.override;
  }
  if (override) return override();

  std::array<std::uint8_t, 16> bytes{};
  {
    // Engine draws are made under the lock. Byte i of each half takes bits 8i to 8i+7 of its draw,
    // lowest byte first.
    std::lock_guard lock(st.mutex);
    const std::uint64_t a = st.engine();
    const std::uint64_t c = st.engine();
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
      bytes[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
  }
  // Only 4 version bits and 2 variant bits are fixed, which leaves 122 random bits.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

// An empty function clears the override, and random() falls back to the engine. The lock orders
// this change against concurrent random() calls.
void Uuid::setGeneratorForTesting(std::function<Uuid()> generator) {
  auto& st = generatorState();
  std::lock_guard lock(st.mutex);
  st.override = std::move(generator);
}

std::string Uuid::toString() const {
  // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping: 32 digits plus 4
  // hyphens make the 36 reserved characters.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace tovrin

// Only the bytes are read, so equal Uuids always hash equal.
std::size_t std::hash<tovrin::Uuid>::operator()(const tovrin::Uuid& u) const noexcept {
  // FNV-1a over the 16 bytes: cheap and well spread for random identifiers.
  std::uint64_t h = 1469598103934665603ULL;
  for (auto b : u.bytes()) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}
