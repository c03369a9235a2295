# Writes a C++ source holding a PEM certificate bundle as one string.
#   cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P embed_root_certificates.cmake
# Runs at build time on the build machine's bundle; nothing is downloaded.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_root_certificates: INPUT and OUTPUT are required")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed_root_certificates: ${INPUT} does not exist (install ca-certificates)")
endif()

file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first_certificate)
if(first_certificate EQUAL -1)
  message(FATAL_ERROR "embed_root_certificates: ${INPUT} holds no PEM certificate")
endif()
# The bundle goes into a raw string literal; its closing sequence must not
# occur in the text.
string(FIND "${pem}" ")ravo_pem" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_root_certificates: ${INPUT} contains the literal delimiter")
endif()

set(text "// Generated from ${INPUT} at build time; do not edit.\n")
string(APPEND text "#include \"support/certs/root_certificates.h\"\n\n")
string(APPEND text "namespace ravo::http {\nnamespace {\n")
string(APPEND text "constexpr char bundle[] = R\"ravo_pem(${pem})ravo_pem\";\n")
string(APPEND text "}  // namespace\n\n")
string(APPEND text "std::string_view builtin_root_certificates() { return {bundle, sizeof bundle - 1}; }\n\n")
string(APPEND text "}  // namespace ravo::http\n")

# Written through a temporary file so an interrupted build leaves no torn source.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
