# Writes a C++ file that registers the given files with wxMemoryFSHandler under "forms/<name>".
# Usage: cmake -DOUT=file.cpp "-DFILES=a;b;c" -P EmbedFiles.cmake
set(body "")
set(calls "")
set(i 0)
foreach(f IN LISTS FILES)
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  string(APPEND body "static const unsigned char kData${i}[] = {\n${hex}0};\n")
  string(APPEND calls "  wxMemoryFSHandler::AddFile(\"forms/${name}\", kData${i}, ${size});\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new
"// Generated from src/ui/forms by EmbedFiles.cmake: the window descriptions and pictures.
#include <wx/fs_mem.h>

namespace {
${body}}  // namespace

namespace cm::forms {
void AddEmbeddedFiles() {
${calls}}
}  // namespace cm::forms
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
