// A consumer's own header named like one of the library's; the library's
// own includes must reach theirs, not this one.
#ifndef CONSUMER_SPARSE_KEYROW_HPP
#define CONSUMER_SPARSE_KEYROW_HPP

#error "the library included the consumer's sparse/keyrow.hpp"

#endif
