// Whether this program is a test build. The test programs and `velto-testing` link the test
// flavour; `velto` keeps the default, which answers false. Only a test build honours the
// overrides and automation hooks that tests need (an update endpoint of the test, the
// WebDriver automation of the window, the test bridge of the page).
#pragma once

namespace velto {

bool is_test_build() noexcept;

}  // namespace velto
