// A tour of the library in one run: a sparse array, a text, and a record
// file made in the temporary directory and removed again. It asks nothing
// and ends with status 0 when every step did what it says.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "keyrow/recordfile/docket.hpp"
#include "keyrow/sparse/keyrow.hpp"
#include "keyrow/text/string.hpp"

namespace {

using Prices = keyrow::Keyrow<double, std::int32_t>;

// Set by Expect and not cleared again, so one miss anywhere in the run is enough to make main
// return 1.
bool failed = false;

// Says nothing when the condition holds. A miss is printed and remembered but does not stop the
// run, so a caller whose next steps depend on the condition has to test it again and leave by
// itself, as RecordFile does.
void Expect(bool holds, const char* what)
{
    if (!holds) {
        std::printf("   !! not as it should be: %s\n", what);
        failed = true;
    }
}

void ShowArray(const Prices& prices)
{
    std::printf("   %u elements, in key order:\n", static_cast<unsigned>(prices.size()));
    for (const auto& [key, value] : prices) {
        std::printf("   %11d  %g\n", static_cast<int>(key), value);
    }
}

// The code shown to the reader is a plain string literal, so a change to the statements below it
// must be made in the text as well.
void SparseArray()
{
    std::printf(
        "1. Keyrow<T, K>: an array without bounds. Any value of the key type is an\n"
        "   index, and only the elements you touch exist.\n\n"
        "   Keyrow<double, std::int32_t> prices;\n"
        "   prices[2026] = 1.5; prices[-40] = 0.25; prices[1000000] = 9;\n");
    Prices prices;
    prices[2026] = 1.5;
    prices[-40] = 0.25;
    prices[1000000] = 9;
    ShowArray(prices);
    Expect(prices.size() == 3, "three elements");

    // A null pointer is the answer for a key that is not stored; the size is checked again
    // afterwards to show that it is still 3.
    const double* seven = prices.Lookup(7);
    std::printf("   prices.Lookup(7): %s (looking makes nothing; prices[7] would)\n",
                seven == nullptr ? "not stored" : "stored");
    Expect(seven == nullptr && prices.size() == 3, "Lookup makes no element");

    Prices copy(prices);
    copy.Remove(2026);
    std::printf("   a copy without 2026 has %u elements; the original keeps its %u\n",
                static_cast<unsigned>(copy.size()), static_cast<unsigned>(prices.size()));
    Expect(copy.size() == 2 && prices.contains(2026), "the copy is the copy's own");

    // The bound is strict: of the keys -40, 2026 and 1000000 it gives 1000000, not 2026 itself.
    // The result may be end(), so both uses below compare with end() before reading the key.
    const auto above = prices.upper_bound(2026);
    std::printf("   std::map's words too: upper_bound(2026) is %d, count(-40) is %u\n\n",
                above != prices.end() ? static_cast<int>(above->key) : 0,
                static_cast<unsigned>(prices.count(-40)));
    Expect(above != prices.end() && above->key == 1000000, "upper_bound finds the next key");
}

void Text()
{
    std::printf(
        "2. String: an owning text in a buffer of exactly its length.\n\n"
        "   String name(\"tour\"); name.Append(\".records\").ToUpper();\n");
    keyrow::String name("tour");
    // The calls chain and change name itself: "tour" becomes "tour.records", then "TOUR.RECORDS".
    name.Append(".records").ToUpper();
    std::printf("   \"%s\"\n\n", name.Text());
    // Wrapping the text in std::string compares characters; two bare char pointers would compare
    // addresses.
    Expect(std::string(name.Text()) == "TOUR.RECORDS", "the text is upper case");
}

// A name of the temporary directory that nothing else uses.
std::filesystem::path NewRecordFile()
{
    std::random_device device;
    return std::filesystem::temp_directory_path() / ("keyrow-tour-" + std::to_string(device()) + ".records");
}

void RecordFile(const std::filesystem::path& path)
{
    std::printf(
        "3. Docket: a record file, an 8-byte header and a table of entries. An\n"
        "   entry is two 32-bit words and nothing else: no key, no body, no type;\n"
        "   what the words mean is yours. One Docket holds the file while open.\n\n");
    {
        // The inner block ends this Docket's life before reader opens the same path below.
        keyrow::Docket docket(path, keyrow::Docket::Access::Create);
        Expect(docket.IsOpen(), "a new file is created");
        // Expect has only noted the failure; without this return the appends would run on a Docket
        // that is not open.
        if (!docket.IsOpen()) {
            std::printf("   %s: %s\n", path.string().c_str(), docket.LastFailure().Text());
            return;
        }
        // Append returns the index of the new entry, counted from 0, hence 0 and 1 in a new file.
        const std::uint32_t first = docket.Append({3, 4});
        const std::uint32_t second = docket.Append({5, 6});
        const bool durable = docket.Commit();
        std::printf("   created %s\n", path.string().c_str());
        std::printf("   Append({3, 4}) is entry %u, Append({5, 6}) entry %u; Commit: %s\n",
                    static_cast<unsigned>(first), static_cast<unsigned>(second),
                    durable ? "on disk, all of it" : "failed, the file is as it was");
        Expect(first == 0 && second == 1 && durable, "two entries committed");

        // This must stay inside the block, while docket still holds the file; even ReadOnly access
        // is refused then.
        keyrow::Docket other(path, keyrow::Docket::Access::ReadOnly);
        std::printf("   a second Docket meanwhile: %s\n",
                    other.IsOpen() ? "opened" : other.LastFailure().Text());
        Expect(!other.IsOpen(), "a held file is refused");
    }
    keyrow::Docket reader(path, keyrow::Docket::Access::ReadOnly);
    std::printf("   once it is closed, read again (ReadOnly, shared with other readers):\n");
    // Here key is the entry's index and data its two words, so the first line reads "entry 0: 3
    // 4".
    for (const auto& entry : reader.Entries()) {
        std::printf("   entry %u: %u %u\n", static_cast<unsigned>(entry.key),
                    static_cast<unsigned>(entry.data.word0), static_cast<unsigned>(entry.data.word1));
    }
    Expect(reader.RecordCount() == 2, "the entries were read back");
}

}  // namespace

int main()
{
    std::printf("keyrow: a tour\n\n");
    SparseArray();
    Text();
    const std::filesystem::path path = NewRecordFile();
    RecordFile(path);
    std::error_code ignored;
    // Runs after RecordFile has returned, even early, when its Dockets are gone. The error_code
    // overload reports a failure instead of throwing, so a failed removal does not affect the exit
    // status.
    std::filesystem::remove(path, ignored);
    std::printf(
        "   removed again.\n\n"
        "More: README.md, examples/quickstart.cpp and examples/record_file.cpp,\n"
        "the headers (the reference), and recordfile --help for the tool.\n");
    return failed ? 1 : 0;
}
