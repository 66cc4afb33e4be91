#pragma once
// Identifiers of stored records: canonical 36-character upper-case UUID strings.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // Accepts 8-4-4-4-12 hex in either case; anything else (braces, no hyphens, wrong length) is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  // Random version-4 UUID. The generator is replaceable so tests are deterministic.
  static Uuid random();
  static void setGeneratorForTesting(std::function<Uuid()> generator);  // empty function restores

  std::string toString() const;  // upper case, canonical
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tovrin

template <>
struct std::hash<tovrin::Uuid> {
  std::size_t operator()(const tovrin::Uuid& u) const noexcept;
};
