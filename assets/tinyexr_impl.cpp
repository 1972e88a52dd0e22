// The implementation of tinyexr, compiled from Debian's header into the engine with zlib for ZIP-compressed
// pixels and without its own threads (the engine's OpenMP workers never run inside it).
#include <zlib.h>

#define TINYEXR_USE_MINIZ 0
#define TINYEXR_USE_THREAD 0
#define TINYEXR_USE_OPENMP 0
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>
