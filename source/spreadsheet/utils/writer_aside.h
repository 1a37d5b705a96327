#pragma once
// A writer holding a table can build the next piece of its change while
// readers go on reading, when the table is whole at that point: work that
// only reads the table and makes what will replace part of it out of sight
// (new page files beside the old ones), before the writer takes the table
// again to put it in place.
//
// Two parties agree to it on the writer's thread. The holder of the lock
// offers a way to let readers in for a stretch of work (Offer); a loop that
// works through a change in slices, the table whole before each, marks each
// slice (Slice). Inside a marked slice, WriterAside::run hands its work to
// the offer; anywhere else it runs the work holding the table, as before.

#include <functional>

namespace spreadsheet::utils {

class WriterAside {
public:
    // Runs `work` with readers let in, then takes the table back (also when
    // `work` raises).
    using LetReadersIn = std::function<void(const std::function<void()>& work)>;

    // For its scope on this thread: how the lock held here lets readers in.
    class Offer {
    public:
        explicit Offer(LetReadersIn letIn);
        ~Offer();
        Offer(const Offer&) = delete;
        Offer& operator=(const Offer&) = delete;

    private:
        LetReadersIn letIn;
        const LetReadersIn* previous;
    };

    // For its scope on this thread: the table is whole at the start of each
    // piece of work the scope's code hands to run (`whole` true), or not
    // (false: a loop with no breaks, or a rollback, inside a marked one).
    class Slice {
    public:
        explicit Slice(bool whole);
        ~Slice();
        Slice(const Slice&) = delete;
        Slice& operator=(const Slice&) = delete;

    private:
        bool previous;
    };

    // Whether run would let readers in on this thread now.
    static bool available();
    // Runs `work`, with readers let in when available(). The work must only
    // read the table (and what nothing else changes meanwhile), and must
    // not take the table's lock.
    static void run(const std::function<void()>& work);
};

}  // namespace spreadsheet::utils
