// Counting live objects, for tests that must see every object destroyed
// exactly once.
//
//   {
//     keyrow::testing::LeakCheck check;   // fails the test if, at the end of
//     ...                                 // its scope, objects made inside
//   }                                     // it are still alive
//
// Tracked is a small value type that registers itself on construction and
// deregisters on destruction; destroying one that is not registered (a
// double destruction, or a wild one) fails the running test at once.
// TrackedObject is a RefCounted built on it, for tests of Pointer.
#ifndef KEYROW_TESTS_SUPPORT_TRACKED_HPP
#define KEYROW_TESTS_SUPPORT_TRACKED_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "keyrow/sparse/pointer.hpp"

namespace keyrow::testing {

class Tracked {
public:
    Tracked() noexcept : Tracked(0) {}
    explicit Tracked(int v) : value(v) { Register(); }
    Tracked(const Tracked& other) : value(other.value) { Register(); }
    Tracked& operator=(const Tracked& other)
    {
        Check("assignment to");
        value = other.value;
        return *this;
    }
    virtual ~Tracked()
    {
        if (Registry().erase(this) == 0) {
            ADD_FAILURE() << "destroyed an object that is not alive (value " << value << ")";
            return;
        }
        if (Destroyed() != nullptr) {
            Destroyed()->push_back(value);
        }
    }

    int value;

    friend bool operator==(const Tracked& a, const Tracked& b) { return a.value == b.value; }

    // How many Tracked objects are alive now.
    static std::size_t Live() { return Registry().size(); }

    // While set, the value of every destroyed object is appended to *log.
    static std::vector<int>*& Destroyed()
    {
        static std::vector<int>* log = nullptr;
        return log;
    }

    bool IsAlive() const { return Registry().count(this) != 0; }

private:
    void Register() { Registry().insert(this); }
    void Check(const char* what) const
    {
        if (!IsAlive()) {
            ADD_FAILURE() << what << " an object that is not alive";
        }
    }
    static std::unordered_set<const Tracked*>& Registry()
    {
        static std::unordered_set<const Tracked*> live;
        return live;
    }
};

// A reference-counted object that is counted alive.
class TrackedObject : public RefCounted, public Tracked {
public:
    explicit TrackedObject(int v = 0) : Tracked(v) {}
    Pointer<TrackedObject> child;  // lets one object keep another alive
};

// Fails the test when objects made within its scope outlive it.
class LeakCheck {
public:
    LeakCheck() : before(Tracked::Live()) {}
    LeakCheck(const LeakCheck&) = delete;
    LeakCheck& operator=(const LeakCheck&) = delete;
    ~LeakCheck() { EXPECT_EQ(Tracked::Live(), before) << "objects leaked"; }

    // Objects made within the scope and alive now.
    std::size_t Alive() const { return Tracked::Live() - before; }

private:
    std::size_t before;
};

// Records the values of destroyed objects while it lives.
class DestructionLog {
public:
    DestructionLog() { Tracked::Destroyed() = &values; }
    DestructionLog(const DestructionLog&) = delete;
    DestructionLog& operator=(const DestructionLog&) = delete;
    ~DestructionLog() { Tracked::Destroyed() = nullptr; }
    std::vector<int> values;
};

}  // namespace keyrow::testing

#endif  // KEYROW_TESTS_SUPPORT_TRACKED_HPP
