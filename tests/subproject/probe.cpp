// Compiles when PROBE_HEADER is on the include path that deployid::deploy
// gives its users.
#include PROBE_HEADER
