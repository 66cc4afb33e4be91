#include "core/PhoneticDistance.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/CharacterScan.h"
#include "core/Text.h"

namespace tovrin {

namespace {
bool hasHan(std::string_view s) {
  for (char32_t c : text::toUtf32(s))
    if (text::isHan(c)) return true;
  return false;
}

// Whether the edit distance is at most k. Only cells within k of the diagonal can hold
// a value of k or less, so the work is linear in the words' length: a long token (a
// URL, a pasted identifier) edited in the history must not stall the main thread.
bool withinDistance(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y,
                    std::size_t k) {
  const std::size_t n = x.size(), m = y.size();
  if ((n > m ? n - m : m - n) > k) return false;
  const std::size_t over = k + 1;  // any value above k
  std::vector<std::size_t> prev(m + 2, over), cur(m + 2, over);
  for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > k ? i - k : 1;
    const std::size_t hi = std::min(m, i + k);
    cur[lo - 1] = lo == 1 && i <= k ? i : over;
    std::size_t best = cur[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t substitution = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution, over});
      best = std::min(best, cur[j]);
    }
    cur[hi + 1] = over;  // the next row reads one cell past this band
    if (best > k) return false;
    std::swap(prev, cur);
  }
  return prev[m] <= k;
}
}  // namespace

std::size_t PhoneticDistance::editDistance(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = scan::characters(a);
  const std::vector<std::string_view> y = scan::characters(b);
  // Two rows: the previous and the current row of the distance table.
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

bool PhoneticDistance::close(std::string_view a, std::string_view b) {
  const std::string la = text::toLower(a);
  const std::string lb = text::toLower(b);
  if (la == lb) return true;
  if (hasHan(a) || hasHan(b)) {
    const std::size_t na = scan::characterCount(a), nb = scan::characterCount(b);
    return (na > nb ? na - nb : nb - na) <= 1;
  }
  return withinDistance(scan::characters(la), scan::characters(lb), 2);
}

}  // namespace tovrin
