// Fails the parent's build when its own code is compiled with asserts off,
// as it would be if deployid had chosen the parent's build type.
#ifdef NDEBUG
#error "the parent project's code is built with NDEBUG"
#endif
