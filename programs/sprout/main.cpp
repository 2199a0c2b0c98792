// The sprout program: builds one Holder on its stack and ends. It reads no
// input, writes no output, touches no files and ends with status 0.
#include <cstdint>

namespace {

// Room for three 32-bit words.
using Block = std::uint32_t[3];
static_assert(sizeof(Block) == 12, "the block is 12 bytes");

// Keeps the address of a block that it never reads or writes; it owns
// nothing, and destroying it does nothing.
class Holder {
public:
    explicit Holder(Block* storage) : block(storage) {}

    Block* block;
};

}  // namespace

int main()
{
    Block storage;  // left uninitialised: nothing ever reads it
    Holder holder(&storage);
    static_cast<void>(holder);
    return 0;
}
