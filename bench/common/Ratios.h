// Ratios collected round by round and printed as min / median / max.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

class Ratios {
 public:
  void add(double ratio) { m_values.push_back(ratio); }
  bool empty() const { return m_values.empty(); }
  double median() const {
    std::vector<double> v = m_values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  }
  // "label: min / median / max" over the rounds.
  void print(const char* label) const {
    if (m_values.empty()) return;
    const auto [lo, hi] = std::minmax_element(m_values.begin(), m_values.end());
    std::printf("%-44s %7.3f / %7.3f / %7.3f  (%zu rounds)\n", label, *lo, median(), *hi,
                m_values.size());
  }

 private:
  std::vector<double> m_values;
};

}  // namespace bench
