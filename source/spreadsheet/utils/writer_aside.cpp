/*
 * Keeps an offer and a whole flag per thread as scoped values that the guards' destructors
 * restore, so guards nest and must end in reverse order; run passes work to the offer only while
 * both are set.
 */
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::utils {

namespace {
thread_local const WriterAside::LetReadersIn* t_offer = nullptr;
thread_local bool t_whole = false;
}  // namespace

WriterAside::Offer::Offer(LetReadersIn letIn) : letIn(std::move(letIn)), previous(t_offer) {
    // An empty function counts as no offer, hiding an outer one for its scope.
    t_offer = this->letIn ? &this->letIn : nullptr;
}

WriterAside::Offer::~Offer() { t_offer = previous; }

WriterAside::Slice::Slice(bool whole) : previous(t_whole) { t_whole = whole; }

WriterAside::Slice::~Slice() { t_whole = previous; }

bool WriterAside::available() { return t_offer != nullptr && t_whole; }

void WriterAside::run(const std::function<void()>& work) {
    if (!available()) {
        work();
        return;
    }
    // Nothing inside the work lets readers in again.
    const Slice inside(false);
    (*t_offer)(work);
}

}  // namespace spreadsheet::utils
