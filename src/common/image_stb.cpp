// The bodies of the stb image libraries (Debian's headers), compiled once,
// on their own: they define many file-local names and macros. Only the
// decoders the picture readers take are built (JPEG goes to libjpeg-turbo),
// and no file access. The JPEG writer serves the tests.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// Wider or taller than this is refused before any pixel is decoded.
#define STBI_MAX_DIMENSIONS (1 << 16)
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>
