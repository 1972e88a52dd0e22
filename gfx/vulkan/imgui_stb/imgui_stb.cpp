// The rectangle packer and the TrueType rasteriser that Debian's Dear ImGui archive leaves to the program
// (it is built against the system stb headers): compiled here once, from those same headers, for the
// overlay's font atlas. Nothing else in the engine calls them.
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
