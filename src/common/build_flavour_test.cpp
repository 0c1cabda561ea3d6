/*
 * The strong definition of is_test_build(), answering true in programs that link it.
 */
#include "common/build_flavour.hpp"

namespace velto {

bool is_test_build() noexcept { return true; }

}  // namespace velto
