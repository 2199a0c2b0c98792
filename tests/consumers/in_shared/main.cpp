// Uses the library only through the consumer's own shared library.
#include <cstdio>

int ConsumerCheck();

int main()
{
    if (ConsumerCheck() != 0) {
        std::puts("consumer: wrong result");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
