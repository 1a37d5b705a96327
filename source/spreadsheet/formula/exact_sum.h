#pragma once
// A sum of doubles without rounding on the way: the running total is kept as
// a few doubles that do not overlap, whose sum is exactly that of every number
// added, and only the answer is rounded, once, to the nearest double (ties to
// even). So the answer does not depend on the order the numbers come in, and
// totals of parts added in any grouping (blocks read side by side, then put
// together) equal the total of one pass over all of them, to the last bit.

#include <vector>

namespace spreadsheet::formula {

class ExactSum {
public:
    void add(double x);
    // Adds every number the other sum was given.
    void add(const ExactSum& other);
    // The exact total rounded once; +0 for no numbers or a total of zero. An
    // infinite number (or a total beyond the largest double) gives an
    // infinite answer, infinities of both signs give NaN, as NaN does.
    double value() const;

private:
    // Ascending in magnitude, none overlapping another; most totals need one
    // or two.
    std::vector<double> partials_;
    // The sum of the numbers that are not finite (those of a total that
    // went past the largest double included); 0 while there are none.
    double special_ = 0.0;
    bool anySpecial_ = false;
};

}  // namespace spreadsheet::formula
