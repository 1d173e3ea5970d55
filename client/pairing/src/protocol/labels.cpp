// The labels are constants of the header; this unit keeps the library
// non-empty and checks the header compiles on its own.
#include "tc/pairing/labels.hpp"
