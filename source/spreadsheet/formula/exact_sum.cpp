#include "spreadsheet/formula/exact_sum.h"

#include <cmath>
#include <utility>

namespace spreadsheet::formula {

void ExactSum::add(double x) {
    if (!std::isfinite(x)) {
        special_ += x;
        anySpecial_ = true;
        return;
    }
    // x + y = hi + lo exactly for each partial y (|x| >= |y| after the
    // swap): the partials that leave a remainder keep it, the rest is
    // carried on; the carry becomes the largest partial.
    size_t kept = 0;
    for (double y : partials_) {
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        const double hi = x + y;
        const double lo = y - (hi - x);
        if (lo != 0.0) partials_[kept++] = lo;
        x = hi;
    }
    partials_.resize(kept);
    if (!std::isfinite(x)) {
        // Past the largest double: the total is infinite whatever follows.
        special_ += x;
        anySpecial_ = true;
        partials_.clear();
        return;
    }
    partials_.push_back(x);
}

void ExactSum::add(const ExactSum& other) {
    for (double partial : other.partials_) add(partial);
    if (other.anySpecial_) {
        special_ += other.special_;
        anySpecial_ = true;
    }
}

double ExactSum::value() const {
    if (anySpecial_) return special_;
    size_t n = partials_.size();
    if (n == 0) return 0.0;
    // From the largest partial down, until the sum of the rest no longer
    // fits within the rounding of what was added so far.
    double hi = partials_[--n];
    double lo = 0.0;
    while (n > 0) {
        const double x = hi;
        const double y = partials_[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    // What was rounded away lies halfway between two doubles only in
    // appearance when the next partial pushes it further the same way: then
    // hi rounds toward it.
    if (n > 0 && ((lo < 0.0 && partials_[n - 1] < 0.0) || (lo > 0.0 && partials_[n - 1] > 0.0))) {
        const double y = lo * 2.0;
        const double x = hi + y;
        if (y == x - hi) hi = x;
    }
    // A total of zero is +0, as a sum started from +0 gives.
    return hi + 0.0;
}

}  // namespace spreadsheet::formula
