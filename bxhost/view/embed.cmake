# Writes OUTPUT, a C++ source defining kPageResources (page.h) with the bytes of the page's files
# in PAGE_DIR, so that bxhost serves the page without touching the file system.
# Run as: cmake -DPAGE_DIR=... -DOUTPUT=... -P embed.cmake
set(resources
  "/|index.html|text/html"
  "/view.css|view.css|text/css"
  "/view.js|view.js|text/javascript"
  "/favicon.svg|favicon.svg|image/svg+xml")
set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS resources)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${PAGE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kData${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from bxhost/view/page/ by bxhost/view/embed.cmake: do not edit.\n"
  "#include \"bxhost/view/page.h\"\n\nnamespace bxhost::view {\nnamespace {\n${body}}  // namespace\n\n"
  "const PageResource kPageResources[] = {\n${table}};\n"
  "const size_t kPageResourceCount = ${index};\n\n}  // namespace bxhost::view\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
