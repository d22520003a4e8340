# Run as cmake -DOUTPUT=FILE -DINPUTS="A|B|..." -P embed_files.cmake: writes a
# C++ file holding each input's bytes under its file name, for web_files.h.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(arrays "")
set(rows "")
set(index 0)
foreach(input IN LISTS inputs)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${index}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${name}\", {kFile${index}, sizeof kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Written at build time from controller/web/files/.
#include \"controller/web/web_files.h\"

namespace controller::web {
namespace {

${arrays}
}  // namespace

const WebFile kWebFiles[] = {
${rows}};
const std::size_t kWebFileCount = sizeof kWebFiles / sizeof kWebFiles[0];

}  // namespace controller::web
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
