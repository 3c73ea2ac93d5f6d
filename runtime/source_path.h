// Source files as log lines and exception texts name them: from the top of the tree
// ("transport/connection/red_peer.cpp"), whichever folder the tree was built in.
#pragma once

// The file (a __FILE__, or a position that starts with one) without the build's path of the tree: the
// compiler names a file by its absolute path, or by one relative to the build folder where a compiler cache
// rewrote it. A name outside the tree comes back as it is.
const char* source_path(const char* file);
