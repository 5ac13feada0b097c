// What the library's information records learn at load from the folders beside this one.
#pragma once

// The name of the telnet filter's vector level in use ("none", "avx2", "avx512"), asked at each
// NL_GETLIBRARYINFO; the load hands the telnet engine's function over.
using library_info_level_fn = const char *(*)();
void library_info_vector_level_from(library_info_level_fn level);
