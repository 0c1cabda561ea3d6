#include "common/build_flavour.hpp"

namespace velto {

// Weak: the object of the test flavour (build_flavour_test.cpp) replaces it where it is linked.
__attribute__((weak)) bool is_test_build() noexcept { return false; }

}  // namespace velto
