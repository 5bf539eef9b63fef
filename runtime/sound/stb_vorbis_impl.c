// The stb_vorbis implementation, compiled once.
#include <stb_vorbis.h>
