#pragma once
// A person's mouse and keyboard on the test's X display (XTest); link Xtst and GTK.
#include <functional>
#include <string>

namespace qavra::test {

// A left click at a point of the root window; `pump` runs the main loop between the steps.
void FakeX11Click(int rootX, int rootY, const std::function<void()>& pump);
// Types printable ASCII text into whatever has the keyboard focus.
void FakeX11Type(const std::string& text, const std::function<void()>& pump);
// Ctrl+A.
void FakeX11SelectAll(const std::function<void()>& pump);

}  // namespace qavra::test
