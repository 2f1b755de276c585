// The floor for the start of `tavrix-usb --version`: a C++ program that
// links fmt alone and prints one line, built with the same flags.
#include <fmt/core.h>

int main() { fmt::print("tavrix-usb 0.1.0\n"); }
