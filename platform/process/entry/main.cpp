// tovel-cove-sandbox: started by bubblewrap inside a namespace sandbox, it
// confines itself and becomes the sandboxed program.
#include "tc/platform/process.hpp"

int main(int argc, char** argv) { return tc::platform::sandbox_entry_main(argc, argv); }
