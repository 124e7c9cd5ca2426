# Generated sources compiled into wisp_core.

# Byte-pair token tables: tools/gen_bpe_tables.py checks the vendored tables against their
# SHA-256 sums and lays them out as lookup blobs, which bpe_blobs.cc embeds as read-only data.
set(WISP_BPE_NAMES o200k_base cl100k_base p50k_base r50k_base)
set(WISP_BPE_DATA ${PROJECT_SOURCE_DIR}/data/encodings)
set(WISP_BPE_OUT ${PROJECT_BINARY_DIR}/generated/tokenizer)
set(WISP_BPE_INPUTS ${WISP_BPE_DATA}/SHA256SUMS ${PROJECT_SOURCE_DIR}/tools/gen_bpe_tables.py)
set(WISP_BPE_BLOBS "")
foreach(name IN LISTS WISP_BPE_NAMES)
  list(APPEND WISP_BPE_INPUTS ${WISP_BPE_DATA}/${name}.tiktoken)
  list(APPEND WISP_BPE_BLOBS ${WISP_BPE_OUT}/${name}.bpe)
endforeach()
# ELF toolchains take the blobs in with .incbin (fast to build); others get string literals.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(WISP_BPE_MODE incbin)
else()
  set(WISP_BPE_MODE literal)
endif()
add_custom_command(
  OUTPUT ${WISP_BPE_OUT}/bpe_blobs.cc ${WISP_BPE_BLOBS}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen_bpe_tables.py
          --data ${WISP_BPE_DATA} --out ${WISP_BPE_OUT} --mode ${WISP_BPE_MODE}
  DEPENDS ${WISP_BPE_INPUTS}
  COMMENT "Checking and compiling the BPE token tables"
  VERBATIM)
set_source_files_properties(${WISP_BPE_OUT}/bpe_blobs.cc PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS "${WISP_BPE_BLOBS}")
list(APPEND WISP_GENERATED_SOURCES ${WISP_BPE_OUT}/bpe_blobs.cc)
