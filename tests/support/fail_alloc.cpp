#include "tests/support/fail_alloc.hpp"

#include <new>

#include "keyrow/sparse/detail/machine.hpp"

namespace keyrow::testing {
namespace {

struct Switch {
    bool armed = false;
    bool sticky = false;
    bool failed = false;
    std::size_t nth = 0;
    std::size_t attempts = 0;
};

Switch& State()
{
    static Switch state;
    return state;
}

// Whether this nothrow allocation (or an array's element, through the
// library's own seam, counted among them in the order they are made) is to
// be refused.
bool Refuse() noexcept
{
    Switch& s = State();
    if (!s.armed) {
        return false;
    }
    ++s.attempts;
    if (s.attempts == s.nth || (s.sticky && s.attempts > s.nth)) {
        s.failed = true;
        return true;
    }
    return false;
}

}  // namespace

FailAllocation::FailAllocation(std::size_t nth, bool sticky)
{
    State() = Switch{true, sticky, false, nth, 0};
    detail::refuseElement = Refuse;
}

FailAllocation::~FailAllocation()
{
    detail::refuseElement = nullptr;
    State().armed = false;
}

std::size_t FailAllocation::Attempts() const
{
    return State().attempts;
}

bool FailAllocation::Failed() const
{
    return State().failed;
}

}  // namespace keyrow::testing

// The replacements allocate through the ordinary operator new, so that the
// matching operator delete (and the sanitizers' bookkeeping) stays right.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (keyrow::testing::Refuse()) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (keyrow::testing::Refuse()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
