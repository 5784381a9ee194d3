#include "pemu/wake_helper/helper.hpp"

// No arguments: everything the helper needs comes from its socket and its
// service's environment.
int main() { return pemu::wake_helper::run(); }
