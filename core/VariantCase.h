#pragma once
// Case tests for the value types that wrap one std::variant member named `value`
// (states, events, effects, errors, provenance): `x.is<Case>()` and `x.as<Case>()`.
// A macro rather than a base class, so those types stay aggregates and keep their
// brace-initialised factories.
#include <variant>

#define TOVRIN_VARIANT_CASE_ACCESS           \
  template <typename C>                      \
  bool is() const {                          \
    return std::holds_alternative<C>(value); \
  }                                          \
  template <typename C>                      \
  const C* as() const {                      \
    return std::get_if<C>(&value);           \
  }
