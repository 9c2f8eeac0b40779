// SPDX-FileCopyrightText: 2026 The brelt authors
// SPDX-License-Identifier: Apache-2.0

#include <stdio.h>

#include <algorithm>

#include "bench.h"

namespace bench {

// Sorts the caller's vector in place, so the samples come back in ascending order.
Spread spread_of(std::vector<int64_t>& samples)
{
    Spread s;
    s.count = samples.size();
    // With no samples, only count is set, to zero, and the percentile fields keep Spread's own
    // defaults.
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    // Nearest rank: the smallest sample with at least p percent at or below it.
    auto rank = [&](size_t percent) { return samples[(s.count * percent + 99) / 100 - 1]; };
    // For 10 samples, p50 takes index (500+99)/100-1 = 4, the fifth smallest, and p99 takes
    // (990+99)/100-1 = 9, the largest.
    s.p50 = rank(50);
    s.p99 = rank(99);
    s.max = samples.back();
    return s;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string whole(double value)
{
    return fixed(value, 0);
}

std::string micros(const Spread& s)
{
    // Samples are in nanoseconds, shown as microseconds with one decimal: 1234 ns gives "1.2".
    auto us = [](int64_t ns) { return fixed(double(ns) / 1000.0, 1); };
    return "p50 " + us(s.p50) + " / p99 " + us(s.p99) + " / max " + us(s.max) + " µs";
}

void Table::print() const
{
    printf("| Measure | Figure | Baseline | Ratio | Goal | |\n");
    printf("|---|---|---|---|---|---|\n");
    for (const Row& r : rows_) {
        printf("| %s | %s | %s | %s | %s | %s |\n", r.measure.c_str(), r.figure.c_str(), r.baseline.c_str(),
               r.ratio.c_str(), r.goal.c_str(), r.verdict.c_str());
    }
    // The blank line ends the Markdown table before the bulleted notes, and appears only when
    // there are notes.
    if (!notes_.empty()) {
        printf("\n");
    }
    for (const std::string& n : notes_) {
        printf("- %s\n", n.c_str());
    }
    fflush(stdout);
}

}  // namespace bench
