// The OBJ/MTL parser's implementation, compiled here from the system's header (third-party code: its own
// warnings are switched off for this file only).
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
