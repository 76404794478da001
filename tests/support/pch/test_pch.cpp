// Owner of the precompiled header that every test program reuses
// (see tests/CMakeLists.txt). It defines nothing.
